// The interpreter's reading half: the tokenizer that pulls tokens straight
// from a slot's program text, the variable lookup, the expression evaluator
// with its built-in functions, and the error reporter. Everything acts on the
// slot in `curr_prog`.
#include "tronk.h"

#include "pc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

namespace tk {

const commands table[33] = {
    {"ABS", ABS},       {"ACOS", ACOS},     {"AND", AND},     {"ASIN", ASIN},     {"ATAN", ATAN},
    {"ATAN2", ATAN2},   {"CLS", CLS},       {"COS", COS},     {"END", END},       {"EXP", EXP},
    {"FOR", FOR},       {"GOSUB", GOSUB},   {"GOTO", GOTO},   {"IF", IF},         {"INPUT", INPUT},
    {"INT", INT},       {"KBHIT", KBHIT},   {"LN", LN},       {"LOCATE", LOCATE}, {"NEXT", NEXT},
    {"NOT", NOT},       {"OR", OR},         {"PRINT", PRINT}, {"RANDOM", RANDOM}, {"REM", REM},
    {"REPAIR", REPAIR}, {"RETURN", RETURN}, {"SCAN", SCAN},   {"SIN", SIN},       {"TAN", TAN},
    {"THEN", THEN},     {"TO", TO},         {"", 0}};

const char* const e[] = {"syntax error",
                         "unbalanced parentheses",
                         "no expression present",
                         "equals sign expected",
                         "not a variable",
                         "label table full",
                         "duplicate label",
                         "undefined label",
                         "THEN expected",
                         "TO expected",
                         "too many nested FOR loops",
                         "NEXT without FOR",
                         "too many nested GOSUBs",
                         "RETURN without GOSUB",
                         "division by zero",
                         "math domain error",
                         "number out of range",
                         "expression too deeply nested",
                         "label too long"};
static_assert(std::size(e) == static_cast<std::size_t>(err::count), "one text per message");

namespace {

constexpr char CTRL_Z = 26;              // ends the text where a token would start
constexpr int KEYWORD_COMMAND_MAX = END; // keyword codes up to this are commands
constexpr int REPORT_COLUMNS = 80;       // console width the error report wraps at
constexpr int REPORT_ROWS = 25;          // console height the error report must fit

int nest_depth = 0; // open parentheses, calls, subscripts and exponents right now

// One level of expression nesting, held while the nested part is evaluated.
// Refuses to open beyond NEST_LIMIT, so hostile nesting cannot exhaust the stack.
struct nest_guard {
    nest_guard() {
        if (nest_depth >= NEST_LIMIT) serror(err::nesting_too_deep);
        ++nest_depth;
    }
    ~nest_guard() { --nest_depth; }
    nest_guard(const nest_guard&) = delete;
    nest_guard& operator=(const nest_guard&) = delete;
};

// ASCII digits only, as is_letter.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The bytes that end a number or a name: the end of the text, white space, line
// ends, the quote, the separators and the operators.
constexpr std::array<std::uint8_t, 256> delimiters = [] {
    std::array<std::uint8_t, 256> t{};
    for (const char* c = " :\"\r\n\t;,+-<>/*%^=()"; *c; ++c)
        t[static_cast<unsigned char>(*c)] = 1;
    t[0] = 1;
    return t;
}();
// Stores a token text; texts that do not fit the token field are refused.
void set_token(const char* from, std::size_t n) {
    if (n >= static_cast<std::size_t>(TOKEN_LEN)) serror(err::syntax);
    std::memcpy(cur_token(), from, n);
    cur_token()[n] = '\0';
}

// The operator character of the current token when it is one of `ops`, else 0.
char token_op(const char* ops) {
    const char c = cur_token()[0];
    if (c == '\0' || cur_token()[1] != '\0' || token_type[curr_prog] != DELIMITER) return '\0';
    for (; *ops != '\0'; ++ops)
        if (*ops == c) return c;
    return '\0';
}

// Reports an arithmetic error on the line of its expression. The evaluator
// has already read the token behind the operand, which may be the line end,
// so the reported position steps back in front of that token.
[[noreturn]] void arith_error(err error) {
    const char* start = robotdata[curr_prog].start;
    const char*& p = prog[curr_prog];
    p -= std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(std::strlen(cur_token())), p - start);
    if (p > start) --p;
    serror(error);
}

// Rounds an intermediate result to the language's 32-bit float; the error
// when the result is no finite float, and then r is left as it was.
err checked_store(double v, float* r) {
    if (std::isnan(v)) return err::math_domain;
    // From this magnitude on, rounding to float gives infinity.
    if (!(std::fabs(v) < 0x1.ffffffp127)) return err::out_of_range;
    *r = static_cast<float>(v);
    return NO_ERROR;
}

// As checked_store, stopping the program on an error.
void store(double v, float* r) {
    if (const err e = checked_store(v, r); e != NO_ERROR) arith_error(e);
}

// ---- Token cache --------------------------------------------------------------

} // namespace

