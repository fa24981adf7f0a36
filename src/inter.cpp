// The battle driver and the statement half of the interpreter: start-up,
// program loading, the battle loop with its keys and endings, labels and
// control flow, assignment, the console statements and the tronk commands,
// the battle summary, and tournaments of many battles on worker processes.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pc.h"
#include "tronk.h"

#ifndef TK_VERSION
#define TK_VERSION "0"
#endif

namespace tk {

std::array<const char*, MAX_PROGS> prog{};
std::array<std::array<char, TOKEN_LEN>, MAX_PROGS> token{};
std::array<std::int8_t, MAX_PROGS> token_type{};
std::array<std::int8_t, MAX_PROGS> tok{};
std::array<std::int8_t, MAX_PROGS> running{};
std::array<std::int16_t, MAX_PROGS> ftos{};
std::array<std::array<for_stack, FOR_NEST>, MAX_PROGS> fstack{};
std::array<std::int16_t, MAX_PROGS> gtos{};
std::array<std::array<const char*, SUB_NEST>, MAX_PROGS> gstack{};
std::array<std::array<label, LABELS>, MAX_PROGS> label_table{};
std::array<variable*, MAX_PROGS> variables{};
std::array<variable*, MAX_PROGS> var_tail{};
std::array<scan_note, MAX_PROGS> last_scan{};

std::int16_t curr_prog = 0;
std::int16_t no_of_progs = 0;
std::int8_t progs_running = 0;
std::int8_t soundstatus = 1;
std::int8_t pausestatus = 1;
std::int8_t lastkey = 0;
std::int16_t end_number = DEFAULT_END_NUMBER;
std::int32_t duration = DEFAULT_DURATION;
float systime = 0.0f;
std::int32_t strt_time = 0;
bool game_clock = false;
const char* const game_version = TK_VERSION;
std::array<tally, MAX_PROGS> tallies{};
battle_summary last_battle{};

namespace {

std::array<std::vector<char>, MAX_PROGS> textbuf;      // program text of each slot, zero-padded
std::array<std::deque<variable>, MAX_PROGS> var_store; // the records of each slot's variable list
std::string screenshot_path;                           // final screen goes here when set
std::int64_t frozen_passes = 0; // passes since adding 0.1 stopped moving the game clock

constexpr std::uint16_t MAX_FILE = 65525; // longest program file whose size fits 16 bits
constexpr int PAD = 10;                   // zero bytes behind every program text
constexpr int MIN_SPEED = 1;              // slowest pace that F8 reaches, passes per second

robot& me() {
    return robotdata[curr_prog];
}

// True when the current token ends a statement: ":", a line end or the end of
// the text, which white space right before it reads as an empty delimiter.
bool ends_statement() {
    std::int8_t t = tok[curr_prog];
    bool text_ends = token_type[curr_prog] == DELIMITER && cur_token()[0] == '\0';
    return t == COLON || t == EOL || t == FINISHED || text_ends;
}

// A value held in a float, moved by a double step and rounded back to float.
void add_to(float& v, double step) {
    v = static_cast<float>(v + step);
}

// The console shows `shown`; standard error gets the same news as one line.
// ---- Loading ----------------------------------------------------------------

// NAME.EXT of a program argument: base name up to 8, extension up to 4 with its dot.
void form_name(const char* a, char* name) {
    static char dir[pc::MAXDIR];
    char drive[pc::MAXDRIVE], base[pc::MAXFILE], ext[pc::MAXEXT];
    pc::fnsplit(a, drive, dir, base, ext);
    std::snprintf(name, sizeof robotdata[0].name, "%s%s", base, ext);
    for (char* c = name; *c != '\0'; ++c)
        *c = upper(*c);
}

// Says that program file a cannot be read, and why, and stops.
[[noreturn]] void cannot_read(const char* a, const std::string& why) {
    pc::printf("Cannot read program %s: %s\n", a, why.c_str());
    refuse_start(std::string("cannot read program ") + a + ": " + why);
}

[[noreturn]] void cannot_read(const char* a) {
    cannot_read(a, std::strerror(errno));
}

// Opens a program file without translation; a failure ends the run. Only a
// plain file is a program: a pipe would block the start for ever and a device
// would load as endless or empty text. A folder is left to fail on reading, as
// it always has. Opening never waits, so a pipe is refused at once.
int open_program(const char* a) {
    int fd = pc::open(a, pc::Open::read_only | pc::Open::binary | pc::Open::nonblock);
    if (fd < 0) {
        pc::perror(a);
        refuse_start(std::string("cannot open ") + a + ": " + std::strerror(errno));
    }
    pc::FileInfo info;
    if (pc::file_info(fd, info) < 0) cannot_read(a);
    if (!info.regular && !info.folder) cannot_read(a, "not a regular file");
    return fd;
}

// True when a file of length 0 still reads as text: a kernel pseudo-file,
// whose contents change as it is read, and no program.
bool has_unsized_text(int fd) {
    char c = 0;
    const long n = pc::read(fd, &c, 1);
    pc::lseek(fd, 0, SEEK_SET);
    return n > 0;
}

// The file's length, refused when its text and padding would not fit 16 bits.
std::uint16_t program_size(int fd, const char* a) {
    long len = pc::filelength(fd);
    if (len < 0) cannot_read(a);
    if (len == 0 && has_unsized_text(fd)) cannot_read(a, "not a regular file");
    if (len > MAX_FILE) {
        pc::printf("Program %s is too long: %ld bytes, at most %u are allowed\n", a, len,
                   static_cast<unsigned>(MAX_FILE));
        refuse_start(std::string("program ") + a + " is too long: " + std::to_string(len) +
                     " bytes, at most " + std::to_string(MAX_FILE) + " are allowed");
    }
    return static_cast<std::uint16_t>(len + PAD);
}

// Gives slot s a zero-filled text buffer of `size` bytes.
char* text_buffer(int s, std::uint16_t size, const char* a) {
    try {
        textbuf[s].assign(size, '\0');
    } catch (const std::bad_alloc&) {
        pc::printf("allocation failure for program %s", a);
        refuse_start(std::string("allocation failure for program ") + a);
    }
    return textbuf[s].data();
}

// Collects the labels of program file a; a faulty program must not fight, so
// an error ends the run.
void labels_or_exit(const char* a) {
    try {
        scan_labels();
    } catch (const recovery& r) {
        refuse_start(std::string(a) + ": " + e[static_cast<int>(r.error)] + " in line " +
                     std::to_string(r.line));
    }
}

// What follows the reading of a program's text: checksum, score, labels.
void settle_slot(int s, const char* a) {
    robot& r = robotdata[s];
    r.chksum = calc_chksum(textbuf[s].data(), static_cast<std::uint16_t>(r.size));
    get_score(static_cast<std::int16_t>(s));
    labels_or_exit(a);
    running[s] = 1;
}

// Loads program file a into slot s.
void load_slot(int s, const char* a) {
    clear_slot(s);
    curr_prog = static_cast<std::int16_t>(s);
    pc::printf("Reading in program: %s\n", a);
    int fd = open_program(a);
    std::uint16_t size = program_size(fd, a);
    robot& r = robotdata[s];
    r.size = static_cast<std::int16_t>(size);
    form_name(a, r.name);
    char* buf = text_buffer(s, size, a);
    r.start = prog[s] = buf;
    if (load_program(buf, fd, size) == 0) cannot_read(a);
    settle_slot(s, a);
    pc::close(fd);
}

// Loads slot s from a text read before, as load_slot would from its file.
void load_slot_text(int s, const program_text& p) {
    clear_slot(s);
    curr_prog = static_cast<std::int16_t>(s);
    const auto size = static_cast<std::uint16_t>(p.text.size() + PAD);
    robot& r = robotdata[s];
    r.size = static_cast<std::int16_t>(size);
    form_name(p.file.c_str(), r.name);
    char* buf = text_buffer(s, size, p.file.c_str());
    std::memcpy(buf, p.text.data(), p.text.size());
    r.start = prog[s] = buf;
    settle_slot(s, p.file.c_str());
}

// ---- Labels and control flow ------------------------------------------------

// Enters the label that the current NUMBER token makes, behind which prog stands.
void add_label() {
    if (std::strlen(cur_token()) >= sizeof(label{}.name)) serror(err::label_too_long);
    std::int16_t i = get_next_label(cur_token());
    if (i == -1) serror(err::label_table_full);
    if (i == -2) serror(err::duplicate_label);
    label& l = label_table[curr_prog][i];
    std::strcpy(l.name, cur_token());
    l.p = prog[curr_prog];
}

// target -> exp, truncated to 16 bits and looked up by its decimal text,
// which is left in the token. Labels never move, so the label found last is
// kept in `k` and taken again for the same number.
const char* jump_target(kept_statement& k) {
    float v = 0.0f;
    get_exp(&v);
    const std::int16_t n = trunc16(v);
    char* t = cur_token();
    *std::to_chars(t, t + TOKEN_LEN - 1, static_cast<int>(n)).ptr = '\0';
    if (k.jump != nullptr && k.label == n) return k.jump;
    k.label = n;
    k.jump = find_label(t);
    return k.jump;
}

// Reads tokens up to and including the first NEXT, or up to the end of the
// text, where the program then stands as after END.
void skip_to_next() {
    for (;;) {
        get_token();
        if (tok[curr_prog] == NEXT || tok[curr_prog] == FINISHED) return;
        if (token_type[curr_prog] == NONE) ++prog[curr_prog]; // a character that forms no token
    }
}

// Passes over delimiters to the first token of the loop body, which is left
// unread; nullptr when the text ends first (the program then stands there).
const char* find_body() {
    for (;;) {
        get_token();
        if (tok[curr_prog] == FINISHED) return nullptr;
        if (token_type[curr_prog] != DELIMITER) {
            putback();
            return prog[curr_prog];
        }
    }
}

// The loop variable that the current token names, created when new.
variable* loop_variable() {
    if (!is_letter(cur_token()[0])) serror(err::not_a_variable);
    char key[5] = {};
    variable* v = find_var(cur_token(), key);
    return v != nullptr ? v : create_var(key);
}

// ---- Assignment and the tronk commands --------------------------------------

// Turning the mortar costs 5 turns, and 0.1 power when it happens.
void aim_rule(float value) {
    robot& r = me();
    r.delay = static_cast<std::int16_t>(r.delay + 5);
    if (r.powr->value < 0.1) return;
    add_to(r.powr->value, -0.1);
    r.aim->value = value;
}

// Firing costs 3 turns, and 5 power whenever the tronk has it.
void shot_rule(float value) {
    robot& r = me();
    r.delay = static_cast<std::int16_t>(r.delay + 3);
    if (r.powr->value < 5.0) return;
    add_to(r.powr->value, -5.0);
    if (r.shot->value > 0.0f || value <= 0.0f) return;
    fire(value);
}

// Whether `value` is the value of the bound tronk variable v.
bool is_value_of(const variable* v, const float* value) {
    return v != nullptr && &v->value == value;
}

// Every store of a statement into a variable, by assignment, FOR, NEXT or
// INPUT: the arena's variables keep their value, AIM and SHOT are tronk
// commands with their costs, any other variable takes the value.
void store(float* target, float value) {
    robot& r = me();
    if (arena_owned(target)) return;
    if (is_value_of(r.aim, target))
        aim_rule(value);
    else if (is_value_of(r.shot, target))
        shot_rule(value);
    else
        *target = value;
}

// ---- Statements from where their words end -------------------------------------
// Each runs a statement from the part that can differ from one run to the
// next (an expression, a jump), so that a statement read before can start
// there; `k` takes what is kept of it. The words skipped always read the
// same and cannot fail once they have been read without an error.

/* GOTO -> GOTO target, from the target */
void goto_from(const char* from, kept_statement& k) {
    prog[curr_prog] = from;
    const char* p = jump_target(k);
    if (p == nullptr) serror(err::undefined_label);
    k.kind = GOTO;
    k.from = from;
    prog[curr_prog] = p;
}

/* GOSUB -> GOSUB target, from the target */
void gosub_from(const char* from, kept_statement& k) {
    prog[curr_prog] = from;
    const char* p = jump_target(k);
    if (p == nullptr) serror(err::undefined_label);
    gpush(prog[curr_prog]);
    k.kind = GOSUB;
    k.from = from;
    prog[curr_prog] = p;
}

/* IF -> IF exp THEN ( target | statement ), from the condition; a false exp
   skips the line. THEN is read once, and k.then keeps what follows it. */
void if_from(const char* from, kept_statement& k) {
    prog[curr_prog] = from;
    float cond = 0.0f;
    get_exp(&cond);
    k.kind = IF;
    k.from = from;
    if (cond == 0.0f) {
        find_eol();
        return;
    }
    if (k.then != nullptr) {
        prog[curr_prog] = k.then;
    } else {
        get_token();
        if (tok[curr_prog] != THEN) serror(err::then_expected);
        k.then = prog[curr_prog];
    }
    get_token();
    putback(); // the target or statement is read again
    if (token_type[curr_prog] == NUMBER) exec_goto();
}

/* NEXT -> NEXT and RETURN -> RETURN, from behind the keyword, which is all
   there is of them */
void keyword_from(std::int8_t t, const char* from) {
    prog[curr_prog] = from;
    if (t == NEXT)
        next();
    else
        greturn();
}

/* assignment -> name = exp, from the expression */
void assign_from(const char* from, variable* v) {
    prog[curr_prog] = from;
    float value = 0.0f;
    get_exp(&value);
    store(&v->value, value);
}

/* assignment -> name = exp; a subscripted name is found anew every time */
void read_assignment(kept_statement& k) {
    get_token();
    const bool plain = *prog[curr_prog] != '(';
    char key[5] = {};
    variable* v = find_var(cur_token(), key);
    if (v == nullptr) v = create_var(key);
    get_token();
    if (!token_is('=')) serror(err::equals_expected);
    if (plain) k = kept_statement{VARIABLE, prog[curr_prog], nullptr, v};
    assign_from(prog[curr_prog], v);
}

// ---- Watching and debugging a battle ------------------------------------------
// None of this changes what a battle does: it reads the slots for the status
// bar, the inspector pane and the trace, and the halt only waits.

enum class shown_state { running, halted, aborted, ended };

constexpr std::size_t PRINTED_KEPT = 4; // printed lines the inspector keeps per tronk
constexpr int LINES_AROUND = 2;         // program lines shown before and after the current
constexpr std::size_t PANE_WIDTH = 46;  // characters of an inspector line
constexpr double RATE_SPAN = 1.0;       // seconds over which the actual speed is measured
constexpr const char* HALTED_TEXT = "HALTED: F6 steps one pass, any other key goes on";

shown_state state = shown_state::running;
long wraps = 0;                                         // passes completed before the current one
int step_turns = 0;                                     // turns left of a single step (F6); 0: none
bool start_halted = false;                              // --halted
bool inspector_open = false;                            // F2
int inspected = 0;                                      // slot the inspector shows (F3 moves on)
std::array<recovery, MAX_PROGS> stop_report{};          // why a slot stopped, line 0: it did not
std::array<std::deque<std::string>, MAX_PROGS> printed; // last lines printed, the last one open
std::array<std::vector<const char*>, MAX_PROGS> line_index; // where each program line starts
std::array<bool, MAX_PROGS> destruction_traced{};
std::FILE* trace_out = nullptr;
std::string trace_only;             // NAME.EXT, or NAME, of the one tronk traced
const char* statement_at = nullptr; // where the statement being executed begins

// The pass under way, 0 before the first turn (the status bar and the trace).
long pass_number() {
    return curr_prog < 0 ? 0 : current_pass();
}

// The statement's text from `p`: up to a ":" outside quotes or the line end.
const char* skip_blanks(const char* p) {
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

std::string statement_text(const char* p) {
    p = skip_blanks(p);
    const char* q = p;
    for (bool quoted = false; *q && *q != '\r' && *q != '\n' && (quoted || *q != ':'); ++q)
        quoted = quoted != (*q == '"');
    while (q > p && (q[-1] == ' ' || q[-1] == '\t'))
        --q;
    return std::string(p, q);
}

const std::vector<const char*>& lines_of(int s) {
    auto& starts = line_index[s];
    if (!starts.empty() || robotdata[s].start == nullptr) return starts;
    const char* p = robotdata[s].start;
    starts.push_back(p);
    for (; *p; ++p)
        if (*p == '\n' || (*p == '\r' && p[1] != '\n')) starts.push_back(p + 1);
    return starts;
}

// 1-based number of the program line that holds `pos`.
int line_number(int s, const char* pos) {
    const auto& starts = lines_of(s);
    return static_cast<int>(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin());
}

std::string line_text(int s, int n) {
    const auto& starts = lines_of(s);
    if (n < 1 || n > static_cast<int>(starts.size())) return {};
    const char* p = starts[static_cast<std::size_t>(n - 1)];
    const char* q = p;
    while (*q && *q != '\r' && *q != '\n')
        ++q;
    return std::string(p, q);
}

std::string number_text(float v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", static_cast<double>(v));
    return b;
}

// ---- The trace ----

bool traced(int s) {
    if (trace_only.empty()) return true;
    std::string name = robotdata[s].name;
    return name == trace_only || name.substr(0, name.find('.')) == trace_only;
}

void trace_line(int s, int line, const std::string& text, const std::string& rest) {
    std::fprintf(trace_out, "%ld\t%c\t%s\t%d\t%s%s\n", pass_number(), 'A' + s, robotdata[s].name,
                 line, text.c_str(), rest.c_str());
}

std::vector<float> values_of(int s) {
    std::vector<float> v;
    for (const variable* p = variables[s]; p; p = p->next)
        v.push_back(p->value);
    return v;
}

// "\tNAME=value" for each variable whose value the statement changed or made.
std::string changes(int s, const std::vector<float>& before) {
    std::string out;
    std::size_t i = 0;
    for (const variable* p = variables[s]; p; p = p->next, ++i)
        if (i >= before.size() || std::memcmp(&before[i], &p->value, sizeof(float)) != 0)
            out += std::string("\t") + p->name + "=" + number_text(p->value);
    return out;
}

void statement();

// A statement with its trace line; an error gets its line before it stops the slot.
void traced_statement() {
    const int s = curr_prog;
    if (!traced(s)) return statement();
    const std::vector<float> before = values_of(s);
    try {
        statement();
    } catch (const recovery& r) {
        std::string msg = std::string("\terror: ") + e[static_cast<int>(r.error)];
        trace_line(s, r.line, statement_at ? statement_text(statement_at) : "", msg);
        throw;
    }
    std::string text = statement_text(statement_at);
    trace_line(s, line_number(s, skip_blanks(statement_at)),
               text.empty() ? "(end of program)" : text, changes(s, before));
}

void trace_destructions() {
    for (int s = 0; s < no_of_progs; ++s) {
        const robot& r = robotdata[s];
        if (destruction_traced[s] || running[s] || !r.dmge || !(r.dmge->value > 100)) continue;
        destruction_traced[s] = true;
        if (traced(s)) trace_line(s, line_number(s, prog[s]), "DESTROYED", "");
    }
}

// ---- The inspector ----

// What PRINT wrote, kept by line for the inspector.
void keep_printed(const std::string& text);

// PRINT's output: the console, and the slot's own lines for the inspector.
void say(const std::string& text) {
    pc::printf("%s", text.c_str());
    keep_printed(text);
}

void keep_printed(const std::string& text) {
    auto& kept = printed[curr_prog];
    if (kept.empty()) kept.emplace_back();
    for (char c : text) {
        if (c == '\n')
            kept.emplace_back();
        else if (kept.back().size() < PANE_WIDTH)
            kept.back() += c == '\t' ? ' ' : c;
    }
    while (kept.size() > PRINTED_KEPT + 1)
        kept.pop_front();
}

std::string slot_state(int s) {
    const robot& r = robotdata[s];
    if (running[s]) return "running";
    if (r.dmge && r.dmge->value > 100) return "destroyed";
    const recovery& why = stop_report[s];
    if (why.line == 0) return "stopped";
    return std::string("stopped: ") + e[static_cast<int>(why.error)] + " in line " +
           std::to_string(why.line);
}

// The next statement's position: past blanks, line ends and separators.
const char* next_statement(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == ':')
        ++p;
    return p;
}

void add_program_lines(int s, std::vector<std::string>& out) {
    if (!prog[s]) return;
    const char* at = next_statement(prog[s]);
    const int current = line_number(s, at);
    const int last = static_cast<int>(lines_of(s).size());
    for (int n = std::max(1, current - LINES_AROUND); n <= std::min(last, current + LINES_AROUND);
         ++n) {
        char head[16];
        std::snprintf(head, sizeof head, "%c%4d ", n == current ? '>' : ' ', n);
        out.push_back(head + line_text(s, n));
        if (n != current) continue;
        auto column = static_cast<std::size_t>(at - lines_of(s)[static_cast<std::size_t>(n - 1)]);
        out.push_back(std::string(6 + column, ' ') + "^");
    }
}

// Variables as "NAME value" pairs, packed into lines of the pane's width.
void add_pairs(const std::vector<std::string>& pairs, std::vector<std::string>& out) {
    std::string line;
    for (const std::string& p : pairs) {
        if (!line.empty() && line.size() + 2 + p.size() > PANE_WIDTH) {
            out.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : "  ") + p;
    }
    if (!line.empty()) out.push_back(line);
}

void add_arena(int s, std::vector<std::string>& out) {
    const robot& r = robotdata[s];
    std::vector<std::string> pairs;
    for (const variable* v : {r.xpos, r.ypos, r.dmge, r.powr, r.xvel, r.yvel, r.aim, r.shot})
        if (v) pairs.push_back(std::string(v->name) + " " + number_text(v->value));
    pairs.push_back("delay " + std::to_string(r.delay));
    pairs.push_back("GOSUB " + std::to_string(gtos[s]));
    pairs.push_back("FOR " + std::to_string(ftos[s]));
    const scan_note& n = last_scan[s];
    pairs.push_back(n.done ? "SCAN(" + number_text(n.angle) + ") " + number_text(n.result)
                           : "no SCAN yet");
    add_pairs(pairs, out);
}

bool arena_variable(const robot& r, const variable* v) {
    for (const variable* a : {r.xpos, r.ypos, r.dmge, r.powr, r.xvel, r.yvel, r.aim, r.shot})
        if (a == v) return true;
    return false;
}

void add_user_variables(int s, std::vector<std::string>& out) {
    std::vector<std::string> pairs;
    for (const variable* v = variables[s]; v; v = v->next)
        if (!arena_variable(robotdata[s], v))
            pairs.push_back(std::string(v->name) + " " + number_text(v->value));
    out.push_back(pairs.empty() ? "Variables: none" : "Variables:");
    add_pairs(pairs, out);
}

void add_printed(int s, std::vector<std::string>& out) {
    const auto& kept = printed[s];
    out.push_back("Printed:");
    for (const std::string& line : kept)
        if (&line != &kept.back() || !line.empty()) out.push_back(line);
}

// ---- The status bar ----

std::string speed_text() {
    using clock = std::chrono::steady_clock;
    static clock::time_point since = clock::now();
    static long since_pass = 0;
    static double rate = 0;
    const double span = std::chrono::duration<double>(clock::now() - since).count();
    if (span >= RATE_SPAN) {
        rate = static_cast<double>(pass_number() - since_pass) / span;
        since = clock::now();
        since_pass = pass_number();
    }
    const int target = pc::get_speed();
    char b[48];
    std::snprintf(b, sizeof b, "%s/%.0f p/s", target ? std::to_string(target).c_str() : "max",
                  rate);
    return b;
}

std::string state_text() {
    switch (state) {
    case shown_state::halted: return HALTED_TEXT;
    case shown_state::aborted: return "BATTLE ABORTED";
    case shown_state::ended: return "BATTLE ENDED";
    default: return "RUNNING";
    }
}

void overlay(pc::Overlay& o) {
    char clock[32], pass[32];
    std::snprintf(clock, sizeof clock, "TIME %.1f", static_cast<double>(systime));
    std::snprintf(pass, sizeof pass, "PASS %ld", pass_number());
    o.status = {state_text(), speed_text(), clock, pass, soundstatus ? "SOUND ON" : "SOUND OFF"};
    if (inspector_open && no_of_progs > 0) o.pane = inspector_lines(inspected);
}

// F2 opens or closes the inspector, F3 moves it to the next tronk and F4
// turns the afterglow on or off; false for any other key.
bool view_key(int k) {
    switch (k - 256) {
    case pc::KEY_F2: inspector_open = !inspector_open; return true;
    case pc::KEY_F3: inspected = no_of_progs > 0 ? (inspected + 1) % no_of_progs : 0; return true;
    case pc::KEY_F4: pc::set_afterglow(!pc::afterglow()); return true;
    default: return false;
    }
}

// ---- Records and replays: what a battle reads ----------------------------------
// A record keeps every key and INPUT line that the battle read, by the pass
// and slot that read it. A replay hands them to the battle at the same turns,
// so the battle is fought again whatever the real keyboard does meanwhile.

struct turn_mark {
    long pass = 0;
    int slot = -1; // -1: before the first turn
};

struct logged_key {
    turn_mark at;
    int code;     // as read_key gives it: an extended key is 256 + its scan code
    bool in_halt; // read by a halt, where only F10 changes the battle
};

struct logged_input {
    turn_mark at;
    bool has_line = false; // INPUT read a new line, `line`
    std::string line;
    int result = -1; // what the read gave: 1 a number, 0 none, -1 input ended
};

struct battle_journal {
    std::vector<logged_key> keys;
    std::vector<logged_input> inputs;
    std::vector<turn_mark> errors; // turns whose error report waited for a key
    std::array<bool, MAX_PROGS> error_logged{};
};

constexpr int F7_KEY = 256 + pc::KEY_F7;
constexpr int F10_KEY = 256 + pc::KEY_F10;

bool recording = false;   // the battle's reads go into the journal
bool replaying = false;   // the battle's reads come from the journal
battle_journal journal;   // of the battle recorded or replayed
std::size_t next_key = 0; // replay cursors into the journal
std::size_t next_input = 0;
std::size_t next_error = 0;
turn_mark time_out_at;  // where a replayed wall-clock limit falls
long preroll_until = 0; // --from: the passes before this one are not shown
int shown_speed = 0;    // the pace and pauses the replay is shown with
std::int8_t shown_pauses = 0;

turn_mark this_turn() {
    return {pass_number(), curr_prog};
}

// Whether the battle has come to turn m, or gone past it.
bool reached(const turn_mark& m) {
    const turn_mark now = this_turn();
    return now.pass > m.pass || (now.pass == m.pass && now.slot >= m.slot);
}

// Keys that change a battle: those that reach the programs, F7 (sound draws
// random numbers) and F10.
bool shapes_battle(int k) {
    return k < 256 || k == F7_KEY || k == F10_KEY;
}

// In a replay the real keyboard halts, steps, paces, shows and aborts, but
// its keys never reach the programs nor turn the sound.
bool replay_drops(int k) {
    return replaying && shapes_battle(k) && k != F10_KEY;
}

void note_key(int k) {
    if (recording && k >= 0) journal.keys.push_back({this_turn(), k, state == shown_state::halted});
}

// An error report of this turn waited for a key, which a replay gives it.
void note_error_wait() {
    if (!recording || curr_prog < 0 || stop_report[curr_prog].line == 0) return;
    if (std::exchange(journal.error_logged[curr_prog], true)) return;
    journal.errors.push_back(this_turn());
}

bool key_effect(int k);

// The recorded keys read up to this turn take effect; true when one aborted.
bool replayed_keys() {
    const auto& keys = journal.keys;
    while (next_key < keys.size() && reached(keys[next_key].at)) {
        const logged_key& k = keys[next_key++];
        const bool applies = k.in_halt ? k.code == F10_KEY : shapes_battle(k.code);
        if (applies && key_effect(k.code)) return true;
    }
    return false;
}

// The journal's part of the end of a turn; true when the replay aborts here.
bool journal_turn_end() {
    note_error_wait();
    return replaying && replayed_keys();
}

void begin_preroll(long pass) {
    preroll_until = pass;
    shown_speed = pc::get_speed();
    shown_pauses = pausestatus;
    pc::set_speed(0);
    pausestatus = 0;
    pc::capture_transcript(true);
}

// From here on the replay is shown: paced, with its pauses and its console text.
void end_preroll() {
    if (preroll_until == 0) return;
    preroll_until = 0;
    pc::set_speed(shown_speed);
    pausestatus = shown_pauses;
    pc::take_transcript();
    pc::capture_transcript(false);
}

// The journal's part of the start of a turn: an error report due in it finds
// its key waiting.
void journal_turn_begins() {
    if (!replaying) return;
    if (preroll_until > 0 && pass_number() >= preroll_until) end_preroll();
    for (; next_error < journal.errors.size() && reached(journal.errors[next_error]); ++next_error)
        pc::feed_input("\r");
}

// The number an INPUT reads: typed, or in a replay the recorded line typed again.
int read_number(float* v) {
    if (replaying) {
        if (next_input >= journal.inputs.size()) return -1;
        const logged_input& in = journal.inputs[next_input++];
        if (!in.has_line && in.result < 0) return -1;
        while (in.has_line && pc::kbhit())
            pc::getch(); // what the viewer typed meanwhile must not join the line
        if (in.has_line) pc::feed_input(in.line + "\r");
        return pc::scanf("%f", v);
    }
    logged_input in{this_turn(), false, {}, pc::scanf("%f", v)};
    in.has_line = pc::last_scanned_line(&in.line);
    if (recording) journal.inputs.push_back(in);
    return in.result;
}

// ---- The battle loop --------------------------------------------------------

enum class ending { none, time_out, normal, aborted };

// Runs the handler of a statement keyword, with what can be kept of the
// statement in `k`; false when the token begins none.
bool dispatch(std::int8_t t, kept_statement& k) {
    switch (t) {
    case PRINT: print(); return true;
    case INPUT: input(); return true;
    case IF: if_from(prog[curr_prog], k); return true;
    case FOR: exec_for(); return true;
    case NEXT:
    case RETURN:
        k = {t, prog[curr_prog]};
        keyword_from(t, prog[curr_prog]);
        return true;
    case GOTO: goto_from(prog[curr_prog], k); return true;
    case GOSUB: gosub_from(prog[curr_prog], k); return true;
    case CLS: pc::clrscr(); return true;
    case LOCATE: locate(); return true;
    case REPAIR: repair(); return true;
    case END:
    case FINISHED: // the program stays where it is
        putback();
        k = {END, prog[curr_prog]};
        return true;
    default: return false;
    }
}

// Passes over a comment, a separator, a line end or a label, which are no
// statements; false for anything else, the end of the text included.
bool passed_over() {
    if (tok[curr_prog] == REM) {
        find_eol();
        return true;
    }
    if (tok[curr_prog] == FINISHED) return false;
    return token_type[curr_prog] == DELIMITER || token_type[curr_prog] == NUMBER;
}

// Runs a kept statement again from where its words end; what it learns on
// the way (THEN found, another label) is kept too.
void run_kept(const kept_statement& kept) {
    switch (kept.kind) {
    case VARIABLE: return assign_from(kept.from, kept.target);
    case NEXT:
    case RETURN: return keyword_from(kept.kind, kept.from);
    case END: prog[curr_prog] = kept.from; return;
    default: break;
    }
    kept_statement k = kept;
    switch (k.kind) {
    case IF: if_from(k.from, k); break;
    case GOTO: goto_from(k.from, k); break;
    default: gosub_from(k.from, k); break;
    }
    if (k.then != kept.then || k.jump != kept.jump || k.label != kept.label)
        keep_statement(statement_at, k);
}

// Reads and executes the statement whose keyword (or assignment's name) is
// the current token, keeping it when it can be; false when it begins none.
bool read_statement() {
    kept_statement k;
    if (token_type[curr_prog] == VARIABLE) {
        putback();
        read_assignment(k);
    } else if (!dispatch(tok[curr_prog], k)) {
        return false;
    }
    if (k.kind != NONE) keep_statement(statement_at, k);
    return true;
}

// Fetches and executes one statement of slot curr_prog; comments, line ends,
// separators and labels on the way cost nothing, and once passed they are
// kept as a step to the statement behind them.
void statement() {
    const char* first = prog[curr_prog];
    for (;;) {
        statement_at = prog[curr_prog];
        if (const kept_statement* k = statement_kept_here()) {
            if (k->kind != COLON) return run_kept(*k);
            prog[curr_prog] = k->from;
            first = k->from; // the step is kept already
            continue;
        }
        token_type[curr_prog] = static_cast<std::int8_t>(get_token());
        if (passed_over()) continue;
        if (statement_at != first) keep_statement(first, {COLON, statement_at});
        if (read_statement()) return;
        serror(err::syntax);
    }
}

// The statement part of a turn; an error stops only this slot's program.
void take_turn() {
    if (running[curr_prog] != 1) return;
    robot& r = me();
    if (r.delay != 0) {
        r.delay = static_cast<std::int16_t>(r.delay - 1);
        return;
    }
    ++tallies[curr_prog].statements;
    try {
        if (trace_out != nullptr)
            traced_statement();
        else
            statement();
    } catch (const recovery& why) {
        running[curr_prog] = 0;
        note_error(why);
        stop_report[curr_prog] = why;
    }
}

// The game clock goes up by 0.1 a pass. At 2097152 the float no longer rises,
// so from there on the passes are counted whole: a long time limit still ends.
void tick_clock() {
    const float before = systime;
    systime += 0.1f;
    if (systime == before) ++frozen_passes;
}

// The game clock's limit is tested on the float while it rises, which fixes
// the pass a battle ends on; a frozen clock adds its counted tenths (exact in
// a double at any 32-bit limit). The answer moves only with the clock, once a
// pass, so it is kept for the clock reading and the limit it was given for.
struct clock_verdict {
    bool known = false;
    float time = 0;
    std::int64_t frozen = 0;
    std::int32_t limit = 0;
    bool up = false;
};
clock_verdict clock_seen;

bool game_time_is_up() {
    if (clock_seen.known && clock_seen.time == systime && clock_seen.frozen == frozen_passes &&
        clock_seen.limit == duration)
        return clock_seen.up;
    // Until the clock freezes there are no whole passes to add, and adding
    // nothing leaves the time as it is.
    const double frozen = frozen_passes == 0 ? 0.0 : static_cast<double>(frozen_passes) / 10.0;
    const bool up = static_cast<double>(systime) + frozen > static_cast<double>(duration);
    clock_seen = {true, systime, frozen_passes, duration, up};
    return up;
}

bool time_is_up() {
    if (game_clock) return game_time_is_up();
    if (replaying) return reached(time_out_at);
    return static_cast<std::int64_t>(pc::time()) - strt_time > duration;
}

// The running flags as last counted: a turn seldom stops a program, so they
// are counted again only when one of them has changed.
std::array<std::int8_t, MAX_PROGS> counted_flags{};
std::int16_t counted_progs = -1;
std::int8_t counted_running = 0;

std::int8_t count_running() {
    if (counted_progs == no_of_progs &&
        std::memcmp(counted_flags.data(), running.data(), sizeof counted_flags) == 0)
        return counted_running;
    std::int8_t n = 0;
    for (int s = 0; s < no_of_progs; ++s)
        n = static_cast<std::int8_t>(n + (running[s] == 1));
    counted_flags = running;
    counted_progs = no_of_progs;
    counted_running = n;
    return n;
}

// F8 halves and F9 doubles the window's pace; 0 (unpaced) is the fastest.
void change_speed(bool faster) {
    int s = pc::get_speed();
    if (faster)
        s = s == 0 ? 0 : std::min(MAX_SPEED, s * 2);
    else
        s = s == 0 ? MAX_SPEED : std::max(MIN_SPEED, s / 2);
    pc::set_speed(s);
}

// The next key, an extended one as 256 + its scan code; -1 once input has ended.
int read_key() {
    int c = pc::getch();
    if (c == 0) {
        int s = pc::getch();
        c = s < 0 ? -1 : 256 + s;
    }
    note_key(c);
    return c;
}

// Halts the battle until a key: F6 runs one pass and halts again, F2 to F4
// change only what the window shows, F10 aborts, any other key goes on.
bool halt() {
    state = shown_state::halted;
    int k = read_key();
    while (view_key(k))
        k = read_key();
    state = shown_state::running;
    if (k == 256 + pc::KEY_F6) step_turns = std::max<int>(1, no_of_progs);
    return k == 256 + pc::KEY_F10;
}

// Reads one waiting key; true when it aborts the battle.
bool keyboard() {
    if (journal_turn_end()) return true;
    // Keys typed during a single step wait for the halt at its end, so that
    // F6 pressed again and again steps pass after pass.
    if (step_turns > 0) return --step_turns == 0 && halt();
    if (pc::kbhit() == 0) return false;
    int k = read_key();
    if (k < 0 || replay_drops(k)) return false;
    return key_effect(k);
}

// What a key read at the end of a turn does; true when it aborts the battle.
bool key_effect(int k) {
    if (k < 256) {
        lastkey = static_cast<std::int8_t>(static_cast<unsigned char>(k));
        return false;
    }
    switch (k - 256) {
    case pc::KEY_F5: return halt();
    case pc::KEY_F7: soundstatus = soundstatus == 0 ? 1 : 0; return false;
    case pc::KEY_F8: change_speed(false); return false;
    case pc::KEY_F9: change_speed(true); return false;
    case pc::KEY_F10: return true;
    default: view_key(k); return false;
    }
}

// The end of every turn: count, arena update, keyboard, end test.
ending end_of_turn() {
    progs_running = count_running();
    if (no_of_progs > 0) draw_robots();
    if (trace_out != nullptr) trace_destructions();
    if (keyboard()) return ending::aborted;
    return progs_running <= end_number ? ending::normal : ending::none;
}

// One turn of the next slot; the ending it reached, if any.
ending turn() {
    if (++curr_prog >= no_of_progs) {
        curr_prog = 0;
        ++wraps;
        tick_clock();
        pc::pace_pass();
    }
    if (time_is_up()) return ending::time_out;
    journal_turn_begins();
    if (no_of_progs > 0) take_turn();
    return end_of_turn();
}

// Line i of the score table, up to its line end and at most 57 characters.
void show_score_line(int i) {
    const auto& line = scorebuf[i];
    int n = 0;
    while (n < SCORE_WIDTH - 1 && line[n] != '\0' && line[n] != '\n' && line[n] != '\r')
        ++n;
    pc::gotoxy(4, 6 + i);
    pc::printf("%.*s", n, line.data());
}

// False, said on standard error, when a screenshot was asked for and not written.
bool save_screenshot() {
    std::string why;
    if (screenshot_path.empty() || pc::save_png(screenshot_path.c_str(), &why)) return true;
    std::fprintf(stderr, "run: cannot save the screenshot %s: %s\n", screenshot_path.c_str(),
                 why.c_str());
    return false;
}

battle_end end_of(ending how) {
    if (how == ending::aborted) return battle_end::aborted;
    return how == ending::time_out ? battle_end::time_out : battle_end::destruction;
}

// The battle's summary on the console, where the window shows it for a while.
void show_summary() {
    print_summary(last_battle);
    if (!pc::is_headless()) pause(15);
}

// Shows how the battle ended, rates it unless aborted, and shows the table;
// returns the run's exit status.
int finish(ending how) {
    bool saved = true;
    end_preroll();
    state = how == ending::aborted ? shown_state::aborted : shown_state::ended;
    pc::gotoxy(4, 6);
    if (how == ending::time_out)
        pc::printf("Time exceeded %d seconds.  ", static_cast<int>(duration));
    else if (how == ending::normal)
        pc::printf("End of battle. ");
    else
        pc::printf("Battle aborted. ");
    if (how != ending::aborted) {
        pc::printf("Press a key to continue.");
        pause(3);
        pc::gotoxy(4, 6);
        pc::printf("******* Please wait, updating scores *******");
        saved = replaying || update_score(); // a replay is no new battle
    }
    for (int i = 0; i <= 12; ++i)
        show_score_line(i);
    pause(15);
    bool shot = save_screenshot();
    reset_video();
    last_battle = summarise(end_of(how));
    if (how != ending::aborted) show_summary();
    if (!saved) return EXIT_SCORES_NOT_SAVED;
    return shot ? EXIT_FOUGHT : EXIT_SCREENSHOT_FAILED;
}

// The run's exit status once the battle's result line, when asked for, is
// written: lost scores still say so first.
int with_result(const std::string& path, int status) {
    if (path.empty() || append_result(path, result_line(last_setup, last_battle))) return status;
    return status == EXIT_SCORES_NOT_SAVED ? status : EXIT_RESULTS_NOT_SAVED;
}

// ---- Start-up ---------------------------------------------------------------

// Whether a setting is written as a whole decimal number: blanks, a sign,
// at least one digit, blanks, and nothing else.
bool is_decimal(const char* s) {
    while (iswhite(*s))
        ++s;
    if (*s == '-' || *s == '+') ++s;
    const char* digits = s;
    while (*s >= '0' && *s <= '9')
        ++s;
    const bool any = s != digits;
    while (iswhite(*s))
        ++s;
    return any && *s == '\0';
}

// A setting that is not a number still gives the value that its leading
// digits make; the player is told which, so a typing slip does not go unseen.
void check_setting(const char* name, const char* text, long used) {
    if (is_decimal(text)) return;
    std::fprintf(stderr, "run: %s=%s is not a number; %ld is used instead\n", name, text, used);
}

// A setting read as a decimal integer: blanks, a sign, digits; none gives 0.
// Values beyond 32 bits stay at the nearest 32-bit limit.
std::int32_t setting_value(const char* s) {
    while (iswhite(*s))
        ++s;
    bool neg = *s == '-';
    if (*s == '-' || *s == '+') ++s;
    std::int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s)
        v = std::min<std::int64_t>(v * 10 + (*s - '0'), std::int64_t{INT32_MAX} + 1);
    v = neg ? -v : v;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// The settings from the environment, or from another source of the same names.
void read_settings(const char* (*setting)(const char*) = pc::getenv) {
    if (setting("TKNOSOUND") != nullptr) soundstatus = 0;
    if (setting("TKNOPAUSE") != nullptr) pausestatus = 0;
    if (const char* t = setting("TKTIME")) {
        duration = setting_value(t);
        check_setting("TKTIME", t, duration);
    }
    if (const char* n = setting("TKNUMBER")) {
        end_number = static_cast<std::int16_t>(std::clamp(setting_value(n), -32768, 32767));
        check_setting("TKNUMBER", n, end_number);
    }
}

// The copyright notice and the introduction, which stays up to 30 seconds.
void introduction() {
    if (!title_intact()) {
        pc::printf("The introduction text has been altered; run stops.\n");
        refuse_start("the introduction text has been altered");
    }
    pc::printf("TRONK battle %s  Copyright (C) the tronk developers\n", game_version);
    pc::clrscr();
    unscramble_title();
    pc::cprintf("%s", reinterpret_cast<const char*>(title));
    pause(30);
}

// Too few files for the end number: say so and stop.
void test_arguments(int files) {
    if (files >= end_number + 1) return;
    pc::printf("\nYou need at least %d 'tronks to run\n\n", end_number + 1);
    pc::printf("Usage: run <filename> <filename> [<filename> ...]\n");
    refuse_start("at least " + std::to_string(end_number + 1) + " programs are needed, " +
                 std::to_string(files) + " given");
}

void limit_programs() {
    if (no_of_progs <= MAX_PROGS) return;
    pc::printf("WARNING!  This program can only handle %d programs\n", MAX_PROGS);
    pc::printf("          Remaining %d programs will not be loaded.\n", no_of_progs - MAX_PROGS);
    no_of_progs = MAX_PROGS;
}

// ---- Battle summary ---------------------------------------------------------
// What every tronk did in a battle (shells, hits, damage dealt, statements,
// how it ended), counted while the battle runs and put in place order once it
// is over. Counting reads the battle and never steers it.

// How long a tronk lasted: passes played while it still runs.
std::int32_t survived(int s, std::int32_t passes) {
    const tally& t = tallies[s];
    return running[s] == 1 || t.stopped_at == 0 ? passes : t.stopped_at;
}

// Sort key of a place: running tronks first, then the later a stop the better.
std::int64_t standing(int s, std::int32_t passes) {
    return running[s] == 1 ? INT64_MAX : survived(s, passes);
}

int place_of(int s, std::int32_t passes) {
    int better = 0;
    for (int i = 0; i < no_of_progs && i < MAX_PROGS; ++i)
        better += standing(i, passes) > standing(s, passes);
    return better + 1;
}

float value_of(const variable* v) {
    return v != nullptr ? v->value : 0.0F;
}

tronk_summary summary_of(int s, std::int32_t passes) {
    const robot& r = robotdata[s];
    tronk_summary t;
    t.name = r.name;
    t.chksum = r.chksum & 0xFF;
    t.place = place_of(s, passes);
    t.won = running[s] == 1;
    t.counts = tallies[s];
    t.damage = value_of(r.dmge);
    t.power = value_of(r.powr);
    t.survived = survived(s, passes);
    return t;
}

const char* ending_text(battle_end how) {
    switch (how) {
    case battle_end::destruction: return "End of battle";
    case battle_end::time_out: return "Time exceeded";
    default: return "Battle aborted";
    }
}

std::string destroyed_text(const tally& t) {
    return "destroyed at pass " + std::to_string(t.destroyed_at);
}

// "running", "destroyed at pass N", or the error that stopped the program
// (a stopped tronk can still be shelled to pieces afterwards).
std::string how_it_ended(const tally& t) {
    if (!t.failed) return t.destroyed_at != 0 ? destroyed_text(t) : "running";
    std::string text =
        "error in line " + std::to_string(t.error_line) + ": " + e[static_cast<int>(t.error)];
    return t.destroyed_at != 0 ? text + ", " + destroyed_text(t) : text;
}

// ---- Tournaments ------------------------------------------------------------
// Many headless battles of the same programs (--battles) or of every pair of
// them (--duels), fought on worker processes from consecutive seeds. Every
// battle is a pure function of its programs, seed and settings, so the table
// is the same whatever the number of workers, and result lines from several
// machines merge into it.

constexpr int BAR_WIDTH = 30;          // characters of the progress bar
constexpr std::size_t REPORTS = 65536; // bytes read from a worker at a time

// One battle of the tournament: which programs (by index) and its seed.
struct job {
    std::vector<int> programs;
    unsigned seed = 0;
};

// What a worker reports of one battle.
struct outcome {
    int status = EXIT_FOUGHT;
    std::string line; // the result line
    bool done = false;
};

std::vector<job> plan(const run_options& o, int programs, unsigned first) {
    std::vector<job> jobs;
    std::vector<int> all(static_cast<std::size_t>(programs));
    for (int i = 0; i < programs; ++i)
        all[static_cast<std::size_t>(i)] = i;
    for (unsigned k = 0; k < o.battles; ++k)
        jobs.push_back({all, first + k});
    for (int a = 0; a < programs; ++a)
        for (int b = a + 1; b < programs; ++b)
            for (unsigned k = 0; k < o.duels; ++k)
                jobs.push_back({{a, b}, first + k});
    return jobs;
}

unsigned workers_for(const run_options& o, std::size_t jobs) {
    unsigned j = o.jobs != 0 ? o.jobs : std::max(1U, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::min<std::size_t>(j, std::max<std::size_t>(jobs, 1)));
}

// A worker: fights the jobs w, w + step, ... and sends "index status line"
// for each; the transcript of its battles is kept from standard output.
int work(const run_options& o, const std::vector<program_text>& texts, const std::vector<job>& jobs,
         std::size_t w, std::size_t step, int fd) {
    pc::detach_stdin();
    pc::capture_transcript(true);
    for (std::size_t i = w; i < jobs.size(); i += step) {
        std::vector<program_text> these;
        for (int p : jobs[i].programs)
            these.push_back(texts[static_cast<std::size_t>(p)]);
        const int status = fight_once(o, these, jobs[i].seed);
        pc::take_transcript();
        const std::string report = std::to_string(i) + " " + std::to_string(status) + " " +
                                   result_line(last_setup, last_battle) + "\n";
        if (pc::write(fd, report.data(), report.size()) != static_cast<long>(report.size()))
            break; // the parent has gone
    }
    return EXIT_FOUGHT;
}

// Battles done, their rate and the time left, redrawn in place on a terminal.
struct progress {
    std::size_t total = 0, done = 0;
    bool shown = pc::stderr_is_terminal();
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    void step() {
        ++done;
        if (!shown) return;
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double rate = secs > 0 ? static_cast<double>(done) / secs : 0.0;
        const int filled = static_cast<int>(BAR_WIDTH * done / std::max<std::size_t>(total, 1));
        const double left = rate > 0 ? static_cast<double>(total - done) / rate : 0.0;
        std::fprintf(stderr, "\r[%-*.*s] %zu/%zu battles  %.1f/s  %.0f s left ", BAR_WIDTH, filled,
                     "##############################", done, total, rate, left);
        if (done == total) std::fprintf(stderr, "\n");
    }
};

// One arrived report; false when it is no report.
bool take_report(const std::string& text, std::vector<outcome>& out) {
    std::size_t a = text.find(' '), b = text.find(' ', a + 1);
    if (a == std::string::npos || b == std::string::npos) return false;
    std::size_t i = std::stoul(text.substr(0, a));
    if (i >= out.size()) return false;
    out[i] = {std::stoi(text.substr(a + 1, b - a - 1)), text.substr(b + 1), true};
    return true;
}

// The whole reports in `pending`, taken out of it, each result line appended
// to the results file at once; false when one of those lines was lost.
bool take_reports(const run_options& o, std::string& pending, std::vector<outcome>& out,
                  progress& bar) {
    bool saved = true;
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        const std::string report = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!take_report(report, out)) continue;
        bar.step();
        const std::size_t i = std::stoul(report.substr(0, report.find(' ')));
        if (!o.results.empty() && !append_result(o.results, out[i].line)) saved = false;
    }
    return saved;
}

