// The battle by steps and the statement half of the interpreter: the start-up
// and the battle loop as steps that stop where a driver must wait, program
// loading, the keys and endings of a battle, labels and control flow,
// assignment, the console statements and the tronk commands.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pc.h"
#include "tronk.h"

#ifndef TK_VERSION
#define TK_VERSION "0"
#endif

namespace tk {

std::array<slot_record, MAX_PROGS> slots{};
std::array<std::array<label, LABELS>, MAX_PROGS> label_table{};
std::array<scan_note, MAX_PROGS> last_scan{};

std::int16_t curr_prog = 0;
std::int16_t no_of_progs = 0;
std::int8_t progs_running = 0;
std::uint32_t running_stops = 0;
std::int8_t soundstatus = 1;
std::int8_t pausestatus = 1;
std::int8_t lastkey = 0;
std::int16_t end_number = DEFAULT_END_NUMBER;
std::int32_t duration = DEFAULT_DURATION;
float systime = 0.0f;
std::int32_t strt_time = 0;
bool game_clock = false;
const char* const game_version = TK_VERSION;
std::array<recovery, MAX_PROGS> stop_report{};
const char* statement_at = nullptr;

namespace {

std::array<std::vector<char>, MAX_PROGS> textbuf;      // program text of each slot, zero-padded
std::array<std::deque<variable>, MAX_PROGS> var_store; // the records of each slot's variable list

// What the battle loop keeps from one turn to the next, besides its machine.
struct loop_state {
    std::string screenshot_path;    // final screen goes here when set
    bool start_halted = false;      // --halted
    std::int64_t frozen_passes = 0; // passes since adding 0.1 stopped moving the game clock
    long wraps = 0;                 // passes completed before the current one
    int step_turns = 0;             // turns left of a single step (F6); 0: none
};
loop_state loop;

constexpr std::uint16_t MAX_FILE = 65525; // longest program file whose size fits 16 bits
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
    // The screen shows why, and standard error says it once, in the refusal.
    if (fd < 0) {
        const std::string why = std::strerror(errno);
        pc::printf("%s: %s\n", a, why.c_str());
        refuse_start(std::string("cannot open ") + a + ": " + why);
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

// The buffer size of a program text of `len` bytes, refused when the text
// and its padding would not fit 16 bits: the one check of every size.
std::uint16_t checked_size(const char* a, std::size_t len) {
    if (const std::string why = program_too_long(a, len); !why.empty()) {
        pc::printf("P%s\n", why.c_str() + 1);
        refuse_start(why);
    }
    return static_cast<std::uint16_t>(len + TEXT_PAD);
}

// The file's length, refused when its text and padding would not fit 16 bits.
std::uint16_t program_size(int fd, const char* a) {
    long len = pc::filelength(fd);
    if (len < 0) cannot_read(a);
    if (len == 0 && has_unsized_text(fd)) cannot_read(a, "not a regular file");
    return checked_size(a, static_cast<std::size_t>(len));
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

// Thrown at start-up by a program whose labels gave an error: the run is
// refused for `why` once the error report has its key.
struct reported_refusal {
    std::string why;
};

// Collects the labels of program file a; a faulty program must not fight, so
// an error ends the run.
void labels_or_refuse(const char* a) {
    try {
        scan_labels();
    } catch (const recovery& r) {
        throw reported_refusal{std::string(a) + ": " + e[static_cast<int>(r.error)] + " in line " +
                               std::to_string(r.line)};
    }
}

// What follows the reading of a program's text: checksum, score, labels.
void settle_slot(int s, const char* a) {
    robot& r = robotdata[s];
    r.chksum = calc_chksum(textbuf[s].data(), r.size);
    get_score(static_cast<std::int16_t>(s));
    labels_or_refuse(a);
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
    r.size = size;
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
    const std::uint16_t size = checked_size(p.file.c_str(), p.text.size());
    robot& r = robotdata[s];
    r.size = size;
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

// Whether `value` is the current tronk's own variable v, once bound.
bool is_own(const robot& r, own_variable v, const float* value) {
    return r.bound && &r.own[v].value == value;
}

} // namespace

// Every store of a statement into a variable, by assignment, FOR, NEXT or
// INPUT: the arena's variables keep their value, AIM and SHOT are tronk
// commands with their costs, any other variable takes the value.
void store(float* target, float value) {
    robot& r = me();
    if (arena_owned(target)) return;
    if (is_own(r, AIM_VAR, target))
        aim_rule(value);
    else if (is_own(r, SHOT_VAR, target))
        shot_rule(value);
    else
        *target = value;
    r.resting = false; // XVEL or YVEL may have changed
}

namespace {

// ---- The battle loop --------------------------------------------------------

enum class ending { none, time_out, normal, aborted };

// Thrown by an INPUT whose line is not typed yet: its turn stops, to go on
// where the statement stood once the line has come.
struct line_wait {};

void line_of_input();

// A turn's statement is not counted or run: its slot stopped or waits.
[[gnu::always_inline]] inline bool turn_skipped() {
    if (running[curr_prog] != 1) return true;
    std::int16_t& d = delay[curr_prog];
    if (d == 0) return false;
    d = static_cast<std::int16_t>(d - 1);
    return true;
}

// An error stopped slot curr_prog's program in its turn.
void turn_failed(const recovery& why) {
    stop_running(curr_prog);
    note_error(why);
    stop_report[curr_prog] = why;
}

// The turn's INPUT waits for its line: meanwhile the slot is seen at the
// start of its turn, and the statement is counted once, when it goes on.
void turn_waits(const char* turn_at) {
    prog[curr_prog] = turn_at;
    --tallies[curr_prog].statements;
}

// The statement part of a turn, traced when `traced`: the next statement,
// or when `resumed` the INPUT that waits for its line. An error stops only
// this slot's program, and then the answer is true.
bool take_turn(bool traced, bool resumed = false) {
    if (turn_skipped()) return false;
    const char* turn_at = prog[curr_prog];
    ++tallies[curr_prog].statements;
    try {
        if (resumed)
            traced ? watch::traced_statement(line_of_input) : line_of_input();
        else if (traced)
            watch::traced_statement(statement);
        else
            run_statement();
    } catch (const recovery& why) {
        turn_failed(why);
        return true;
    } catch (const line_wait&) {
        turn_waits(turn_at);
    }
    return false;
}

// The game clock goes up by 0.1 a pass. At 2097152 the float no longer rises,
// so from there on the passes are counted whole: a long time limit still ends.
void tick_clock() {
    const float before = systime;
    systime += 0.1f;
    if (systime == before) ++loop.frozen_passes;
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
    if (clock_seen.known && clock_seen.time == systime && clock_seen.frozen == loop.frozen_passes &&
        clock_seen.limit == duration)
        return clock_seen.up;
    // Until the clock freezes there are no whole passes to add, and adding
    // nothing leaves the time as it is.
    const double frozen =
        loop.frozen_passes == 0 ? 0.0 : static_cast<double>(loop.frozen_passes) / 10.0;
    const bool up = static_cast<double>(systime) + frozen > static_cast<double>(duration);
    clock_seen = {true, systime, loop.frozen_passes, duration, up};
    return up;
}

bool time_is_up() {
    if (game_clock) return game_time_is_up();
    if (replays::replaying) return replays::time_out_reached();
    return static_cast<std::int64_t>(pc::time()) - strt_time > duration;
}

// The running flags as last counted: a turn seldom stops a program, so they
// are counted again only when one of them has changed.
std::array<std::int8_t, MAX_PROGS> counted_flags{};
std::int16_t counted_progs = -1;
std::int8_t counted_running = 0;

std::int8_t count_running() {
    bool same = counted_progs == no_of_progs;
    for (int s = 0; same && s < no_of_progs; ++s)
        same = counted_flags[s] == running[s];
    if (same) return counted_running;
    std::int8_t n = 0;
    for (int s = 0; s < no_of_progs; ++s) {
        counted_flags[s] = running[s];
        n = static_cast<std::int8_t>(n + (running[s] == 1));
    }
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
    replays::note_key(c);
    return c;
}

// ---- The battle by steps ------------------------------------------------------
// The battle runs by the steps its driver asks for (advance), and nothing in
// it waits: where it needs what it does not have (the pace of a new pass, a
// key, the time of a pause) it says so and stands where it was until the
// driver calls again.

enum class phase : std::uint8_t {
    turn_begins,   // the next slot's turn; a new pass is paced first
    paced,         // the turn proper: the time limit, the journal, the statement
    reported,      // an error report waits for its key
    turn_ends,     // the arena's part of the turn and the keyboard
    line_typed,    // an INPUT waits for its line, then takes its turn again
    halted,        // a halt waits for a key, then goes on at `after_halt`
    ending_tested, // the end test of a turn whose keyboard halted
    finishing,     // the ending's texts and pauses, step by step
    done,          // over: `status` is the run's
};

// An INPUT whose line is being typed: its prompt is shown and its name read,
// and once the line has come it goes on from here.
struct awaited_line {
    const char* behind_name = nullptr; // its read position; none: no line is awaited
    const char* statement = nullptr;   // where it begins
    variable* var = nullptr;           // its variable, none until the line makes it
    std::array<char, 5> key{};         // the variable's key
};

struct battle_machine {
    phase at = phase::turn_begins;
    phase after_halt = phase::turn_begins;
    bool halt_asked = false; // a key of this turn halts the battle at its end
    long halt_at = 0;        // --halted with --from: the pass that halts, shown
    ending how = ending::none;
    int finish_step = 0;  // the ending's next step
    bool pausing = false; // the step before waits for a key or the pause's time
    awaited_line line;    // the INPUT whose line is being typed, if one is
    bool scores_saved = true;
    int status = EXIT_FOUGHT;
    bool plain_ground = false;     // the plain loop's ground is found to stand
    const char* turn_at = nullptr; // where the plain loop's turn began
};
battle_machine machine;

constexpr int NO_KEY_YET = -2;

// The key that a wait reads: the next one, -1 once input has ended, or
// NO_KEY_YET while one can still come.
int key_of_wait() {
    if (pc::kbhit()) return read_key();
    return pc::keys_can_come() ? NO_KEY_YET : -1;
}

// Halts the battle once the keyboard's part of this turn is over.
bool halt() {
    watch::shown = watch::shown_state::halted;
    machine.halt_asked = true;
    return false;
}

// Reads one waiting key; true when it aborts the battle.
bool keyboard() {
    if (replays::turn_end()) return true;
    // Keys typed during a single step wait for the halt at its end, so that
    // F6 pressed again and again steps pass after pass.
    if (loop.step_turns > 0) return --loop.step_turns == 0 && halt();
    // So do keys typed during a statement step (F12).
    if (watch::breaking() && watch::stepping_statement())
        return watch::statement_stepped() && halt();
    if (pc::kbhit() == 0) return false;
    int k = read_key();
    if (k < 0 || replays::drops(k)) return false;
    return key_effect(k);
}

ending end_test() {
    return progs_running <= end_number ? ending::normal : ending::none;
}

// The end of every turn: count, arena update, keyboard, end test (after the
// halt, when the keyboard asked for one).
ending end_of_turn() {
    progs_running = count_running();
    if (no_of_progs > 0) draw_robots();
    if (watch::tracing()) watch::trace_destructions();
    if (keyboard()) return ending::aborted;
    return machine.halt_asked ? ending::none : end_test();
}

std::optional<stop> end_with(ending how) {
    machine.how = how;
    machine.at = phase::finishing;
    machine.finish_step = 0;
    return std::nullopt;
}

std::optional<stop> begin_halt(phase then) {
    watch::shown = watch::shown_state::halted;
    machine.halt_asked = false;
    machine.at = phase::halted;
    machine.after_halt = then;
    return std::nullopt;
}

// The next slot's turn; a new pass first stops at the pacing point.
std::optional<stop> begin_turn() {
    machine.at = phase::paced;
    if (++curr_prog < no_of_progs) return std::nullopt;
    curr_prog = 0;
    ++loop.wraps;
    tick_clock();
    return stop{need::pace};
}

// Whether an INPUT waits for its line.
bool line_awaited() {
    return machine.line.behind_name != nullptr;
}

// A turn's statement; an INPUT whose line is not there yet stops the battle,
// and when called again it goes on from behind its name.
std::optional<stop> statement_of_turn() {
    machine.at = phase::turn_ends;
    if (no_of_progs > 0) take_turn(watch::tracing(), line_awaited());
    if (line_awaited()) {
        machine.at = phase::line_typed;
        return stop{need::line};
    }
    if (report_waiting()) {
        machine.at = phase::reported;
        watch::shown = watch::shown_state::waiting;
    }
    return std::nullopt;
}

std::optional<stop> play_turn() {
    if (watch::breaking() && watch::breaks_here()) {
        loop.step_turns = 0; // a breakpoint ends a step on its way
        watch::shown = watch::shown_state::halted;
        machine.at = phase::halted;
        machine.after_halt = phase::paced; // the same turn, its statement then run
        return std::nullopt;
    }
    if (time_is_up()) return end_with(ending::time_out);
    if (machine.halt_at > 0 && pass_number() >= machine.halt_at) {
        machine.halt_at = 0;
        replays::end_preroll();
        return begin_halt(phase::paced);
    }
    replays::turn_begins();
    return statement_of_turn();
}

std::optional<stop> answer_error() {
    if (!answer_report()) return stop{need::key};
    watch::shown = watch::shown_state::running;
    machine.at = phase::turn_ends;
    return std::nullopt;
}

std::optional<stop> end_turn() {
    if (const ending how = end_of_turn(); how != ending::none) return end_with(how);
    if (machine.halt_asked) return begin_halt(phase::ending_tested);
    machine.at = phase::turn_begins;
    if (seeking::asked()) return stop{need::seek};
    return std::nullopt;
}

// A halt takes a key: F6 runs one pass and halts again, F2 to F4 change only
// what the window shows, F10 aborts, any other key goes on.
std::optional<stop> end_halt() {
    const int k = key_of_wait();
    if (k == NO_KEY_YET || watch::view_key(k)) return stop{need::key};
    if (seeking::key(k)) return stop{need::seek};
    seeking::went_on();
    watch::shown = watch::shown_state::running;
    if (k == 256 + pc::KEY_F6) loop.step_turns = std::max<int>(1, no_of_progs);
    if (k == 256 + pc::KEY_F12) watch::step_statement();
    if (k == 256 + pc::KEY_F10) return end_with(ending::aborted);
    machine.at = machine.after_halt;
    return std::nullopt;
}

std::optional<stop> test_ending() {
    if (const ending how = end_test(); how != ending::none) return end_with(how);
    machine.at = phase::turn_begins;
    return std::nullopt;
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
    if (loop.screenshot_path.empty() || pc::save_png(loop.screenshot_path.c_str(), &why))
        return true;
    std::fprintf(stderr, "run: cannot save the screenshot %s: %s\n", loop.screenshot_path.c_str(),
                 why.c_str());
    return false;
}

battle_end end_of(ending how) {
    if (how == ending::aborted) return battle_end::aborted;
    return how == ending::time_out ? battle_end::time_out : battle_end::destruction;
}

// ---- The ending, step by step; each step gives the seconds of its pause.

// How the battle ended and, unless it was aborted, the wait to go on.
int announce_ending(ending how) {
    replays::end_preroll();
    watch::shown = how == ending::aborted ? watch::shown_state::aborted : watch::shown_state::ended;
    pc::gotoxy(4, 6);
    if (how == ending::time_out)
        pc::printf("Time exceeded %d seconds.  ", static_cast<int>(duration));
    else if (how == ending::normal)
        pc::printf("End of battle. ");
    else
        pc::printf("Battle aborted. ");
    if (how == ending::aborted) return 0;
    pc::printf("Press a key to continue.");
    return 3;
}

// The battle rated, unless it was aborted, and the score table shown.
int show_scores(ending how) {
    if (how != ending::aborted) {
        pc::gotoxy(4, 6);
        pc::printf("******* Please wait, updating scores *******");
        // A replay is no new battle; a tournament's parent counts its workers' battles.
        machine.scores_saved = replays::replaying || scores_elsewhere || update_score();
    }
    for (int i = 0; i <= 12; ++i)
        show_score_line(i);
    return 15;
}

// The screenshot, the text screen back, and the battle's summary on the
// console, where the window shows it for a while.
int show_battle_summary(ending how) {
    const bool shot = save_screenshot();
    reset_video();
    last_battle = summarise(end_of(how));
    if (!machine.scores_saved)
        machine.status = EXIT_SCORES_NOT_SAVED;
    else
        machine.status = shot ? EXIT_FOUGHT : EXIT_SCREENSHOT_FAILED;
    if (how == ending::aborted) return 0;
    print_summary(last_battle);
    return pc::is_headless() ? 0 : 15;
}

// A pause takes one waiting key, the scan code of an extended key with it:
// the key as read_key gives it, -1 when none waits.
int take_pause_key() {
    if (!pc::kbhit()) return -1;
    const int k = pc::getch();
    return k == 0 ? 256 + pc::getch() : k;
}

// A pause: none when pauses are off or a key waits already. `pausing` says
// that the next step takes the key that may end it.
std::optional<stop> pause_for(int seconds, bool& pausing) {
    if (seconds <= 0 || pausestatus == 0 || take_pause_key() >= 0) return std::nullopt;
    pausing = true;
    return stop{need::key_for, seconds * 1000};
}

std::optional<stop> finish() {
    // The key that ends a pause of a replay's ending may seek back into its battle.
    if (std::exchange(machine.pausing, false) && seeking::key(take_pause_key()))
        return stop{need::seek};
    switch (machine.finish_step++) {
    case 0: return pause_for(announce_ending(machine.how), machine.pausing);
    case 1: return pause_for(show_scores(machine.how), machine.pausing);
    case 2: return pause_for(show_battle_summary(machine.how), machine.pausing);
    default: break;
    }
    // Closing the window aborted the battle; from here on it only cuts the
    // waits short, so a finished battle is still counted.
    pc::set_close_means_abort(false);
    machine.at = phase::done;
    return std::nullopt;
}

std::optional<stop> step() {
    switch (machine.at) {
    case phase::turn_begins: return begin_turn();
    case phase::paced: return play_turn();
    case phase::reported: return answer_error();
    case phase::turn_ends: return end_turn();
    case phase::line_typed: return statement_of_turn();
    case phase::halted: return end_halt();
    case phase::ending_tested: return test_ending();
    case phase::finishing: return finish();
    case phase::done: break;
    }
    return stop{need::end, 0, machine.status};
}

// ---- The plain battle ----
// Where nothing watches, a pass runs its turns in one go: the steps of
// play_turn and end_turn without the parts that cannot act. The shortcuts go
// with the kept statements (TK_NO_CACHE turns both off).

// What the plain loop needs that, once so, stays so until the battle ends:
// its settings (the shortcuts, no window, the game clock, no record or
// replay), no trace, and no breakpoint and no key, as only keys would bring
// them once no key can come.
bool plain_ground() {
    return caches_on() && pc::is_headless() && game_clock && !replays::recording &&
           !replays::replaying && no_of_progs > 0 && !watch::tracing() && !watch::breaking() &&
           !pc::keys_can_come();
}

// That ground, and no halt or step: so no turn's keyboard finds a key, and
// the time limit's verdict moves only with the clock, once a pass.
bool plain_battle() {
    if (!machine.plain_ground) machine.plain_ground = plain_ground();
    return machine.plain_ground && loop.step_turns == 0 &&
           watch::shown == watch::shown_state::running;
}

// A replay fought unseen, where none of the viewer's keys reach it, runs a
// pass in one go too while its journal does nothing in it: then only the
// battle itself acts in the pass, as in the plain battle.
bool plain_unseen_pass() {
    return caches_on() && replays::replaying && !replays::recording && pc::keys_held() &&
           !pc::drawings_shown() && no_of_progs > 0 && !watch::tracing() && !watch::breaking() &&
           machine.halt_at == 0 && loop.step_turns == 0 &&
           watch::shown == watch::shown_state::running && replays::quiet_pass();
}

// The time limit's verdict at a pass's start: while the clock still rises
// there are no whole passes to add, and the verdict is the clock's alone.
bool plain_time_is_up() {
    if (loop.frozen_passes == 0)
        return static_cast<double>(systime) > static_cast<double>(duration);
    return game_time_is_up();
}

// draw_robots, with a tronk that stands still and has no shell in flight
// updated in line: in a plain battle most turns end so.
[[gnu::always_inline]] inline void plain_update() {
    robot& t = robotdata[curr_prog];
    if (running[curr_prog] && !(std::as_const(t).shot() > 0) && still_resting(t))
        pc::nosound();
    else
        draw_robots();
}

// The turns up to the end of the pass, as the steps take them, from the
// start of a turn (`next` false: `paced`; with `ran` that turn's statement is
// over) or the end of one (`turn_begins`); when `unpaced` (the driver's pacing
// point waits for nothing) on through the passes that follow, to the first
// stop that is not a pace. Within them only the battle itself stops
// programs, so the running flags are counted again only after it has stopped
// one. An error or an INPUT that waits for its line leaves by its exception,
// which plain_passes catches: the turns run with no handler of their own.
[[gnu::noinline]] std::optional<stop> plain_turns(bool unpaced, bool next, bool ran) {
    // A replay's wall-clock limit falls on a turn the journal marks, in none
    // of the passes of a replay run in one go, which are paced.
    bool up = game_clock ? plain_time_is_up() : time_is_up();
    std::uint32_t counted = running_stops - 1; // counted once at first: a driver may have set them
    for (;; next = true, ran = false) {
        if (next && ++curr_prog >= no_of_progs) {
            curr_prog = 0;
            ++loop.wraps;
            tick_clock();
            machine.at = phase::paced;
            if (!unpaced) return stop{need::pace};
            up = plain_time_is_up();
        }
        if (up) return end_with(ending::time_out);
        if (!ran && !turn_skipped()) {
            machine.turn_at = prog[curr_prog];
            ++tallies[curr_prog].statements;
            run_statement(); // nothing is traced here
        }
        if (counted != running_stops) {
            progs_running = count_running();
            counted = running_stops;
        }
        plain_update();
        if (progs_running <= end_number) return end_with(ending::normal);
    }
}

std::optional<stop> plain_passes(bool unpaced) {
    bool next = machine.at == phase::turn_begins, ran = false;
    for (;;) {
        bool failed = false;
        try {
            return plain_turns(unpaced, next, ran);
        } catch (const recovery& why) {
            turn_failed(why);
            failed = true;
        } catch (const line_wait&) {
            turn_waits(machine.turn_at);
        }
        if (line_awaited()) {
            machine.at = phase::line_typed;
            return stop{need::line};
        }
        if (failed && report_waiting()) {
            machine.at = phase::reported;
            return std::nullopt;
        }
        next = false; // the failed turn goes on to its end
        ran = true;
    }
}

// Whether the battle has just reached its ending, which is not told yet.
bool ending_begins() {
    return machine.at == phase::finishing && machine.finish_step == 0;
}

// Whether the step from `was` ended a turn, or reached an ending.
bool turn_over(phase was) {
    if (machine.at == phase::finishing) return ending_begins();
    return machine.at == phase::turn_begins && was != phase::turn_begins;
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

// A page around the game that gives its own introduction sets TKNOINTRO.
bool shows_introduction() {
    return pc::getenv("TKNOINTRO") == nullptr;
}

// The copyright notice and the introduction; true when the introduction is
// shown, which then stays up to 30 seconds.
bool introduction() {
    if (!title_intact()) {
        pc::printf("The introduction text has been altered; run stops.\n");
        refuse_start("the introduction text has been altered");
    }
    pc::printf("TRONK battle %s  Copyright (C) the tronk developers\n", game_version);
    if (!shows_introduction()) return false;
    pc::clrscr();
    unscramble_title();
    pc::cprintf("%s", reinterpret_cast<const char*>(title));
    return true;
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

bool score_table_exists() {
    pc::FileInfo info;
    return pc::file_info(scorename, info) == 0;
}

// What watching a battle asks for, the same in a battle and in its replay.
void take_watch_options(const run_options& o) {
    loop.screenshot_path = o.screenshot;
    loop.start_halted = o.halted;
    watch::set_breaks(o.breaks);
    if (!o.trace.empty() && !open_trace(o.trace, o.trace_tronk))
        refuse_start("cannot write the trace " + o.trace + ": " + std::strerror(errno));
}

// The files of the programs that `b` fights, in slot order.
std::vector<std::string> files_of(const battle_start& b) {
    if (b.texts.empty()) return b.files;
    std::vector<std::string> files;
    for (const program_text& p : b.texts)
        files.push_back(p.file);
    return files;
}

// Loads the programs of `b` into their slots, from their texts or files.
void load_slots(const battle_start& b) {
    for (int s = 0; s < no_of_progs; ++s) {
        const auto i = static_cast<std::size_t>(s);
        if (b.texts.empty())
            load_slot(s, b.files[i].c_str());
        else
            load_slot_text(s, b.texts[i]);
    }
}

// The journal, the clock and what watching asks for, before anything is shown.
void start_watching(const battle_start& b) {
    if (b.replay)
        replays::start_replaying(); // from the journal that open_replay read
    else
        replays::start_journal(b.record);
    game_clock = b.game_clock;
    if (b.watch != nullptr) take_watch_options(*b.watch);
    if (b.detach_keys) pc::detach_stdin();
}

} // namespace

// NAME.EXT of a program argument: base name up to 8, extension up to 4 with its dot.
void form_name(const char* a, char* name) {
    static char dir[pc::MAXDIR];
    char drive[pc::MAXDRIVE], base[pc::MAXFILE], ext[pc::MAXEXT];
    pc::fnsplit(a, drive, dir, base, ext);
    std::snprintf(name, sizeof robotdata[0].name, "%s%s", base, ext);
    for (char* c = name; *c != '\0'; ++c)
        *c = upper(*c);
}

/* ---- Entry points ---------------------------------------------------------- */

battle_start replay_start(const run_options& o) {
    const replays::battle_record& r = replays::recorded;
    return {.texts = r.programs,
            .seed = r.seed,
            .game_clock = r.game_clock,
            .adapter = r.adapter,
            .setting = replays::recorded_setting,
            .pauses = !o.headless,
            .scores_if_kept = true,
            .watch = &o,
            .replay = true,
            .detach_keys = o.headless,
            .from_pass = o.from_pass};
}

std::string program_too_long(const std::string& file, std::size_t bytes) {
    if (bytes <= MAX_FILE) return "";
    return "program " + file + " is too long: " + std::to_string(bytes) + " bytes, at most " +
           std::to_string(MAX_FILE) + " are allowed";
}

void refuse_start(const std::string& why) {
    throw refusal{why};
}

int refused(const refusal& r) {
    // The reason may quote a record or a result file: shown as the transcript shows text.
    std::fprintf(stderr, "run: %s\n", pc::shown_text(r.why).c_str());
    return EXIT_REFUSED;
}

void clear_slot(int s) {
    forget_tokens(s);
    forget_statements(s);
    textbuf[s] = {};
    var_store[s] = {};
    slots[s] = slot_record{};
    label_table[s].fill(label{});
    robotdata[s] = robot{};
    scanbuf[s] = scanbuftype{};
    last_scan[s] = scan_note{};
    stop_report[s] = recovery{};
    watch::clear_slot(s);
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
    strt_time = 0;
    game_clock = false;
    loop = loop_state{};
    watch::reset();
    replays::reset();
    machine = battle_machine{};
    forget_report();
    snapshots::forget();
    seeking::reset();
}

// The variables' records are copied whole, by their place in the slot's
// store: a pointer to one stays good, and records made after the snapshot
// are left out of every list again (a kept token that knew one is dropped).
saved_part save_variables() {
    std::array<std::vector<variable>, MAX_PROGS> kept;
    std::size_t n = 0;
    for (int s = 0; s < MAX_PROGS; ++s) {
        kept[s].assign(var_store[s].begin(), var_store[s].end());
        n += kept[s].size();
    }
    return {[kept] {
                for (int s = 0; s < MAX_PROGS; ++s) {
                    if (var_store[s].size() < kept[s].size()) var_store[s].resize(kept[s].size());
                    std::copy(kept[s].begin(), kept[s].end(), var_store[s].begin());
                }
            },
            n * sizeof(variable)};
}

saved_part save_battle_loop() {
    return joined(
        {save_variables(), copies_of(loop.frozen_passes, loop.wraps, clock_seen, counted_flags,
                                     counted_progs, counted_running, machine)});
}

// New variables read 0 until their first store. The slot's store owns the
// record until the slot is cleared.
variable* create_var(const char* s) {
    variable* v = &var_store[curr_prog].emplace_back();
    link_var(v, s);
    return v;
}

void link_var(variable* v, const char* s) {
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
}

// Reads the file into p, leaving the last TEXT_PAD bytes of the buffer as zeros even
// when the file has grown since its length was taken.
int load_program(char* p, int fd, std::uint16_t size) {
    std::size_t room = size > TEXT_PAD ? static_cast<std::size_t>(size - TEXT_PAD) : 0;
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

// Turning the mortar costs 5 turns, and 0.1 power when it happens.
void aim_rule(float value) {
    robot& r = me();
    delay[curr_prog] = static_cast<std::int16_t>(delay[curr_prog] + 5);
    if (r.powr() < 0.1) return;
    add_to(r.powr(), -0.1);
    r.aim() = value;
}

// Firing costs 3 turns, and 5 power whenever the tronk has it.
void shot_rule(float value) {
    robot& r = me();
    delay[curr_prog] = static_cast<std::int16_t>(delay[curr_prog] + 3);
    if (r.powr() < 5.0) return;
    add_to(r.powr(), -5.0);
    if (r.shot() > 0.0f || value <= 0.0f) return;
    fire(value);
}

bool arena_owned(const float* value) {
    const robot& r = me();
    for (own_variable v : {XPOS_VAR, YPOS_VAR, DMGE_VAR, POWR_VAR})
        if (is_own(r, v, value)) return true;
    return false;
}

void fire(float value) {
    robot& r = me();
    r.shot() = value;
    r.mx = r.omx = r.oldx;
    r.my = r.omy = r.oldy;
    r.ma = r.aim();
    r.mr = value;
    note_fired();
    r.sinma = static_cast<float>(std::sin(r.ma * DEGRAD));
    r.cosma = static_cast<float>(std::cos(r.ma * DEGRAD));
    pc::setwritemode(pc::XOR_PUT);
    shell_mark_of(curr_prog);
}

/* REPAIR -> REPAIR */
int repair() {
    robot& r = me();
    if (r.dmge() > 0.0f) {
        add_to(r.dmge(), -0.2);
        if (r.dmge() < 0.0f) r.dmge() = 0.0f;
        delay[curr_prog] = static_cast<std::int16_t>(delay[curr_prog] + 1);
        display_dmge(curr_prog);
    }
    return 0;
}

/* PRINT -> PRINT [ item { (, | ;) item } [, | ;] ] ; item -> quote | exp */
void print() {
    char last_delim = '\0';
    for (get_token(); !ends_statement(); get_token()) {
        if (token_type[curr_prog] == QUOTE) {
            watch::say(cur_token());
            get_token();
        } else {
            putback();
            float v = 0.0f;
            get_exp(&v);
            get_token();
            watch::say(watch::number_text(v));
        }
        last_delim = token_is(',') || token_is(';') ? cur_token()[0] : '\0';
        if (last_delim == ',') watch::say("\t");
        if (last_delim == '\0') break;
    }
    if (!ends_statement()) serror(err::syntax);
    if (last_delim == '\0') watch::say("\n");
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
    awaited_line& l = machine.line;
    l.var = find_var(cur_token(), l.key.data());
    l.statement = statement_at;
    l.behind_name = prog[curr_prog];
    line_of_input();
}

namespace {

// The INPUT's line read, from behind its name: until the line is typed the
// turn stops (its name is not read again, nor its subscript worked out).
void line_of_input() {
    awaited_line& l = machine.line;
    float typed = 0.0f;
    const int result = replays::read_number(&typed);
    if (result == pc::SCAN_TYPING) throw line_wait{};
    prog[curr_prog] = l.behind_name;
    statement_at = l.statement;
    // Made once the line has come, so a trace sees it made by this statement.
    variable* v = l.var != nullptr ? l.var : create_var(l.key.data());
    l = awaited_line{};
    if (result == 1) store(&v->value, typed);
}

} // namespace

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

void begin_battle() {
    curr_prog = -1;
    strt_time = pc::time();
    // Closing the window aborts a running battle.
    pc::set_close_means_abort(true);
    pc::set_overlay_source(watch::overlay);
    machine = battle_machine{};
    if (!loop.start_halted) return;
    machine.halt_at = replays::shown_from(); // a replay shown from a pass halts there
    if (machine.halt_at == 0) begin_halt(phase::turn_begins);
}

stop advance(until u) {
    for (;;) {
        const phase was = machine.at;
        const bool turn_ahead = was == phase::turn_begins || was == phase::paced;
        const bool plain = turn_ahead && (u == until::unseen ? plain_unseen_pass()
                                                             : u != until::turn && plain_battle());
        if (std::optional<stop> s =
                plain ? plain_passes(u == until::wait && pc::get_speed() <= 0) : step())
            return *s;
        if (u == until::turn && turn_over(was)) return stop{need::more};
        if (u == until::unseen && ending_begins()) return stop{need::more};
    }
}

void halt_here() {
    loop.step_turns = 0;
    machine.halt_at = 0;
    machine.halt_asked = false;
    if (machine.at != phase::halted) machine.after_halt = std::exchange(machine.at, phase::halted);
    watch::shown = watch::shown_state::halted;
}

bool go_on() {
    if (machine.at != phase::halted) return false;
    machine.at = machine.after_halt;
    watch::shown = watch::shown_state::running;
    return true;
}

bool battle_ending() {
    return machine.at >= phase::finishing;
}

bool battle_over() {
    return machine.at == phase::done;
}

void forget_ending() {
    if (battle_ending()) machine = battle_machine{};
}

bool ending_reached() {
    return machine.how != ending::none;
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
    default:
        if (!seeking::key(k)) watch::view_key(k);
        return false;
    }
}

// ---- The start-up by steps ----
// Like the battle, the start-up never waits: its pauses (the introduction,
// the title, the start prompt) and the key that answers a program's error
// report are stops for its driver.

namespace {

enum class start_phase : std::uint8_t {
    begins,     // reset, the run's settings, the introduction
    introduced, // the settings, scores and programs, then the title
    reported,   // a program's error report waits for its key, then the run is refused
    titled,     // the arena, with the start prompt over it
    prompted,   // the prompt taken away
    ready,      // the battle can begin
};

struct start_machine {
    battle_start b;
    start_phase at = start_phase::ready;
    bool pausing = false; // the step before waits for a key or the pause's time
    std::string refusal;  // why the run is refused once the error report has its key
};
start_machine starting;

// A pause of the start-up: none when TKNOINTRO is set, by a page that gives
// its own introduction.
std::optional<stop> start_pause(int seconds) {
    if (!shows_introduction()) return std::nullopt;
    return pause_for(seconds, starting.pausing);
}

auto settings_of(const battle_start& b) {
    return b.setting != nullptr ? b.setting : pc::getenv;
}

std::optional<stop> begin_run() {
    const battle_start& b = starting.b;
    reset_battle();
    start_watching(b);
    no_of_progs = static_cast<std::int16_t>(std::min<std::size_t>(files_of(b).size(), 32767));
    if (!b.pauses || settings_of(b)("TKNOPAUSE") != nullptr)
        pausestatus = 0; // the introduction does not wait either
    if (b.from_pass > 0) replays::begin_preroll(b.from_pass);
    starting.at = start_phase::introduced;
    if (b.introduction && introduction()) return pause_for(30, starting.pausing);
    return std::nullopt;
}

std::optional<stop> load_programs() {
    const battle_start& b = starting.b;
    if (b.seed) pc::srand(*b.seed);
    read_settings(settings_of(b));
    last_setup = {b.adapter,        b.seed.value_or(0), duration,   end_number,
                  soundstatus != 0, game_clock,         files_of(b)};
    // A tournament's battle had its programs counted once, at its start.
    if (b.introduction) test_arguments(no_of_progs);
    limit_programs();
    if (!b.scores_if_kept || score_table_exists()) read_scores();
    try {
        load_slots(b);
    } catch (const reported_refusal& r) {
        starting.refusal = r.why;
        starting.at = start_phase::reported;
        return std::nullopt;
    }
    starting.at = b.arena ? start_phase::titled : start_phase::ready;
    if (b.arena && begin_arena()) return start_pause(15);
    return std::nullopt;
}

std::optional<stop> refuse_when_answered() {
    if (!answer_report()) return stop{need::key};
    refuse_start(starting.refusal);
}

std::optional<stop> arena_shown() {
    show_arena();
    starting.at = start_phase::prompted;
    return start_pause(10);
}

std::optional<stop> start_step() {
    if (std::exchange(starting.pausing, false)) take_pause_key();
    switch (starting.at) {
    case start_phase::begins: return begin_run();
    case start_phase::introduced: return load_programs();
    case start_phase::reported: return refuse_when_answered();
    case start_phase::titled: return arena_shown();
    case start_phase::prompted:
        end_start_prompt();
        starting.at = start_phase::ready;
        return std::nullopt;
    case start_phase::ready: break;
    }
    return stop{need::end};
}

} // namespace

void begin_start(const battle_start& b) {
    starting = {b, start_phase::begins, false, {}};
}

stop advance_start() {
    for (;;)
        if (std::optional<stop> s = start_step()) return *s;
}

std::vector<program_text> loaded_texts(const run_options& o) {
    std::vector<program_text> texts;
    for (int s = 0; s < no_of_progs; ++s) {
        const auto length = static_cast<std::size_t>(robotdata[s].size - TEXT_PAD);
        texts.push_back({o.files[static_cast<std::size_t>(s)], {textbuf[s].data(), length}});
    }
    return texts;
}

battle_start game_start(const run_options& o) {
    if (!o.replay.empty()) return replay_start(o);
    const unsigned seed = o.seeded ? o.seed : (static_cast<unsigned>(pc::time()) & 0xFFFFu);
    return {.files = o.files,
            .seed = seed,
            .game_clock = o.game_clock,
            .adapter = o.adapter,
            .pauses = !o.headless,
            .watch = &o,
            .record = !o.record.empty()};
}

int end_game(const run_options& o, int status) {
    if (!o.replay.empty()) return with_trace(replays::verdict(status));
    return with_trace(replays::with_record(o.record, with_result(o.results, status)));
}

std::int32_t current_pass() {
    return static_cast<std::int32_t>(std::min<long>(loop.wraps + 1, INT32_MAX));
}

long pass_number() {
    return curr_prog < 0 ? 0 : current_pass();
}

} // namespace tk