// The program text never changes during a battle, so the token read at a text
// offset is always the same: it is read once and replayed from here after.
struct cached_token {
    bool known = false;               // read once without an error
    std::int8_t type = NONE;          // token_type
    std::int8_t code = 0;             // tok
    std::uint8_t len = 0;             // token text length
    std::uint32_t text = 0;           // token text in the slot's pool
    std::uint32_t next = 0;           // read position behind the token, as an offset
    bool is_time = false;             // the variable TIME, whose value is the game clock
    bool subscripted = false;         // a variable with a subscript: its key is computed
    bool var_known = false;           // `var` holds the lookup of the plain key
    char key[5] = {};                 // key of a plain variable
    double number = 0.0;              // value of a NUMBER token
    variable* var = nullptr;          // the variable, once it exists
    const variable* missed = nullptr; // last variable of the slot when the lookup missed
};

namespace {

struct token_cache {
    const char* start = nullptr;  // text the entries describe
    std::vector<cached_token> at; // by text offset
    std::string pool;             // token texts
};

std::array<token_cache, MAX_PROGS> caches;

// Whether tokens are kept: TK_NO_CACHE set at start keeps the plain reading.
const bool kept_on = pc::getenv("TK_NO_CACHE") == nullptr;

bool cache_on() {
    return kept_on;
}

// The entry at `offset` of a cache that describes the slot's text, or none.
cached_token* entry_of(token_cache& c, std::size_t offset) {
    return offset < c.at.size() ? &c.at[offset] : nullptr;
}

// Starts the slot's cache afresh for its new text and finds the entry there.
// Kept out of line: it runs once per text, and the lookup below runs for
// nearly every token and is left with no call to prepare for.
[[gnu::noinline]] cached_token* refit_entry(token_cache& c, const robot& r, std::size_t offset) {
    c = token_cache{};
    c.start = r.start;
    c.at.resize(static_cast<std::uint16_t>(r.size));
    return entry_of(c, offset);
}

// The entry for text position p of slot curr_prog, or none.
cached_token* entry_at(const char* p) {
    if (!cache_on()) return nullptr;
    const robot& r = robotdata[curr_prog];
    if (r.start == nullptr || p < r.start) return nullptr;
    token_cache& c = caches[curr_prog];
    const auto offset = static_cast<std::size_t>(p - r.start);
    if (c.start != r.start) return refit_entry(c, r, offset);
    return entry_of(c, offset);
}

// The entry for the read position of slot curr_prog, or none when tokens are not kept there.
cached_token* entry_here() {
    return entry_at(prog[curr_prog]);
}

// The current token's entry while the read position is still right behind it.
cached_token* fresh_entry() {
    cached_token* c = slots[curr_prog].current_token;
    if (c == nullptr || prog[curr_prog] != caches[curr_prog].start + c->next) return nullptr;
    return c;
}

// ---- Tokenizer --------------------------------------------------------------

// A finished token: its class, keyword code and the new read position.
int token_done(std::int8_t type, std::int8_t code, const char* next) {
    token_type[curr_prog] = type;
    tok[curr_prog] = code;
    prog[curr_prog] = next;
    return type;
}

// CR LF, a lone LF or a lone CR: one line end.
int line_end_token(const char* p) {
    const std::size_t n = (p[0] == '\r' && p[1] == '\n') ? 2 : 1;
    set_token(p, n);
    return token_done(DELIMITER, EOL, p + n);
}

// A string literal from its opening quote; the token holds what lies between.
int quote_token(const char* p) {
    const char* q = p + 1;
    while (*q != '"' && *q != '\r' && *q != '\n' && *q != '\0')
        ++q;
    if (*q != '"') {
        // Reported where the copy stopped: on the line end, which the report
        // counts, so the next line is named while the string's line is shown.
        prog[curr_prog] = q;
        serror(err::unbalanced_parentheses);
    }
    set_token(p + 1, static_cast<std::size_t>(q - p - 1));
    return token_done(QUOTE, 0, q + 1);
}

// A number or identifier: everything up to the next delimiter.
int word_token(const char* p) {
    const char* q = p;
    while (!isdelim(*q))
        ++q;
    set_token(p, static_cast<std::size_t>(q - p));
    if (is_digit(*p) || *p == '.') return token_done(NUMBER, 0, q);
    const std::int8_t code = look_up(cur_token());
    if (code == 0) return token_done(VARIABLE, 0, q);
    return token_done(code <= KEYWORD_COMMAND_MAX ? COMMAND : FUNCTION, code, q);
}

// ---- Expressions ------------------------------------------------------------

void level1(float* r);
void level1a(float* r);
void level2(float* r);
void level3(float* r);
void level4(float* r);
void level5(float* r);
void level5a(float* r);
void level6(float* r);
void primitive(float* r);

} // namespace