// The reports of every worker as they come; a worker's pipe is closed, and
// left out of the wait, once it has ended.
int collect(const run_options& o, std::vector<int>& fds, std::vector<outcome>& out) {
    progress bar;
    bar.total = out.size();
    std::vector<std::string> pending(fds.size());
    int status = EXIT_FOUGHT;
    for (std::size_t open = fds.size(); open > 0;) {
        for (std::size_t w : pc::wait_for_input(fds)) {
            char buf[REPORTS];
            const long n = pc::read(fds[w], buf, sizeof buf);
            if (n <= 0) {
                pc::close(fds[w]);
                fds[w] = -1;
                --open;
                continue;
            }
            pending[w].append(buf, static_cast<std::size_t>(n));
            if (!take_reports(o, pending[w], out, bar)) status = EXIT_RESULTS_NOT_SAVED;
        }
    }
    return status;
}

// Status of the tournament: lost scores first, then lost results, then lost battles.
int overall(int collected, const std::vector<outcome>& out) {
    bool scores = false, missing = false;
    for (const outcome& r : out) {
        scores = scores || r.status == EXIT_SCORES_NOT_SAVED;
        missing = missing || !r.done;
    }
    if (scores) return EXIT_SCORES_NOT_SAVED;
    if (collected != EXIT_FOUGHT) return collected;
    return missing ? EXIT_BATTLES_MISSING : EXIT_FOUGHT;
}

