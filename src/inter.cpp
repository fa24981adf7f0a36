// The battle driver and the statement half of the interpreter: start-up and
// options, program loading, the battle loop with its keys and endings, labels
// and control flow, assignment, the console statements and the tronk commands.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "pc.h"
#include "tronk.h"

#ifndef TK_VERSION
#define TK_VERSION "0"
#endif

namespace tk {

// ---- Program slots and driver globals ---------------------------------------

std::array<const char*, MAX_PROGS> prog{};                         // read position
std::array<std::array<char, TOKEN_LEN>, MAX_PROGS> token{};        // current token text
std::array<std::int8_t, MAX_PROGS> token_type{};                   // class of the token
std::array<std::int8_t, MAX_PROGS> tok{};                          // keyword code of the token
std::array<std::int8_t, MAX_PROGS> running{};                      // 1 while the program runs
std::array<std::int16_t, MAX_PROGS> ftos{};                        // open FOR frames
std::array<std::array<for_stack, FOR_NEST>, MAX_PROGS> fstack{};   // FOR frames
std::array<std::int16_t, MAX_PROGS> gtos{};                        // GOSUB stack index
std::array<std::array<const char*, SUB_NEST>, MAX_PROGS> gstack{}; // return positions
std::array<std::array<label, LABELS>, MAX_PROGS> label_table{};    // labels
std::array<variable*, MAX_PROGS> variables{};                      // first variable
std::array<variable*, MAX_PROGS> var_tail{};                       // last variable

std::int16_t curr_prog = 0;    // slot being loaded or executed
std::int16_t no_of_progs = 0;  // loaded programs
std::int8_t progs_running = 0; // slots still running, counted each turn
std::int8_t soundstatus = 1;   // sound effects on (1) or off (0)
std::int8_t pausestatus = 1;   // pause waits (1) or returns at once (0)
std::int8_t lastkey = 0;       // last ordinary key, read by KBHIT
std::int16_t end_number = 1;   // battle ends at this many running programs
std::int32_t duration = 300;   // time limit, seconds
float systime = 0.0f;          // game clock, +0.1 per pass
std::int32_t strt_time = 0;    // calendar second the battle started
bool game_clock = false;       // time limit counts systime, not wall seconds

namespace {

std::array<std::vector<char>, MAX_PROGS> textbuf; // program text of each slot, zero-padded
std::string screenshot_path;                      // final screen goes here when set

constexpr std::uint16_t MAX_FILE = 65525;      // longest program file whose size fits 16 bits
constexpr int PAD = 10;                        // zero bytes behind every program text
constexpr int MIN_SPEED = 1, MAX_SPEED = 1000; // passes per second reachable by F8/F9

char* tkn() {
    return token[curr_prog].data();
}
robot& me() {
    return robotdata[curr_prog];
}

// True when the current token is the one-character delimiter c.
bool is_delim(char c) {
    return token_type[curr_prog] == DELIMITER && tkn()[0] == c && tkn()[1] == '\0';
}

// True when the current token ends a statement: ":", a line end or the end of
// the text, which white space right before it reads as an empty delimiter.
bool ends_statement() {
    std::int8_t t = tok[curr_prog];
    bool text_ends = token_type[curr_prog] == DELIMITER && tkn()[0] == '\0';
    return t == COLON || t == EOL || t == FINISHED || text_ends;
}

bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// A value held in a float, moved by a double step and rounded back to float.
void add_to(float& v, double step) {
    v = static_cast<float>(v + step);
}

// XPOS, YPOS, DMGE and POWR belong to the arena: FOR, NEXT and INPUT store
// nothing into them, as assignment does not.
bool arena_owned(const float* value) {
    const robot& r = me();
    for (const variable* v : {r.xpos, r.ypos, r.dmge, r.powr})
        if (v != nullptr && &v->value == value) return true;
    return false;
}

} // namespace

// ---- Waiting and variables ----------------------------------------------------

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

// New variables read 0 until their first store.
variable* create_var(const char* s) {
    auto* v = new variable{};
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

// ---- Loading ----------------------------------------------------------------------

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

namespace {

// NAME.EXT of a program argument: base name up to 8, extension up to 4 with its dot.
void form_name(const char* a, char* name) {
    static char dir[pc::MAXDIR];
    char drive[pc::MAXDRIVE], base[pc::MAXFILE], ext[pc::MAXEXT];
    pc::fnsplit(a, drive, dir, base, ext);
    std::snprintf(name, sizeof robotdata[0].name, "%s%s", base, ext);
    for (char* c = name; *c != '\0'; ++c)
        *c = upper(*c);
}

// Opens a program file without translation; a failure ends the run.
int open_program(const char* a) {
    int fd = pc::open(a, pc::Open::read_only | pc::Open::binary);
    if (fd < 0) {
        pc::perror(a);
        pc::exit(1);
    }
    return fd;
}

// The file's length, refused when its text and padding would not fit 16 bits.
std::uint16_t program_size(int fd, const char* a) {
    long len = pc::filelength(fd);
    if (len < 0) {
        pc::printf("Cannot read program %s: %s\n", a, std::strerror(errno));
        pc::exit(1);
    }
    if (len > MAX_FILE) {
        pc::printf("Program %s is too long: %ld bytes, at most %u are allowed\n", a, len,
                   static_cast<unsigned>(MAX_FILE));
        pc::exit(1);
    }
    return static_cast<std::uint16_t>(len + PAD);
}

// Gives slot s a zero-filled text buffer of `size` bytes.
char* text_buffer(int s, std::uint16_t size, const char* a) {
    try {
        textbuf[s].assign(size, '\0');
    } catch (const std::bad_alloc&) {
        pc::printf("allocation failure for program %s", a);
        pc::exit(1);
    }
    return textbuf[s].data();
}

// Collects the labels; a faulty program must not fight, so an error ends the run.
void labels_or_exit() {
    try {
        scan_labels();
    } catch (const recovery&) {
        pc::exit(1);
    }
}

// Loads program file a into slot s.
void load_slot(int s, const char* a) {
    curr_prog = static_cast<std::int16_t>(s);
    pc::printf("Reading in program: %s\n", a);
    int fd = open_program(a);
    std::uint16_t size = program_size(fd, a);
    robot& r = robotdata[s];
    r.name[0] = '\0';
    r.size = static_cast<std::int16_t>(size);
    form_name(a, r.name);
    char* buf = text_buffer(s, size, a);
    r.start = prog[s] = buf;
    if (load_program(buf, fd, size) == 0) {
        pc::printf("Cannot read program %s: %s\n", a, std::strerror(errno));
        pc::exit(1);
    }
    r.chksum = calc_chksum(buf, size);
    get_score(static_cast<std::int16_t>(s));
    labels_or_exit();
    ftos[s] = gtos[s] = 0;
    variables[s] = var_tail[s] = nullptr;
    running[s] = 1;
    pc::close(fd);
}

} // namespace

// ---- Labels -------------------------------------------------------------------------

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

namespace {

// Enters the label that the current NUMBER token makes, behind which prog stands.
void add_label() {
    if (std::strlen(tkn()) >= sizeof(label{}.name)) serror(18);
    std::int16_t i = get_next_label(tkn());
    if (i == -1) serror(5);
    if (i == -2) serror(6);
    label& l = label_table[curr_prog][i];
    std::strcpy(l.name, tkn());
    l.p = prog[curr_prog];
}

} // namespace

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

// ---- Control flow ---------------------------------------------------------------

namespace {

// target -> exp, truncated to 16 bits and looked up by its decimal text
const char* jump_target() {
    float v = 0.0f;
    get_exp(&v);
    std::snprintf(tkn(), TOKEN_LEN, "%d", static_cast<int>(trunc16(v)));
    return find_label(tkn());
}

} // namespace

/* GOTO -> GOTO target */
void exec_goto() {
    const char* p = jump_target();
    if (p == nullptr) serror(7);
    prog[curr_prog] = p;
}

/* IF -> IF exp THEN ( target | statement ) ; a false exp skips the line */
void exec_if() {
    float cond = 0.0f;
    get_exp(&cond);
    if (cond == 0.0f) {
        find_eol();
        return;
    }
    get_token();
    if (tok[curr_prog] != THEN) serror(8);
    get_token();
    putback(); // the target or statement is read again
    if (token_type[curr_prog] == NUMBER) exec_goto();
}

namespace {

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
    if (!is_letter(tkn()[0])) serror(4);
    char key[5] = {};
    variable* v = find_var(tkn(), key);
    return v != nullptr ? v : create_var(key);
}

} // namespace

/* FOR -> FOR name = exp TO exp delimiter */
void exec_for() {
    get_token();
    variable* v = loop_variable();
    get_token();
    if (!is_delim('=')) serror(3);
    float start = 0.0f;
    get_exp(&start);
    if (!arena_owned(&v->value)) v->value = start;
    get_token();
    if (tok[curr_prog] != TO) serror(9);
    float target = 0.0f;
    get_exp(&target);
    const char* header_end = prog[curr_prog];
    get_token();
    if (token_type[curr_prog] != DELIMITER) serror(0);
    if (v->value > target) return skip_to_next();
    prog[curr_prog] = header_end;
    if (const char* loc = find_body()) fpush(for_stack{&v->value, target, loc});
}

/* NEXT -> NEXT */
void next() {
    for_stack f = fpop();
    if (!arena_owned(f.var)) add_to(*f.var, 1.0);
    if (*f.var > f.target) return;
    fpush(f);
    prog[curr_prog] = f.loc;
}

void fpush(for_stack i) {
    if (ftos[curr_prog] >= FOR_NEST) serror(10);
    fstack[curr_prog][ftos[curr_prog]++] = i;
}

for_stack fpop() {
    if (ftos[curr_prog] <= 0) serror(11);
    return fstack[curr_prog][--ftos[curr_prog]];
}

/* GOSUB -> GOSUB target */
void gosub() {
    const char* p = jump_target();
    if (p == nullptr) serror(7);
    gpush(prog[curr_prog]);
    prog[curr_prog] = p;
}

/* RETURN -> RETURN */
void greturn() {
    prog[curr_prog] = gpop();
}

void gpush(const char* s) {
    if (gtos[curr_prog] >= SUB_NEST - 1) serror(12);
    gstack[curr_prog][++gtos[curr_prog]] = s;
}

const char* gpop() {
    if (gtos[curr_prog] <= 0) serror(13);
    return gstack[curr_prog][gtos[curr_prog]--];
}

// ---- Assignment and the tronk commands ---------------------------------------

namespace {

// Turning the mortar costs 5 turns, and 0.1 power when it happens.
void aim_rule(float value) {
    robot& r = me();
    r.delay = static_cast<std::int16_t>(r.delay + 5);
    if (r.powr->value < 0.1) return;
    add_to(r.powr->value, -0.1);
    r.aim->value = value;
}

// Sends a shell of range `value` from where the tronk is drawn, along AIM.
void fire(float value) {
    robot& r = me();
    r.shot->value = value;
    r.mx = r.omx = r.oldx;
    r.my = r.omy = r.oldy;
    r.ma = r.aim->value;
    r.mr = value;
    r.sinma = static_cast<float>(std::sin(r.ma * DEGRAD));
    r.cosma = static_cast<float>(std::cos(r.ma * DEGRAD));
    pc::setwritemode(pc::XOR_PUT);
    draw_shell_mark(r.mx, r.my);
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

bool named(const variable* v, const char* n) {
    return std::strcmp(v->name, n) == 0;
}

} // namespace

/* assignment -> name = exp */
void assignment() {
    get_token();
    char key[5] = {};
    variable* v = find_var(tkn(), key);
    if (v == nullptr) v = create_var(key);
    get_token();
    if (!is_delim('=')) serror(3);
    float value = 0.0f;
    get_exp(&value);
    if (named(v, "XPOS") || named(v, "YPOS") || named(v, "DMGE") || named(v, "POWR")) return;
    if (named(v, "AIM"))
        aim_rule(value);
    else if (named(v, "SHOT"))
        shot_rule(value);
    else
        v->value = value;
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

// ---- Console statements ---------------------------------------------------------

/* PRINT -> PRINT [ item { (, | ;) item } [, | ;] ] ; item -> quote | exp */
void print() {
    char last_delim = '\0';
    for (get_token(); !ends_statement(); get_token()) {
        if (token_type[curr_prog] == QUOTE) {
            pc::printf("%s", tkn());
            get_token();
        } else {
            putback();
            float v = 0.0f;
            get_exp(&v);
            get_token();
            pc::printf("%g", static_cast<double>(v));
        }
        last_delim = is_delim(',') || is_delim(';') ? tkn()[0] : '\0';
        if (last_delim == ',') pc::printf("\t");
        if (last_delim == '\0') break;
    }
    if (!ends_statement()) serror(0);
    if (last_delim == '\0') pc::printf("\n");
}

/* INPUT -> INPUT [ quote , ] name */
void input() {
    get_token();
    if (token_type[curr_prog] == QUOTE) {
        pc::printf("%s", tkn());
        get_token();
        if (!is_delim(',')) serror(1);
        get_token();
    } else {
        pc::printf("? ");
    }
    char key[5] = {};
    variable* v = find_var(tkn(), key);
    if (v == nullptr) v = create_var(key);
    float typed = 0.0f;
    if (pc::scanf("%f", &typed) == 1 && !arena_owned(&v->value)) v->value = typed;
}

/* LOCATE -> LOCATE exp , exp */
int locate() {
    float row = 0.0f, col = 0.0f;
    get_exp(&row);
    get_token();
    if (!is_delim(',')) serror(0);
    get_exp(&col);
    pc::gotoxy(trunc16(col), trunc16(row));
    return 0;
}

// ---- The battle loop --------------------------------------------------------------

namespace {

enum class ending { none, time_out, normal, aborted };

// Runs the handler of a statement keyword; false when the token begins none.
bool dispatch(std::int8_t t) {
    switch (t) {
    case PRINT: print(); return true;
    case INPUT: input(); return true;
    case IF: exec_if(); return true;
    case FOR: exec_for(); return true;
    case NEXT: next(); return true;
    case GOTO: exec_goto(); return true;
    case GOSUB: gosub(); return true;
    case RETURN: greturn(); return true;
    case CLS: pc::clrscr(); return true;
    case LOCATE: locate(); return true;
    case REPAIR: repair(); return true;
    case END:
    case FINISHED: putback(); return true; // the program stays where it is
    default: return false;
    }
}

// Fetches and executes one statement of slot curr_prog; comments, line ends,
// separators and labels on the way cost nothing.
void statement() {
    for (;;) {
        token_type[curr_prog] = static_cast<std::int8_t>(get_token());
        if (token_type[curr_prog] == VARIABLE) {
            putback();
            return assignment();
        }
        if (tok[curr_prog] == REM) {
            find_eol();
            continue;
        }
        if (dispatch(tok[curr_prog])) return;
        if (token_type[curr_prog] != DELIMITER && token_type[curr_prog] != NUMBER) serror(0);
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
    try {
        statement();
    } catch (const recovery&) {
        running[curr_prog] = 0;
    }
}

bool time_is_up() {
    if (game_clock) return systime > static_cast<double>(duration);
    return static_cast<std::int64_t>(pc::time()) - strt_time > duration;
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
    if (c != 0) return c;
    int s = pc::getch();
    return s < 0 ? -1 : 256 + s;
}

// Halts the battle until a key; F10 while halted aborts.
bool halt() {
    return read_key() == 256 + pc::KEY_F10;
}

// Reads one waiting key; true when it aborts the battle.
bool keyboard() {
    if (pc::kbhit() == 0) return false;
    int k = read_key();
    if (k < 0) return false;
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
    default: return false;
    }
}

// The end of every turn: count, arena update, keyboard, end test.
ending end_of_turn() {
    progs_running = 0;
    for (int s = 0; s < no_of_progs; ++s)
        progs_running = static_cast<std::int8_t>(progs_running + (running[s] == 1));
    if (no_of_progs > 0) draw_robots();
    if (keyboard()) return ending::aborted;
    return progs_running <= end_number ? ending::normal : ending::none;
}

// One turn of the next slot; the ending it reached, if any.
ending turn() {
    if (++curr_prog >= no_of_progs) {
        curr_prog = 0;
        systime += 0.1f;
        pc::pace_pass();
    }
    if (time_is_up()) return ending::time_out;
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

// Shows how the battle ended, rates it unless aborted, and shows the table;
// returns the run's exit status.
int finish(ending how) {
    bool saved = true;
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
        saved = update_score();
    }
    for (int i = 0; i <= 12; ++i)
        show_score_line(i);
    pause(15);
    bool shot = save_screenshot();
    reset_video();
    if (!saved) return EXIT_SCORES_NOT_SAVED;
    return shot ? EXIT_FOUGHT : EXIT_SCREENSHOT_FAILED;
}

} // namespace

int battle() {
    curr_prog = -1;
    strt_time = pc::time();
    // Closing the window aborts a running battle; once the battle has ended it
    // only cuts the waits short, so a finished battle is still counted.
    pc::set_close_means_abort(true);
    ending how = ending::none;
    while (how == ending::none)
        how = turn();
    int status = finish(how);
    pc::set_close_means_abort(false);
    return status;
}

bool battle_turns(long turns) {
    for (long i = 0; i < turns; ++i)
        if (turn() != ending::none) return true;
    return false;
}

// ---- Start-up -------------------------------------------------------------------------

namespace {

struct options {
    pc::Config cfg;      // backend settings
    bool seeded = false; // --seed given
    unsigned seed = 0;   // its value
    bool help = false, version = false;
    int first_file = 0; // index of the first program argument
};

const char* const usage = "Usage: run [options] <filename> <filename> [<filename> ...]\n"
                          "Try 'run --help' for the options.\n";

// Says why the command line is refused, then ends the run with code 1.
[[noreturn]] void refuse(const std::string& why, const pc::Config& cfg) {
    pc::Config quiet = cfg;
    quiet.headless = true;
    pc::start(quiet);
    pc::printf("run: %s\n%s", why.c_str(), usage);
    pc::exit(1);
}

// Decimal digits only, at most `max`; false for anything else.
bool parse_count(const char* s, unsigned long max, unsigned long* out) {
    if (*s == '\0') return false;
    unsigned long v = 0;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') return false;
        v = v * 10 + static_cast<unsigned long>(*s - '0');
        if (v > max) return false;
    }
    *out = v;
    return true;
}

bool parse_adapter(const std::string& s, pc::Adapter* a) {
    if (s == "vga")
        *a = pc::Adapter::vga;
    else if (s == "ega")
        *a = pc::Adapter::ega;
    else if (s == "cga")
        *a = pc::Adapter::cga;
    else if (s == "herc")
        *a = pc::Adapter::herc;
    else
        return false;
    return true;
}

// Applies an option that takes a value.
void value_option(const std::string& name, const std::string& val, options& o) {
    unsigned long n = 0;
    if (name == "--seed" && parse_count(val.c_str(), UINT_MAX, &n)) {
        o.seeded = true;
        o.seed = static_cast<unsigned>(n);
    } else if (name == "--speed" && parse_count(val.c_str(), MAX_SPEED, &n)) {
        o.cfg.speed = static_cast<int>(n);
    } else if (name == "--screenshot" && !val.empty()) {
        screenshot_path = val;
    } else if (name != "--adapter" || !parse_adapter(val, &o.cfg.adapter)) {
        refuse("bad value '" + val + "' for option " + name, o.cfg);
    }
}

bool takes_value(const std::string& name) {
    return name == "--seed" || name == "--speed" || name == "--screenshot" || name == "--adapter";
}

// Applies an option without a value; false when it is none.
bool flag_option(const std::string& a, options& o) {
    if (a == "--headless")
        o.cfg.headless = true;
    else if (a == "--game-clock")
        game_clock = true;
    else if (a == "--help")
        o.help = true;
    else if (a == "--version")
        o.version = true;
    else
        return false;
    return true;
}

// Applies the option at argv[i]; returns the index of the argument after it.
int one_option(int argc, char** argv, int i, options& o) {
    std::string a = argv[i];
    std::string val;
    bool has_val = false;
    if (std::size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
        val = a.substr(eq + 1);
        a = a.substr(0, eq);
        has_val = true;
    }
    if (takes_value(a)) {
        if (!has_val && i + 1 >= argc) refuse("option " + a + " needs a value", o.cfg);
        value_option(a, has_val ? val : argv[++i], o);
    } else if (has_val || !flag_option(a, o)) {
        refuse("unknown option " + std::string(argv[i]), o.cfg);
    }
    return i + 1;
}

options parse_options(int argc, char** argv) {
    options o;
    int i = 1;
    bool ended = false; // "--" seen
    while (i < argc && argv[i][0] == '-' && !ended) {
        ended = std::strcmp(argv[i], "--") == 0;
        i = ended ? i + 1 : one_option(argc, argv, i, o);
    }
    o.first_file = i;
    for (int j = i; j < argc && !ended; ++j)
        if (argv[j][0] == '-')
            refuse("option " + std::string(argv[j]) +
                       " must stand before the files (-- ends the options)",
                   o.cfg);
    return o;
}

void show_help() {
    pc::printf("Usage: run [options] <filename> <filename> [<filename> ...]\n"
               "Fights a battle of 2 to 10 tronk programs.\n\n"
               "Options (before the files; -- ends them):\n"
               "  --headless            no window, keys from standard input; pauses do not wait\n"
               "  --seed N              seed the random numbers with N instead of the clock\n"
               "  --speed N             at most N passes per second (window default 10;\n"
               "                        0 = as fast as possible, the headless default)\n"
               "  --game-clock          the time limit counts the game clock (TIME), not seconds\n"
               "  --screenshot FILE     save the final screen as a PNG\n"
               "  --adapter vga|ega|cga|herc   emulated display (default vga)\n"
               "  --help, --version\n\n"
               "Keys during the battle: F5 halt (any key goes on), F7 sound on/off,\n"
               "  F8 slower, F9 faster, F10 abort; other keys reach the programs (KBHIT).\n\n"
               "Settings (environment):\n"
               "  TKNOSOUND   no sound effects\n"
               "  TKNOPAUSE   pauses return at once\n"
               "  TKTIME      time limit in seconds (default 300)\n"
               "  TKNUMBER    the battle ends when this many programs run (default 1)\n\n"
               "Scores are kept in the file \"tkscore\" in the current folder.\n"
               "The tronk language is described in docs/language.md.\n");
}

// A setting read as a decimal integer: blanks, a sign, digits; none gives 0.
// Values beyond 32 bits stay at the nearest 32-bit limit.
std::int32_t setting_value(const char* s) {
    while (*s == ' ' || *s == '\t')
        ++s;
    bool neg = *s == '-';
    if (*s == '-' || *s == '+') ++s;
    std::int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s)
        v = std::min<std::int64_t>(v * 10 + (*s - '0'), std::int64_t{INT32_MAX} + 1);
    v = neg ? -v : v;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

void read_settings() {
    if (pc::getenv("TKNOSOUND") != nullptr) soundstatus = 0;
    if (pc::getenv("TKNOPAUSE") != nullptr) pausestatus = 0;
    if (const char* t = pc::getenv("TKTIME")) duration = setting_value(t);
    if (const char* n = pc::getenv("TKNUMBER"))
        end_number = static_cast<std::int16_t>(std::clamp(setting_value(n), -32768, 32767));
}

// The copyright notice and the introduction, which stays up to 30 seconds.
void introduction() {
    if (!title_intact()) {
        pc::printf("The introduction text has been altered; run stops.\n");
        pc::exit(1);
    }
    pc::printf("TRONK battle " TK_VERSION "  Copyright (C) the tronk developers\n");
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
    pc::exit(1);
}

void limit_programs() {
    if (no_of_progs <= MAX_PROGS) return;
    pc::printf("WARNING!  This program can only handle %d programs\n", MAX_PROGS);
    pc::printf("          Remaining %d programs will not be loaded.\n", no_of_progs - MAX_PROGS);
    no_of_progs = MAX_PROGS;
}

} // namespace

int run_game(int argc, char** argv) {
    options o = parse_options(argc, argv);
    if (o.help || o.version) {
        o.cfg.headless = true;
        pc::start(o.cfg);
        if (o.help)
            show_help();
        else
            pc::printf("tronk " TK_VERSION "\n");
        return 0;
    }
    pc::start(o.cfg);
    int files = argc - o.first_file;
    no_of_progs = static_cast<std::int16_t>(std::min(files, 32767));
    if (o.cfg.headless || pc::getenv("TKNOPAUSE") != nullptr)
        pausestatus = 0; // the introduction does not wait either
    introduction();
    pc::srand(o.seeded ? o.seed : (static_cast<unsigned>(pc::time()) & 0xFFFFu));
    running.fill(0);
    read_settings();
    test_arguments(files);
    limit_programs();
    for (auto& t : label_table)
        t.fill(label{});
    read_scores();
    for (int s = 0; s < no_of_progs; ++s)
        load_slot(s, argv[o.first_file + s]);
    init_robots();
    return battle();
}

} // namespace tk