bool is_relation(char code) {
    return code == '<' || code == '>' || code == '=' || code == '#' || code == 'l' || code == 'g';
}

bool relation_holds(char code, float r, float h) {
    switch (code) {
    case '<': return r < h;
    case '>': return r > h;
    case '=': return r == h;
    case '#': return r != h;
    case 'l': return r <= h;
    default: return r >= h;
    }
}

err arith_value(char o, float* r, const float* h) {
    if (is_relation(o)) {
        *r = relation_holds(o, *r, *h) ? 1.0f : 0.0f;
        return NO_ERROR;
    }
    const double a = *r;
    const double b = *h;
    switch (o) {
    case '+': return checked_store(a + b, r);
    case '-': return checked_store(a - b, r);
    case '*': return checked_store(a * b, r);
    case '/':
        if (b == 0.0) return err::division_by_zero;
        return checked_store(a / b, r);
    case '%': {
        const int d = trunc16(b);
        if (d == 0) return err::division_by_zero;
        *r = static_cast<float>(trunc16(a) % d);
        return NO_ERROR;
    }
    case '^':
        if (a < 0.0 && b != std::trunc(b)) return err::math_domain;
        return checked_store(std::pow(a, b), r);
    case 'A': *r = (a != 0.0 && b != 0.0) ? 1.0f : 0.0f; return NO_ERROR;
    case 'O': *r = (a != 0.0 || b != 0.0) ? 1.0f : 0.0f; return NO_ERROR;
    case 'N': *r = (a == 0.0) ? 1.0f : 0.0f; return NO_ERROR;
    default: return NO_ERROR;
    }
}

namespace {

/* arith -> applies operator or relation o to r and h, the result into r */
void arith(char o, float* r, const float* h) {
    if (const err e = arith_value(o, r, h); e != NO_ERROR) arith_error(e);
    note(exp_op{op_kind::arith, o});
}

/* unary -> negates r when o is "-", and is NOT of r when o is 'N' */
void unary(char o, float* r) {
    if (o == '-')
        *r = -*r;
    else if (o == 'N')
        *r = *r == 0.0f ? 1.0f : 0.0f;
    else
        return;
    note(exp_op{op_kind::unary, o});
}

/* level1 -> [ NOT ] level1a { ( AND | OR | NOT ) level1a } */
void level1(float* r) {
    if (tok[curr_prog] == NOT) {
        get_token();
        level1a(r);
        unary('N', r);
    } else {
        level1a(r);
    }
    while (tok[curr_prog] == AND || tok[curr_prog] == OR || tok[curr_prog] == NOT) {
        const char op = cur_token()[0];
        get_token();
        float h;
        level1a(&h);
        arith(op, r, &h);
    }
}

// Joins the second character of <=, >=, <>, =< and => to the current token.
void join_relation() {
    char* t = cur_token();
    const char next = *prog[curr_prog];
    const bool joins = ((t[0] == '<' || t[0] == '>') && next == '=') ||
                       (t[0] == '=' && (next == '<' || next == '>')) ||
                       (t[0] == '<' && next == '>');
    if (joins) {
        t[1] = next;
        t[2] = '\0';
        ++prog[curr_prog];
    }
}

// One character per relation: its own for <, > and =, '#' for <>, 'l' for
// <= and =<, 'g' for >= and =>.
char relation_code(const char* op) {
    if (op[1] == '\0') return op[0];
    if (op[0] == '<' && op[1] == '>') return '#';
    return (op[0] == '<' || op[1] == '<') ? 'l' : 'g';
}

/* level1a -> level2 { ( < | <= | <> | = | =< | => | > | >= ) level2 } */
void level1a(float* r) {
    level2(r);
    while (token_op("<>=")) {
        join_relation();
        const char code = relation_code(cur_token());
        get_token();
        float h;
        level2(&h);
        arith(code, r, &h);
    }
}

/* level2 -> level3 { ( + | - ) level3 } */
void level2(float* r) {
    level3(r);
    while (const char op = token_op("+-")) {
        get_token();
        float h;
        level3(&h);
        arith(op, r, &h);
    }
}

/* level3 -> level4 { ( * | / | % ) level4 } */
void level3(float* r) {
    level4(r);
    while (const char op = token_op("*/%")) {
        get_token();
        float h;
        level4(&h);
        arith(op, r, &h);
    }
}

/* level4 -> level5 [ ^ level4 ] */
void level4(float* r) {
    level5(r);
    if (token_op("^")) {
        nest_guard nested;
        get_token();
        float h;
        level4(&h);
        arith('^', r, &h);
    }
}

/* level5 -> [ + | - ] level5a */
void level5(float* r) {
    const char op = token_op("+-");
    if (op) get_token();
    level5a(r);
    unary(op, r);
}

} // namespace