int fight_all(const run_options& o, const std::vector<program_text>& texts,
              const std::vector<job>& jobs) {
    const unsigned n = workers_for(o, jobs.size());
    pc::capture_transcript(false); // the transcript so far goes out once, not from every worker
    std::fflush(nullptr);
    const std::vector<pc::Worker> workers =
        pc::start_workers(n, [&](unsigned w, int fd) { return work(o, texts, jobs, w, n, fd); });
    std::vector<int> fds;
    for (const pc::Worker& w : workers)
        fds.push_back(w.fd);
    std::vector<outcome> out(jobs.size());
    const int collected = collect(o, fds, out);
    for (const pc::Worker& w : workers)
        pc::wait_worker(w);
    std::vector<battle_summary> done;
    for (const outcome& r : out)
        if (battle_summary b; r.done && read_result(r.line, &b)) done.push_back(std::move(b));
    print_tournament(done);
    const int status = overall(collected, out);
    if (status == EXIT_BATTLES_MISSING)
        std::fprintf(stderr, "run: %zu of %zu battles were not fought\n", jobs.size() - done.size(),
                     jobs.size());
    return status;
}

// The bytes of a file, read through the PC's files; false, errno set, when
// it cannot be read.
bool read_whole(const std::string& file, std::string* text) {
    const int fd = pc::open(file.c_str(), pc::Open::read_only | pc::Open::binary);
    if (fd < 0) return false;
    char buf[REPORTS];
    long n = 0;
    while ((n = pc::read(fd, buf, sizeof buf)) > 0)
        text->append(buf, static_cast<std::size_t>(n));
    const int why = errno;
    pc::close(fd);
    errno = why;
    return n == 0;
}