err function_value(std::int8_t f, double t, double u, float* r) {
    switch (f) {
    case SIN: return checked_store(std::sin(t * DEGRAD), r);
    case COS: return checked_store(std::cos(t * DEGRAD), r);
    case TAN: return checked_store(std::tan(t * DEGRAD), r);
    case ASIN:
    case ACOS:
        if (t < -1.0 || t > 1.0) return err::math_domain;
        return checked_store((f == ASIN ? std::asin(t) : std::acos(t)) / DEGRAD, r);
    case ATAN: return checked_store(std::atan(t) / DEGRAD, r);
    case ATAN2: return checked_store(std::atan2(t, u) / DEGRAD, r);
    case EXP: return checked_store(std::exp(t), r);
    case LN:
        if (t <= 0.0) return err::math_domain;
        return checked_store(std::log(t), r);
    case ABS: return checked_store(t < 0.0 ? -t : t, r);
    case INT: *r = trunc16(t); return NO_ERROR;
    case RANDOM: {
        const int d = trunc16(t);
        if (d == 0) return err::division_by_zero;
        *r = static_cast<float>(pc::rand() % d);
        return NO_ERROR;
    }
    case KBHIT:
        *r = lastkey;
        lastkey = 0;
        return NO_ERROR;
    case SCAN: {
        const float angle = static_cast<float>(t), got = do_scan(angle);
        last_scan[curr_prog] = scan_note{true, angle, got};
        return checked_store(got, r);
    }
    default: return err::syntax;
    }
}

namespace {

// A call of function f in an expression being read, with its report on an error.
void call_function(std::int8_t f, double t, double u, float* r) {
    const err e = function_value(f, t, u, r);
    if (e == err::syntax) serror(e);
    if (e != NO_ERROR) arith_error(e);
    note(exp_op{op_kind::call, static_cast<char>(f)});
}

/* level5a -> FUNCTION ( level1 [ , level1 ] ) | level6 */
void level5a(float* r) {
    const std::int8_t f = tok[curr_prog];
    if (token_type[curr_prog] != FUNCTION) {
        level6(r);
        return;
    }
    nest_guard nested;
    get_token();
    if (!token_is('(')) serror(err::unbalanced_parentheses);
    get_token();
    float t;
    level1(&t);
    float u = 0.0f;
    if (f == ATAN2) {
        if (!token_is(',')) serror(err::unbalanced_parentheses);
        get_token();
        level1(&u);
    }
    if (!token_is(')')) serror(err::unbalanced_parentheses);
    get_token();
    call_function(f, t, u, r);
}

/* level6 -> ( level1 ) | primitive */
void level6(float* r) {
    if (!token_is('(')) {
        primitive(r);
        return;
    }
    nest_guard nested;
    get_token();
    level1(r);
    if (!token_is(')')) serror(err::unbalanced_parentheses);
    get_token();
}

// The longest prefix of s that reads as digits [. digits] [E digits].
double number_value(const char* s) {
    const char* p = s;
    while (is_digit(*p))
        ++p;
    if (*p == '.')
        for (++p; is_digit(*p);)
            ++p;
    if (p == s || (p == s + 1 && *s == '.')) return 0.0;
    if ((*p == 'E' || *p == 'e') && is_digit(p[1]))
        for (p += 2; is_digit(*p);)
            ++p;
    const std::string literal(s, p);
    return std::strtod(literal.c_str(), nullptr);
}

// Reads the token at the read position from the text itself.
int read_token() {
    const char* p = prog[curr_prog];
    token_type[curr_prog] = NONE;
    tok[curr_prog] = 0;
    cur_token()[0] = '\0';
    if (*p == '\0' || *p == CTRL_Z) return token_done(DELIMITER, FINISHED, p);
    while (iswhite(*p))
        ++p;
    if (*p == '\r' || *p == '\n') return line_end_token(p);
    if (*p == ':') {
        set_token(p, 1);
        return token_done(DELIMITER, COLON, p + 1);
    }
    // White space right before the end of the text: one empty delimiter, read
    // position on the terminating zero, where the next call finds the end.
    if (*p == '\0') return token_done(DELIMITER, 0, p);
    if (std::strchr("+-*^/%=;(),><", *p)) {
        set_token(p, 1);
        return token_done(DELIMITER, 0, p + 1);
    }
    if (*p == '"') return quote_token(p);
    if (is_digit(*p) || *p == '.' || is_letter(*p)) return word_token(p);
    return token_done(NONE, 0, p);
}

// Keeps the token just read in entry c.
void record(cached_token& c) {
    token_cache& tc = caches[curr_prog];
    const char* t = cur_token();
    c.type = token_type[curr_prog];
    c.code = tok[curr_prog];
    c.len = static_cast<std::uint8_t>(std::strlen(t));
    c.text = static_cast<std::uint32_t>(tc.pool.size());
    tc.pool.append(t, c.len + 1);
    c.next = static_cast<std::uint32_t>(prog[curr_prog] - tc.start);
    if (c.type == NUMBER) c.number = number_value(t);
    if (c.type == VARIABLE) {
        c.is_time = std::strcmp(t, "TIME") == 0;
        c.subscripted = *prog[curr_prog] == '(';
    }
    c.known = true;
}

// Puts the kept token back in place, as reading it again would.
int replay(const cached_token& c) {
    const token_cache& tc = caches[curr_prog];
    std::memcpy(cur_token(), tc.pool.data() + c.text, c.len + 1u);
    return token_done(c.type, c.code, tc.start + c.next);
}

// Forms the key that `s` and a subscript behind it make and walks the slot's list.
variable* look_up_var(const char* s, char* key) {
    if (!is_letter(s[0])) serror(err::not_a_variable);
    std::string k;
    for (int i = 0; i < 4 && s[i]; ++i)
        k += upper(s[i]);
    if (*prog[curr_prog] == '(') {
        nest_guard nested;
        get_token();
        float sub;
        get_exp(&sub);
        if (!token_is(')')) serror(err::unbalanced_parentheses);
        get_token();
        k += std::to_string(trunc16(sub));
    }
    k.resize(std::min<std::size_t>(k.size(), 4));
    std::memcpy(key, k.c_str(), k.size() + 1);
    for (variable* v = variables[curr_prog]; v; v = v->next)
        if (std::strcmp(v->name, key) == 0) return v;
    return nullptr;
}

// A plain variable's lookup through its entry: the address once it exists, and
// a miss remembered until the slot gains a variable.
variable* kept_var(cached_token& c, char* key) {
    if (!c.var_known) {
        c.var = look_up_var(cur_token(), c.key);
        c.var_known = true;
    } else if (c.var == nullptr && c.missed != var_tail[curr_prog]) {
        c.var = look_up_var(cur_token(), c.key);
    }
    if (c.var == nullptr) c.missed = var_tail[curr_prog];
    std::memcpy(key, c.key, sizeof c.key);
    return c.var;
}

/* primitive -> NUMBER | VARIABLE; a variable reads the game clock when the
   token current after its lookup is the word TIME, which a subscript, ending
   on its ")", never leaves: TIME(3) is the variable TIME. */
void primitive(float* r) {
    const cached_token* c = fresh_entry();
    exp_op step{op_kind::constant};
    if (token_type[curr_prog] == VARIABLE) {
        const bool subscripted = c ? c->subscripted : *prog[curr_prog] == '(';
        const bool is_time =
            !subscripted && (c ? c->is_time : std::strcmp(cur_token(), "TIME") == 0);
        char key[5];
        const variable* v = find_var(cur_token(), key);
        store(is_time ? systime : v ? v->value : 0.0, r);
        // A key computed from a subscript, or a token not kept, is read anew every time.
        const bool plain = c != nullptr && !c->subscripted;
        step = !plain    ? exp_op{op_kind::unkept}
               : is_time ? exp_op{op_kind::time}
                         : exp_op{op_kind::variable, 0, 0.0f, v};
    } else if (token_type[curr_prog] == NUMBER) {
        store(c ? c->number : number_value(cur_token()), r);
        step.value = *r;
    } else {
        serror(err::syntax);
    }
    note(step);
    get_token();
}

// ---- Error report -----------------------------------------------------------

bool ends_line(const char* p) {
    return *p == '\n' || (*p == '\r' && p[1] != '\n');
}

// 1 + the line ends from the text's second byte up to and including `pos`.
int report_line_number(const char* start, const char* pos) {
    int n = 1;
    for (const char* p = start + 1; p <= pos && *p; ++p)
        if (*p == '\r' || (*p == '\n' && p[-1] != '\r')) ++n;
    return n;
}

// The line that holds `pos`, without its line end. A parse position on a line
// end belongs to the line that it ends.
std::string report_line(const char* start, const char* pos) {
    const char* from = pos;
    if (*from == '\n' && from > start && from[-1] == '\r') --from;
    while (from > start && !ends_line(from - 1))
        --from;
    const char* to = from;
    while (*to && *to != '\r' && *to != '\n')
        ++to;
    return std::string(from, to);
}

constexpr int TAB_STOP = 8; // console columns between tab stops

// The console column behind character c written at column col: a tab pads
// to the next tab stop.
int column_after(int col, char c) {
    return (c == '\t') ? (col / TAB_STOP + 1) * TAB_STOP : col + 1;
}

// Console columns that `text` takes.
int columns_of(const std::string& text) {
    int col = 0;
    for (char c : text)
        col = column_after(col, c);
    return col;
}

// Console rows that `text` and its line end take when it wraps at the report's width.
int rows_of(const std::string& text) {
    return columns_of(text) / REPORT_COLUMNS + 1;
}

// Cuts a program line that would push the report's first row off the console.
void fit_report_line(std::string& line) {
    constexpr int most = (REPORT_ROWS - 2) * REPORT_COLUMNS - 1;
    int col = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        col = column_after(col, line[i]);
        if (col > most) {
            line.resize(i);
            return;
        }
    }
}