// The result lines of one file added to `all`; false when it cannot be read.
bool read_file_lines(const std::string& file, std::vector<battle_summary>& all) {
    std::string text;
    if (!read_whole(file, &text)) return false;
    long n = 0;
    for (std::size_t at = 0; at < text.size();) {
        ++n;
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        battle_summary b;
        if (read_result(line, &b))
            all.push_back(std::move(b));
        else if (!line.empty())
            std::fprintf(stderr, "run: %s line %ld is no result line, left out\n", file.c_str(), n);
    }
    return true;
}

// ---- Records and replays: the file -------------------------------------------
// A record is one JSON object: the game's version, what shaped the battle, the
// programs with their texts, the journal and the result line, and a digest of
// all of that which tells an edited file from the one the game wrote.

using nlohmann::json;

constexpr const char* RECORD_FORMAT = "tronk battle record";
constexpr int RECORD_FORMAT_VERSION = 1;
constexpr long MAX_RECORD = 64L << 20; // bytes of the largest record read
constexpr const char* VALUE_SETTINGS[] = {"TKTIME", "TKNUMBER"};
constexpr const char* FLAG_SETTINGS[] = {"TKNOSOUND", "TKNOPAUSE"};
constexpr std::uint64_t FNV_OFFSET = 14695981039346656037ull;
constexpr std::uint64_t FNV_PRIME = 1099511628211ull;