// Copies the top strip of the graphics screen, high enough for the report.
std::vector<std::uint8_t> save_strip(int rows) {
    std::vector<std::uint8_t> strip;
    if (!pc::in_graphics()) return strip;
    const int bottom =
        std::min(pc::getmaxy(), std::max(5 * pc::textheight("M"), rows * pc::text_cell_height()));
    try {
        strip.resize(pc::imagesize(0, 0, pc::getmaxx(), bottom));
    } catch (const std::bad_alloc&) {
        return {}; // no room for the copy: the report stays until drawn over
    }
    pc::getimage(0, 0, pc::getmaxx(), bottom, strip);
    return strip;
}

// The error report on the screen, which stands until a key answers it, and
// the strip of the screen that it covers, put back then.
bool report_shown = false;
std::vector<std::uint8_t> report_strip;

} // namespace

/* ---- Entry points ---------------------------------------------------------- */

// ---- Token helpers --------------------------------------------------------------

bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

char* cur_token() {
    return token[curr_prog].data();
}

bool token_is(char c) {
    const char* t = cur_token();
    return token_type[curr_prog] == DELIMITER && t[0] == c && t[1] == '\0';
}

// ---- Tokenizer --------------------------------------------------------------

int iswhite(char c) {
    return c == ' ' || c == '\t';
}

int isdelim(char c) {
    return delimiters[static_cast<unsigned char>(c)];
}

std::int8_t look_up(char* s) {
    for (char* p = s; *p; ++p)
        *p = upper(*p);
    int lo = 0;
    int hi = static_cast<int>(std::size(table)) - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const int c = std::strcmp(s, table[mid].command);
        if (c == 0) return table[mid].tok;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return 0;
}