// What a record fixes of its battle, read back.
struct battle_record {
    std::string version;
    unsigned seed = 0;
    std::string adapter;
    bool game_clock = true;
    std::vector<std::pair<std::string, std::string>> settings; // those that were set
    std::vector<program_text> programs;
    std::vector<int> checksums;
    json result;
    bool intact = true; // the digest matches
};

battle_record recorded;

// Bytes as JSON text, each byte the character of its number, so that a text
// in any code page survives; and back, false for a character beyond 255.
std::string as_text(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

bool as_bytes(const std::string& text, std::string* bytes) {
    bytes->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            *bytes += static_cast<char>(c);
            continue;
        }
        if ((c != 0xC2 && c != 0xC3) || i + 1 >= text.size()) return false;
        *bytes += static_cast<char>(((c & 0x03) << 6) | (text[++i] & 0x3F));
    }
    return true;
}

std::string digest_of(const json& j) {
    std::uint64_t h = FNV_OFFSET;
    for (unsigned char c : j.dump())
        h = (h ^ c) * FNV_PRIME;
    char b[24];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(h));
    return b;
}

json mark_json(const turn_mark& m) {
    return json::array({m.pass, m.slot});
}

turn_mark mark_from(const json& j) {
    return {j.at(0).get<long>(), j.at(1).get<int>()};
}

json settings_seen() {
    json j = json::object();
    for (const char* name : VALUE_SETTINGS) {
        const char* v = pc::getenv(name);
        j[name] = v ? json(as_text(v)) : json(nullptr);
    }
    for (const char* name : FLAG_SETTINGS)
        j[name] = pc::getenv(name) != nullptr;
    return j;
}

json programs_json() {
    json all = json::array();
    for (int s = 0; s < no_of_progs; ++s) {
        const robot& r = robotdata[s];
        const auto i = static_cast<std::size_t>(s);
        const std::string text(textbuf[s].data(), static_cast<std::size_t>(r.size - PAD));
        all.push_back({{"file", as_text(i < last_setup.files.size() ? last_setup.files[i] : "")},
                       {"name", r.name},
                       {"checksum", r.chksum},
                       {"text", as_text(text)}});
    }
    return all;
}

json journal_json() {
    json keys = json::array(), inputs = json::array(), errors = json::array();
    for (const logged_key& k : journal.keys)
        keys.push_back({k.at.pass, k.at.slot, k.code, k.in_halt ? "halt" : "turn"});
    for (const logged_input& in : journal.inputs)
        inputs.push_back(
            {in.at.pass, in.at.slot, in.has_line ? json(as_text(in.line)) : json(), in.result});
    for (const turn_mark& m : journal.errors)
        errors.push_back(mark_json(m));
    return {{"keys", keys}, {"inputs", inputs}, {"errors", errors}};
}

json record_json() {
    json j = {
        {"format", RECORD_FORMAT},
        {"format_version", RECORD_FORMAT_VERSION},
        {"version", game_version},
        {"seed", last_setup.seed},
        {"adapter", last_setup.adapter},
        {"settings", settings_seen()},
        {"options", {{"clock", game_clock ? "game" : "wall"}}},
        {"programs", programs_json()},
        {"time_out", last_battle.ending == battle_end::time_out ? mark_json(this_turn()) : json()},
        {"result", json::parse(result_line(last_setup, last_battle))}};
    j.update(journal_json());
    j["digest"] = digest_of(j);
    return j;
}

// Writes `text` as the whole file at `path`; false, with errno set, when it cannot.
bool write_file(const std::string& path, const std::string& text) {
    const int fd = pc::open(path.c_str(), pc::Open::write_only | pc::Open::create |
                                              pc::Open::truncate | pc::Open::binary);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const long n = pc::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const int saved = errno;
    const bool closed = pc::close(fd) == 0;
    errno = done < text.size() ? saved : errno;
    return done == text.size() && closed;
}