int get_token() {
    cached_token* c = entry_here();
    slots[curr_prog].current_token = c;
    if (c != nullptr && c->known) return replay(*c);
    const int type = read_token();
    if (c != nullptr) record(*c);
    return type;
}

void putback() {
    // Right behind a kept token its text is the kept one: a joined relation
    // moves the read position, and a jump's label text is never put back.
    const cached_token* c = fresh_entry();
    std::size_t n = c != nullptr ? c->len : std::strlen(cur_token());
    if (token_type[curr_prog] == QUOTE) n += 2; // the quotes are not part of the token text
    const char* start = robotdata[curr_prog].start;
    const char* p = prog[curr_prog];
    prog[curr_prog] = (start && static_cast<std::size_t>(p - start) < n) ? start : p - n;
}

void forget_tokens(int s) {
    caches[s] = token_cache{};
    slots[s].current_token = nullptr;
}

const bool shortcuts_taken = cache_on();

bool tokens_kept_at(const char* p) {
    return entry_at(p) != nullptr;
}

const char* kept_token_from() {
    const cached_token* c = fresh_entry();
    if (c == nullptr) return nullptr;
    const token_cache& tc = caches[curr_prog];
    return tc.start + (c - tc.at.data());
}

void replay_token_at(const char* at) {
    cached_token* c = entry_at(at);
    replay(*c);
    slots[curr_prog].current_token = c;
}

// ---- Variables ----------------------------------------------------------------

variable* find_var(const char* s, char* key) {
    cached_token* c = s == cur_token() ? fresh_entry() : nullptr;
    if (c != nullptr && c->type == VARIABLE && !c->subscripted) return kept_var(*c, key);
    return look_up_var(s, key);
}

// ---- Expressions ----------------------------------------------------------------

std::int16_t trunc16(double v) {
    // Within 32 bits the truncated value's own low 16 bits are the answer.
    if (std::fabs(v) < 2147483648.0)
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::int32_t>(v)));
    if (!std::isfinite(v)) return 0;
    // fmod is exact, so the low 16 bits survive any magnitude.
    const double low = std::fmod(std::trunc(v), 65536.0);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::int32_t>(low)));
}

/* get_exp -> level1, with the token behind it put back */
void get_exp(float* result) {
    // One read inside another (a subscript) is never compiled.
    if (nest_depth == 0 && kept_expression(result)) return;
    expression_record recorder(nest_depth == 0);
    get_token();
    if (cur_token()[0] == '\0') serror(err::no_expression);
    // Evaluated aside: the result may be a variable that the expression reads.
    float value;
    level1(&value);
    recorder.behind();
    putback();
    recorder.keep();
    *result = value;
}

void serror(err error) {
    if (error >= err::count) error = err::syntax;
    const robot& r = robotdata[curr_prog];
    char head[160];
    std::snprintf(head, sizeof head, "program \"%.12s\":%s in line ", r.name,
                  e[static_cast<int>(error)]);
    const char* pos = prog[curr_prog];
    const bool have_text = r.start && pos && pos >= r.start;
    const int line = have_text ? report_line_number(r.start, pos) : 1;
    std::string shown = have_text ? report_line(r.start, pos) : std::string();
    fit_report_line(shown);
    const std::string number = std::to_string(line);

    report_strip = save_strip(rows_of(head + number) + rows_of(shown) + 1);
    pc::gotoxy(1, 1);
    pc::printf("%s%s\n", head, number.c_str());
    pc::printf("%s\n", shown.c_str());
    pc::printf("Hit any key to continue");
    report_shown = true;
    throw recovery{curr_prog, error, line};
}

bool report_waiting() {
    return report_shown;
}

bool answer_report() {
    if (!report_shown) return true;
    if (pc::kbhit()) {
        if (pc::getch() == 0) pc::getch(); // an extended key sends its scan code as well
    } else if (pc::keys_can_come()) {
        return false;
    }
    if (!report_strip.empty()) pc::putimage(0, 0, report_strip, pc::COPY_PUT);
    forget_report();
    return true;
}

saved_part save_report() {
    saved_part p = copies_of(report_shown, report_strip);
    p.bytes += report_strip.size();
    return p;
}

void forget_report() {
    report_shown = false;
    report_strip.clear();
}

} // namespace tk