// The run's exit status once the record, when asked for, is written.
int with_record(const std::string& path, int status) {
    if (path.empty()) return status;
    if (write_file(path, record_json().dump() + "\n")) return status;
    std::fprintf(stderr, "run: cannot write the record %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return status == EXIT_FOUGHT ? EXIT_RECORD_NOT_SAVED : status;
}

// The bytes of a plain file of at most MAX_RECORD bytes; "" or why not in `why`.
std::string read_file(const std::string& path, std::string* why) {
    const int fd =
        pc::open(path.c_str(), pc::Open::read_only | pc::Open::binary | pc::Open::nonblock);
    pc::FileInfo info;
    if (fd < 0 || pc::file_info(fd, info) < 0)
        *why = std::strerror(errno);
    else if (!info.regular)
        *why = "not a regular file";
    else if (pc::filelength(fd) > MAX_RECORD)
        *why = "too long for a record";
    std::string bytes;
    char buf[4096];
    for (long n = 1; why->empty() && n > 0; bytes.append(buf, static_cast<std::size_t>(n)))
        if ((n = pc::read(fd, buf, sizeof buf)) < 0) *why = std::strerror(errno);
    if (fd >= 0) pc::close(fd);
    return bytes;
}

std::string bytes_at(const json& j, const char* key) {
    std::string bytes;
    if (!as_bytes(j.at(key).get<std::string>(), &bytes))
        throw std::invalid_argument(std::string(key) + " holds a character beyond 255");
    return bytes;
}

void settings_from(const json& j) {
    for (const char* name : VALUE_SETTINGS)
        if (!j.at(name).is_null()) recorded.settings.emplace_back(name, bytes_at(j, name));
    for (const char* name : FLAG_SETTINGS)
        if (j.at(name).get<bool>()) recorded.settings.emplace_back(name, "");
}

void programs_from(const json& all) {
    for (const json& p : all) {
        recorded.programs.push_back({bytes_at(p, "file"), bytes_at(p, "text")});
        recorded.checksums.push_back(p.at("checksum").get<int>());
    }
}

void keys_from(const json& all) {
    for (const json& k : all) {
        const int code = k.at(2).get<int>();
        if (code < 1 || code > 511) throw std::invalid_argument("a key code beyond 1..511");
        journal.keys.push_back({mark_from(k), code, k.at(3).get<std::string>() == "halt"});
    }
}

void inputs_from(const json& all) {
    for (const json& in : all) {
        logged_input i{mark_from(in), !in.at(2).is_null(), {}, in.at(3).get<int>()};
        if (i.has_line && !as_bytes(in[2].get<std::string>(), &i.line))
            throw std::invalid_argument("an INPUT line holds a character beyond 255");
        journal.inputs.push_back(i);
    }
}

// Where a wall-clock limit of the replay falls: where the record says, or
// one pass after the recorded battle ended.
turn_mark time_out_from(const json& j) {
    if (!j.at("time_out").is_null()) return mark_from(j["time_out"]);
    return {j.at("result").at("passes").get<long>() + 1, 0};
}

void record_from(const json& j) {
    if (j.at("format").get<std::string>() != RECORD_FORMAT ||
        j.at("format_version").get<int>() > RECORD_FORMAT_VERSION)
        throw std::invalid_argument("not a battle record of a format this game reads");
    recorded = battle_record{};
    journal = battle_journal{};
    recorded.version = j.at("version").get<std::string>();
    recorded.seed = j.at("seed").get<unsigned>();
    recorded.adapter = j.at("adapter").get<std::string>();
    recorded.game_clock = j.at("options").at("clock").get<std::string>() != "wall";
    settings_from(j.at("settings"));
    programs_from(j.at("programs"));
    keys_from(j.at("keys"));
    inputs_from(j.at("inputs"));
    for (const json& m : j.at("errors"))
        journal.errors.push_back(mark_from(m));
    time_out_at = time_out_from(j);
    recorded.result = j.at("result");
    if (!recorded.result.is_object()) throw std::invalid_argument("the result is no object");
    json body = j;
    body.erase("digest");
    recorded.intact = j.at("digest").get<std::string>() == digest_of(body);
}

// A recorded setting by name, as the environment would give it.
const char* recorded_setting(const char* name) {
    for (const auto& [n, v] : recorded.settings)
        if (n == name) return v.c_str();
    return nullptr;
}

// ---- Records and replays: the verdict ----

// A result without the version that wrote it: the battle itself.
json battle_of(json result) {
    if (result.is_object()) result.erase("version");
    return result;
}

// Why a replay may have gone another way, in plain words.
std::string likely_causes() {
    std::string why;
    if (recorded.version != game_version)
        why += "; it was recorded by version " + recorded.version + " and this is " + game_version;
    if (!recorded.intact) why += "; the record was changed after it was written";
    for (int s = 0; s < no_of_progs; ++s)
        if (recorded.checksums[static_cast<std::size_t>(s)] != robotdata[s].chksum)
            why += std::string("; program ") + robotdata[s].name + " is not the one recorded";
    return why;
}

// Says how the replay ended against the record; the run's exit status.
int verdict(int status) {
    const json now = json::parse(result_line(last_setup, last_battle));
    if (last_battle.ending == battle_end::aborted &&
        recorded.result.value("ending", "") != "abort") {
        pc::printf("The replay was aborted at pass %ld.\n", pass_number());
        return status;
    }
    const std::string causes = likely_causes();
    if (battle_of(now) == battle_of(recorded.result)) {
        pc::printf("The replay ended as the recorded battle did%s.\n", causes.c_str());
        return status;
    }
    pc::printf("The replay went another way than the recorded battle%s.\n", causes.c_str());
    std::fprintf(stderr, "run: the replay went another way than the recorded battle%s\n",
                 causes.c_str());
    return EXIT_REPLAY_DIFFERS;
}

bool score_table_exists() {
    pc::FileInfo info;
    return pc::file_info(scorename, info) == 0;
}

// What watching a battle asks for, the same in a battle and in its replay.
void take_watch_options(const run_options& o) {
    screenshot_path = o.screenshot;
    start_halted = o.halted;
    if (!o.trace.empty() && !open_trace(o.trace, o.trace_tronk))
        refuse_start("cannot write the trace " + o.trace + ": " + std::strerror(errno));
}

// The recorded battle fought again, as run_game fought it.
int run_replay(const run_options& o) {
    reset_battle();
    replaying = true;
    next_key = next_input = next_error = 0;
    game_clock = recorded.game_clock;
    take_watch_options(o);
    const int files = static_cast<int>(std::min<std::size_t>(recorded.programs.size(), 32767));
    no_of_progs = static_cast<std::int16_t>(files);
    if (o.headless) pc::detach_stdin(); // keys and lines come from the record alone
    if (o.headless || recorded_setting("TKNOPAUSE") != nullptr) pausestatus = 0;
    if (o.from_pass > 0) begin_preroll(o.from_pass);
    introduction();
    pc::srand(recorded.seed);
    read_settings(recorded_setting);
    std::vector<std::string> names;
    for (const program_text& p : recorded.programs)
        names.push_back(p.file);
    last_setup = {recorded.adapter, recorded.seed, duration, end_number,
                  soundstatus != 0, game_clock,    names};
    test_arguments(files);
    limit_programs();
    if (score_table_exists()) read_scores(); // shown as it stands, never written
    for (int s = 0; s < no_of_progs; ++s)
        load_slot_text(s, recorded.programs[static_cast<std::size_t>(s)]);
    init_robots();
    return verdict(battle());
}

} // namespace

/* ---- Entry points ---------------------------------------------------------- */

void refuse_start(const std::string& why) {
    std::fprintf(stderr, "run: %s\n", why.c_str());
    pc::exit(EXIT_REFUSED);
}

void clear_slot(int s) {
    forget_tokens(s);
    textbuf[s] = {};
    var_store[s] = {};
    variables[s] = var_tail[s] = nullptr;
    prog[s] = nullptr;
    token[s].fill('\0');
    token_type[s] = tok[s] = running[s] = 0;
    ftos[s] = gtos[s] = 0;
    fstack[s] = {};
    gstack[s] = {};
    label_table[s].fill(label{});
    robotdata[s] = robot{};
    scanbuf[s] = scanbuftype{};
    tallies[s] = tally{};
    last_scan[s] = scan_note{};
    stop_report[s] = recovery{};
    printed[s].clear();
    line_index[s].clear();
    destruction_traced[s] = false;
}

void reset_battle() {
    for (int s = 0; s < MAX_PROGS; ++s)
        clear_slot(s);
    curr_prog = no_of_progs = 0;
    progs_running = lastkey = 0;
    soundstatus = pausestatus = 1;
    end_number = DEFAULT_END_NUMBER;
    duration = DEFAULT_DURATION;
    systime = 0.0f;
    frozen_passes = 0;
    strt_time = 0;
    game_clock = false;
    screenshot_path.clear();
    state = shown_state::running;
    wraps = 0;
    step_turns = 0;
    start_halted = inspector_open = false;
    inspected = 0;
    recording = replaying = false;
    preroll_until = 0;
}

// Waits up to p seconds for a key and discards it; at once when pauses are off.
void pause(std::int16_t p) {
    if (pausestatus == 0) return;
    for (int i = 0; i < p; ++i) {
        if (pc::kbhit()) {
            if (pc::getch() == 0) pc::getch(); // the scan code of an extended key goes with it
            return;
        }
        pc::sleep(1);
    }
}

// New variables read 0 until their first store. The slot's store owns the
// record until the slot is cleared.
variable* create_var(const char* s) {
    variable* v = &var_store[curr_prog].emplace_back();
    std::size_t n = 0;
    while (n < 4 && s[n] != '\0')
        ++n;
    std::memcpy(v->name, s, n);
    v->name[n] = '\0';
    v->value = 0.0f;
    v->next = nullptr;
    if (variables[curr_prog] == nullptr)
        variables[curr_prog] = v;
    else
        var_tail[curr_prog]->next = v;
    var_tail[curr_prog] = v;
    return v;
}

// Reads the file into p, leaving the last PAD bytes of the buffer as zeros even
// when the file has grown since its length was taken.
int load_program(char* p, int fd, std::uint16_t size) {
    std::size_t room = size > PAD ? static_cast<std::size_t>(size - PAD) : 0;
    std::size_t got = 0;
    while (got < room) {
        long n = pc::read(fd, p + got, room - got);
        if (n < 0) return 0;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    p[got] = '\0';
    return 1;
}

// Moves prog behind the next line end (CR LF, lone LF or lone CR), or onto the
// zero byte that ends the text.
void find_eol() {
    const char*& p = prog[curr_prog];
    while (*p != '\0' && *p != '\n' && *p != '\r')
        ++p;
    if (*p == '\r' && p[1] == '\n')
        p += 2;
    else if (*p != '\0')
        ++p;
}

// Index of the first free entry; -2 when s is a label already, -1 when full.
std::int16_t get_next_label(const char* s) {
    const auto& t = label_table[curr_prog];
    for (int i = 0; i < LABELS; ++i) {
        if (t[i].name[0] == '\0') return static_cast<std::int16_t>(i);
        if (std::strcmp(t[i].name, s) == 0) return -2;
    }
    return -1;
}

// Read position behind label s, or nullptr.
const char* find_label(const char* s) {
    for (const label& l : label_table[curr_prog])
        if (l.name[0] != '\0' && std::strcmp(l.name, s) == 0) return l.p;
    return nullptr;
}

// Collects the number at the start of every line as a label; prog is kept.
void scan_labels() {
    const char* start = prog[curr_prog];
    for (;;) {
        get_token();
        if (tok[curr_prog] == FINISHED) break;
        if (token_type[curr_prog] == NUMBER) add_label();
        if (tok[curr_prog] != EOL) find_eol();
    }
    prog[curr_prog] = start;
}

void exec_goto() {
    kept_statement k;
    goto_from(prog[curr_prog], k);
}

void exec_if() {
    kept_statement k;
    if_from(prog[curr_prog], k);
}

/* FOR -> FOR name = exp TO exp delimiter */
void exec_for() {
    get_token();
    variable* v = loop_variable();
    get_token();
    if (!token_is('=')) serror(err::equals_expected);
    float start = 0.0f;
    get_exp(&start);
    store(&v->value, start);
    get_token();
    if (tok[curr_prog] != TO) serror(err::to_expected);
    float target = 0.0f;
    get_exp(&target);
    const char* header_end = prog[curr_prog];
    get_token();
    if (token_type[curr_prog] != DELIMITER) serror(err::syntax);
    if (v->value > target) return skip_to_next();
    prog[curr_prog] = header_end;
    if (const char* loc = find_body()) fpush(for_stack{&v->value, target, loc});
}

/* NEXT -> NEXT */
void next() {
    // The loop is popped and, while it goes on, pushed back in its place.
    fpop();
    const for_stack& f = fstack[curr_prog][static_cast<std::size_t>(ftos[curr_prog])];
    store(f.var, static_cast<float>(*f.var + 1.0));
    if (*f.var > f.target) return;
    ++ftos[curr_prog];
    prog[curr_prog] = f.loc;
}

void fpush(for_stack i) {
    if (ftos[curr_prog] >= FOR_NEST) serror(err::for_nesting);
    fstack[curr_prog][ftos[curr_prog]++] = i;
}

for_stack fpop() {
    if (ftos[curr_prog] <= 0) serror(err::next_without_for);
    return fstack[curr_prog][--ftos[curr_prog]];
}

void gosub() {
    kept_statement k;
    gosub_from(prog[curr_prog], k);
}

/* RETURN -> RETURN */
void greturn() {
    prog[curr_prog] = gpop();
}

void gpush(const char* s) {
    if (gtos[curr_prog] >= SUB_NEST - 1) serror(err::gosub_nesting);
    gstack[curr_prog][++gtos[curr_prog]] = s;
}

const char* gpop() {
    if (gtos[curr_prog] <= 0) serror(err::return_without_gosub);
    return gstack[curr_prog][gtos[curr_prog]--];
}

bool arena_owned(const float* value) {
    const robot& r = me();
    for (const variable* v : {r.xpos, r.ypos, r.dmge, r.powr})
        if (is_value_of(v, value)) return true;
    return false;
}

void fire(float value) {
    robot& r = me();
    r.shot->value = value;
    r.mx = r.omx = r.oldx;
    r.my = r.omy = r.oldy;
    r.ma = r.aim->value;
    r.mr = value;
    note_fired();
    r.sinma = static_cast<float>(std::sin(r.ma * DEGRAD));
    r.cosma = static_cast<float>(std::cos(r.ma * DEGRAD));
    pc::setwritemode(pc::XOR_PUT);
    draw_shell_mark(r.mx, r.my);
}

void assignment() {
    kept_statement k;
    read_assignment(k);
}

/* REPAIR -> REPAIR */
int repair() {
    robot& r = me();
    if (r.dmge->value > 0.0f) {
        add_to(r.dmge->value, -0.2);
        if (r.dmge->value < 0.0f) r.dmge->value = 0.0f;
        r.delay = static_cast<std::int16_t>(r.delay + 1);
        display_dmge(curr_prog);
    }
    return 0;
}

/* PRINT -> PRINT [ item { (, | ;) item } [, | ;] ] ; item -> quote | exp */
void print() {
    char last_delim = '\0';
    for (get_token(); !ends_statement(); get_token()) {
        if (token_type[curr_prog] == QUOTE) {
            say(cur_token());
            get_token();
        } else {
            putback();
            float v = 0.0f;
            get_exp(&v);
            get_token();
            say(number_text(v));
        }
        last_delim = token_is(',') || token_is(';') ? cur_token()[0] : '\0';
        if (last_delim == ',') say("\t");
        if (last_delim == '\0') break;
    }
    if (!ends_statement()) serror(err::syntax);
    if (last_delim == '\0') say("\n");
}

/* INPUT -> INPUT [ quote , ] name */
void input() {
    get_token();
    if (token_type[curr_prog] == QUOTE) {
        pc::printf("%s", cur_token());
        get_token();
        if (!token_is(',')) serror(err::unbalanced_parentheses);
        get_token();
    } else {
        pc::printf("? ");
    }
    char key[5] = {};
    variable* v = find_var(cur_token(), key);
    if (v == nullptr) v = create_var(key);
    float typed = 0.0f;
    if (read_number(&typed) == 1) store(&v->value, typed);
}

/* LOCATE -> LOCATE exp , exp */
int locate() {
    float row = 0.0f, col = 0.0f;
    get_exp(&row);
    get_token();
    if (!token_is(',')) serror(err::syntax);
    get_exp(&col);
    pc::gotoxy(trunc16(col), trunc16(row));
    return 0;
}

int battle() {
    curr_prog = -1;
    strt_time = pc::time();
    // Closing the window aborts a running battle; once the battle has ended it
    // only cuts the waits short, so a finished battle is still counted.
    pc::set_close_means_abort(true);
    pc::set_overlay_source(overlay);
    ending how = ending::none;
    if (start_halted && halt()) how = ending::aborted;
    while (how == ending::none)
        how = turn();
    int status = finish(how);
    pc::set_close_means_abort(false);
    return status;
}

std::vector<std::string> inspector_lines(int s) {
    std::vector<std::string> out;
    if (s < 0 || s >= no_of_progs) return out;
    out.push_back(std::string(1, static_cast<char>('A' + s)) + " " + robotdata[s].name + "  " +
                  slot_state(s));
    add_program_lines(s, out);
    add_arena(s, out);
    add_user_variables(s, out);
    add_printed(s, out);
    return out;
}

bool open_trace(const std::string& path, const std::string& only) {
    if (trace_out != nullptr && trace_out != stderr) std::fclose(trace_out);
    trace_out = path == "-" ? stderr : std::fopen(path.c_str(), "w");
    trace_only.clear();
    for (char c : only)
        trace_only += upper(c);
    return trace_out != nullptr;
}

bool battle_turns(long turns) {
    for (long i = 0; i < turns; ++i)
        if (turn() != ending::none) return true;
    return false;
}

std::vector<program_text> read_programs(const run_options& o) {
    reset_battle();
    const int files = static_cast<int>(std::min<std::size_t>(o.files.size(), 32767));
    no_of_progs = static_cast<std::int16_t>(files);
    pausestatus = 0;
    introduction();
    read_settings();
    test_arguments(files);
    limit_programs();
    read_scores();
    std::vector<program_text> texts;
    for (int s = 0; s < no_of_progs; ++s) {
        load_slot(s, o.files[static_cast<std::size_t>(s)].c_str());
        const auto length = static_cast<std::size_t>(robotdata[s].size - PAD);
        texts.push_back({o.files[static_cast<std::size_t>(s)], {textbuf[s].data(), length}});
    }
    return texts;
}

int fight_once(const run_options& o, const std::vector<program_text>& texts, unsigned seed) {
    reset_battle();
    game_clock = o.game_clock;
    pausestatus = 0;
    pc::srand(seed);
    read_settings();
    no_of_progs = static_cast<std::int16_t>(std::min<std::size_t>(texts.size(), MAX_PROGS));
    std::vector<std::string> files;
    for (const program_text& p : texts)
        files.push_back(p.file);
    last_setup = {o.adapter, seed, duration, end_number, soundstatus != 0, game_clock, files};
    read_scores();
    for (int s = 0; s < no_of_progs; ++s)
        load_slot_text(s, texts[static_cast<std::size_t>(s)]);
    init_robots();
    return battle();
}

int run_game(const run_options& o) {
    if (!o.replay.empty()) return run_replay(o);
    reset_battle();
    recording = !o.record.empty();
    journal = battle_journal{};
    game_clock = o.game_clock;
    take_watch_options(o);
    const int files = static_cast<int>(std::min<std::size_t>(o.files.size(), 32767));
    no_of_progs = static_cast<std::int16_t>(files);
    if (o.headless || pc::getenv("TKNOPAUSE") != nullptr)
        pausestatus = 0; // the introduction does not wait either
    introduction();
    const unsigned seed = o.seeded ? o.seed : (static_cast<unsigned>(pc::time()) & 0xFFFFu);
    pc::srand(seed);
    read_settings();
    last_setup = {o.adapter, seed, duration, end_number, soundstatus != 0, game_clock, o.files};
    test_arguments(files);
    limit_programs();
    read_scores();
    for (int s = 0; s < no_of_progs; ++s)
        load_slot(s, o.files[static_cast<std::size_t>(s)].c_str());
    init_robots();
    return with_record(o.record, with_result(o.results, battle()));
}

std::string open_replay(run_options& o) {
    std::string why;
    const std::string bytes = read_file(o.replay, &why);
    if (!why.empty()) return "cannot read the record " + o.replay + ": " + why;
    const json j = json::parse(bytes, nullptr, false);
    try {
        if (j.is_discarded()) throw std::invalid_argument("it is not JSON");
        record_from(j);
    } catch (const std::exception& x) {
        return "cannot replay " + o.replay + ": " + x.what();
    }
    o.adapter = recorded.adapter;
    o.seeded = true;
    o.seed = recorded.seed;
    o.game_clock = recorded.game_clock;
    return "";
}

// ---- Battle summary ---------------------------------------------------------

std::int32_t current_pass() {
    return static_cast<std::int32_t>(std::min<long>(wraps + 1, INT32_MAX));
}

void note_fired() {
    ++tallies[curr_prog].shells_fired;
}

void note_hit(int target, double damage, bool by_shell) {
    if (target == curr_prog) return;
    tally& t = tallies[curr_prog];
    t.damage_dealt += damage;
    if (!by_shell || t.last_hit == t.shells_fired) return;
    t.last_hit = t.shells_fired;
    ++t.shells_hit;
}

void note_destroyed(int slot) {
    tally& t = tallies[slot];
    if (t.destroyed_at == 0) t.destroyed_at = current_pass();
    if (t.stopped_at == 0) t.stopped_at = current_pass();
}

void note_error(const recovery& r) {
    tally& t = tallies[r.slot];
    t.failed = true;
    t.error = r.error;
    t.error_line = r.line;
    if (t.stopped_at == 0) t.stopped_at = current_pass();
}

battle_summary summarise(battle_end how) {
    battle_summary b;
    b.ending = how;
    b.passes = no_of_progs > 0 ? current_pass() : 0;
    for (int s = 0; s < no_of_progs && s < MAX_PROGS; ++s)
        b.tronks.push_back(summary_of(s, b.passes));
    std::stable_sort(
        b.tronks.begin(), b.tronks.end(),
        [](const tronk_summary& x, const tronk_summary& y) { return x.place < y.place; });
    return b;
}

void print_summary(const battle_summary& b) {
    pc::printf("\nBattle summary: %s after %ld passes.\n", ending_text(b.ending),
               static_cast<long>(b.passes));
    pc::printf("Place Tronk        Damage  Power Fired  Hits  Dealt Statements  Ending\n");
    for (const tronk_summary& t : b.tronks)
        pc::printf("%5d %-12s %6.1f %6.1f %5ld %5ld %6.1f %10lld  %s\n", t.place, t.name.c_str(),
                   static_cast<double>(t.damage), static_cast<double>(t.power),
                   static_cast<long>(t.counts.shells_fired), static_cast<long>(t.counts.shells_hit),
                   t.counts.damage_dealt, static_cast<long long>(t.counts.statements),
                   how_it_ended(t.counts).c_str());
}

// ---- Tournaments ------------------------------------------------------------

int run_tournament(const run_options& o) {
    const std::vector<program_text> texts = read_programs(o);
    const unsigned first = o.seeded ? o.seed : (static_cast<unsigned>(pc::time()) & 0xFFFFu);
    const std::vector<job> jobs = plan(o, static_cast<int>(texts.size()), first);
    const unsigned last = first + std::max(o.battles, o.duels) - 1;
    pc::printf("\nTournament: %zu battles, seeds %u to %u\n", jobs.size(), first, last);
    return fight_all(o, texts, jobs);
}

int merge_results(const std::vector<std::string>& files) {
    std::vector<battle_summary> all;
    for (const std::string& f : files)
        if (!read_file_lines(f, all))
            refuse_start("cannot read the result file " + f + ": " + std::strerror(errno));
    print_tournament(all);
    return EXIT_FOUGHT;
}

} // namespace tk
