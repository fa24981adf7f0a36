// Shared state and records of the tronk battle: the program slots, the tronk
// records, the arena globals and the score table, with the operations that the
// modules call across each other, in sections that follow the files. Every
// interpreter and arena operation acts on the slot in `curr_prog`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace pc {
struct Overlay;
}

namespace tk {

constexpr int MAX_PROGS = 10;            // program slots
constexpr int TOKEN_LEN = 80;            // token text, terminator included
constexpr int LABELS = 100;              // labels per program
constexpr int FOR_NEST = 25;             // FOR frames per program
constexpr int SUB_NEST = 25;             // GOSUB stack entries (entry 0 unused)
constexpr int NEST_LIMIT = 200;          // deepest expression or subscript nesting
constexpr double DEGRAD = 0.01745329252; // degrees to radians, as the game has always used
constexpr int DEFAULT_DURATION = 300;    // time limit, seconds, unless TKTIME says otherwise
constexpr int DEFAULT_END_NUMBER = 1;    // programs still running that end a battle (TKNUMBER)
constexpr int MAX_SPEED = 1000;          // fastest pace, passes per second, of --speed and F9
constexpr unsigned long long MAX_TOURNAMENT = 10000000; // battles of one --battles or --duels run
constexpr int TEXT_PAD = 10;                            // zero bytes behind every program text

// What the exit status of a run tells a script. When both outputs fail, the
// scores win: a lost record matters more than a lost picture.
constexpr int EXIT_FOUGHT = 0;            // fought (or aborted by the player), scores saved
constexpr int EXIT_REFUSED = 1;           // an option, setting or program was refused: no battle
constexpr int EXIT_SCORES_NOT_SAVED = 2;  // fought, but tkscore could not be updated
constexpr int EXIT_SCREENSHOT_FAILED = 3; // fought and counted, but the PNG was not written
constexpr int EXIT_RESULTS_NOT_SAVED = 4; // fought and counted, but a result line was not written
constexpr int EXIT_BATTLES_MISSING = 5;   // a tournament's worker failed: some battles not fought
constexpr int EXIT_REPLAY_DIFFERS = 6;    // a replay did not end as its recorded battle did
constexpr int EXIT_RECORD_NOT_SAVED = 7;  // fought and counted, but the record was not written
constexpr int EXIT_TRACE_NOT_SAVED = 8;   // fought and counted, but the trace lost lines
constexpr int EXIT_INTERRUPTED =
    9; // a tournament stopped by a signal: the battles fought are counted and written

// ---- Records ---------------------------------------------------------------

struct variable {
    char name[5];   // key: at most 4 upper-case characters, zero-terminated
    float value;    // 0 until the first store
    variable* next; // next variable of the same slot
};

struct label {
    char name[10]; // label number as written, empty marks a free entry
    const char* p; // read position right behind the number
};

struct for_stack {
    float* var;      // loop variable's value
    float target;    // evaluated once when the loop starts
    const char* loc; // first token of the loop body
};

// Token classes (token_type) and keyword codes (tok).
enum : std::int8_t {
    NONE = 0,
    DELIMITER = 1,
    VARIABLE = 2,
    NUMBER = 3,
    COMMAND = 4,
    QUOTE = 6,
    FUNCTION = 7
};
enum : std::int8_t {
    COLON = 8,
    PRINT = 9,
    INPUT = 10,
    IF = 11,
    THEN = 12,
    FOR = 13,
    NEXT = 14,
    TO = 15,
    GOTO = 16,
    EOL = 17,
    FINISHED = 18,
    GOSUB = 19,
    RETURN = 20,
    AND = 21,
    OR = 22,
    NOT = 23,
    CLS = 24,
    REM = 25,
    LOCATE = 26,
    REPAIR = 27,
    END = 28,
    SIN = 29,
    ASIN = 30,
    TAN = 31,
    ATAN = 32,
    COS = 33,
    ACOS = 34,
    EXP = 35,
    LN = 36,
    RANDOM = 37,
    ABS = 38,
    ATAN2 = 39,
    INT = 40,
    KBHIT = 41,
    SCAN = 42
};

struct commands {
    char command[10];
    std::int8_t tok;
};

using image = std::vector<std::uint8_t>; // a saved screen rectangle (pc::getimage)

// The tronk's own variables, in the order that binding links them at the
// head of the slot's variable list.
enum own_variable : std::uint8_t {
    XPOS_VAR,
    YPOS_VAR,
    DMGE_VAR,
    POWR_VAR,
    XVEL_VAR,
    YVEL_VAR,
    AIM_VAR,
    SHOT_VAR,
    OWN_VARIABLES
};

struct robot {
    // The tronk's variables themselves, held here so that the arena reaches
    // them at fixed places; once bound they are the first records of the
    // slot's variable list, which programs read and store like any other.
    std::array<variable, OWN_VARIABLES> own{};
    bool bound = false; // the variables are in the slot's list (the arena is set up)
    // Whether the tronk stood at rest at its last arena update, with what
    // standing cost then and the powers that leave its power meter as it is
    // drawn. A change of its variables through the accessors below, and a
    // program's store into XVEL or YVEL, clear it.
    bool resting = false;
    double rest_cost = 0;
    float quiet_low = 0, quiet_high = 0;
    float& own_value(own_variable v) {
        resting = false;
        return own[v].value;
    }
    float& xpos() { return own_value(XPOS_VAR); } // position x, arena units
    float& ypos() { return own_value(YPOS_VAR); } // position y
    float& xvel() { return own_value(XVEL_VAR); } // commanded velocity x
    float& yvel() { return own_value(YVEL_VAR); } // commanded velocity y
    float& aim() { return own_value(AIM_VAR); }   // direction of the next shell, degrees
    float& shot() { return own_value(SHOT_VAR); } // range to fire; remaining range in flight
    float& dmge() { return own_value(DMGE_VAR); } // damage taken
    float& powr() { return own_value(POWR_VAR); } // power left
    float xpos() const { return own[XPOS_VAR].value; }
    float ypos() const { return own[YPOS_VAR].value; }
    float xvel() const { return own[XVEL_VAR].value; }
    float yvel() const { return own[YVEL_VAR].value; }
    float aim() const { return own[AIM_VAR].value; }
    float shot() const { return own[SHOT_VAR].value; }
    float dmge() const { return own[DMGE_VAR].value; }
    float powr() const { return own[POWR_VAR].value; }
    float oldx, oldy;          // where the shape is drawn now
    float cxvel, cyvel;        // current velocity, units per 20 turns
    float mx, my;              // shell position
    float ma;                  // AIM when the shell was fired
    float mr;                  // range the shell was fired with
    float omx, omy;            // shell origin
    float sinma, cosma;        // shell direction
    std::int16_t textx, texty; // panel entry: left column, name row
    std::int16_t powry, dmgey; // panel rows of the power and damage meters
    std::int16_t opowrx;       // drawn end of the power meter
    std::int16_t npowrx;       // wanted end of the power meter
    std::int16_t chksum;       // checksum of the program text
    std::int16_t rating;       // score-table rating, percent
    std::int16_t b_fought;     // battles fought
    std::int16_t b_won;        // battles won
    std::uint16_t size;        // program buffer size (file length + 10)
    image shape;               // the tronk's picture, drawn by exclusive-or
    char name[13];             // NAME.EXT, upper case
    const char* start;         // first character of the program text
};

// The last SCAN of a slot, for the inspector.
struct scan_note {
    bool done = false; // the program has scanned
    float angle = 0, result = 0;
};

struct scanbuftype {
    std::int8_t idx; // slot of the tronk described
    float rng;       // distance along the scan direction
    float width;     // signed distance sideways from the scan line
};

// The run-time error messages of the language, in the order of their texts (e).
enum class err : std::uint8_t {
    syntax,
    unbalanced_parentheses,
    no_expression,
    equals_expected,
    not_a_variable,
    label_table_full,
    duplicate_label,
    undefined_label,
    then_expected,
    to_expected,
    for_nesting,
    next_without_for,
    gosub_nesting,
    return_without_gosub,
    division_by_zero,
    math_domain,
    out_of_range,
    nesting_too_deep,
    label_too_long,
    count // number of messages, not one of them
};

// Thrown by serror after its report: unwinds the failing statement to the
// battle loop's end of turn (or to the loader), where the slot stops.
struct recovery {
    int slot;
    err error;
    int line; // line number that the report gave
};

// Thrown by refuse_start: the run cannot start, for the reason `why`.
struct refusal {
    std::string why;
};

// What damages a tronk: running into a wall (or a stopped tronk's picture)
// alone, a contact with another tronk, or a shell's blast.
enum class damage_cause : std::uint8_t { walls, ramming, shells };
constexpr int DAMAGE_CAUSES = 3;

// What one tronk did in the battle so far, for the battle summary. Counting
// never changes the battle; the record is cleared with its slot.
struct tally {
    std::int32_t shells_fired = 0;
    std::int32_t shells_hit = 0;                     // shells whose blast damaged another tronk
    std::int32_t last_hit = -1;                      // shells_fired when the last hit was counted
    double damage_dealt = 0;                         // by shells and by ramming, to other tronks
    std::array<double, DAMAGE_CAUSES> taken{};       // damage taken, by cause
    std::array<double, DAMAGE_CAUSES> dealt{};       // damage dealt to other tronks, by cause
    damage_cause destroyed_by = damage_cause::walls; // what destroyed it, once destroyed
    std::int8_t destroyer = -1;                      // the slot whose blow did, -1: none
    std::int64_t statements = 0;                     // statements executed
    std::int32_t destroyed_at = 0;                   // pass of the destruction, 0 while whole
    std::int32_t stopped_at = 0;                     // pass the program stopped at, 0 while it runs
    bool failed = false;                             // an error stopped the program
    err error = err::syntax;                         // that error
    std::int32_t error_line = 0;                     // and its line
};

// How a battle ended.
enum class battle_end : std::uint8_t { destruction, time_out, aborted };

// One tronk's part in a finished battle.
struct tronk_summary {
    std::string name;            // NAME.EXT as the arena shows it
    int chksum = 0;              // of the program text
    int place = 0;               // 1 for every tronk still running at the end
    bool won = false;            // still running at the end, as the score table counts it
    bool draw = false;           // shares the first place with another: still running at a
                                 // time-out, or destroyed in the same pass as the last others
    tally counts;                // what it did
    float damage = 0, power = 0; // at the end
    std::int32_t survived = 0;   // passes it lasted
};

struct battle_summary {
    battle_end ending = battle_end::aborted;
    std::int32_t passes = 0; // passes played
    std::vector<tronk_summary> tronks;
};

// What a tournament's table shows besides the standings.
struct table_options {
    bool ratings = false; // ratings fitted to every pairwise outcome beside the table
    bool mixed = false;   // battles of different settings make one table all the same
    std::string plot;     // a picture of the table is written here when set
};

// What the command line asks of a battle, once its options have been read.
struct run_options {
    bool headless = false; // no window: pauses do not wait either
    bool seeded = false;   // the random numbers start from `seed`, not the clock
    unsigned seed = 0;
    bool game_clock = false; // the time limit counts the game clock
    std::string screenshot;  // the final screen is saved here when set
    bool halted = false;     // the battle starts halted, to be stepped with F6
    std::string trace;       // executed statements are written here ("-": stderr)
    std::string trace_tronk; // only this tronk's statements are traced, when set
    std::vector<std::pair<std::string, int>> breaks; // --break NAME:LINE, as given
    std::vector<std::string> files;                  // the program files, in slot order
    std::string adapter = "vga";                     // the emulated display, by name
    std::string results;                             // a result line is appended here when set
    unsigned battles = 0;                            // battles of all the programs (--battles)
    unsigned duels = 0;                              // battles of every pair (--duels)
    unsigned jobs = 0;                               // worker processes; 0: one per core
    table_options table;                             // of --battles, --duels and --merge
    std::string record; // what it takes to fight the battle again goes here
    std::string replay; // the battle is fought again from this record
    long from_pass = 0; // a replay is shown from this pass on
};

// A program file's name and its text, read once for many battles.
struct program_text {
    std::string file;
    std::string text;
};

// What shaped a battle besides its programs: enough, with the programs'
// texts, to fight it again.
struct battle_setup {
    std::string adapter;
    unsigned seed = 0;              // the one in force, drawn from the clock or not
    std::int32_t duration = 0;      // time limit
    std::int16_t end_number = 0;    // programs still running that end it
    bool sound = true;              // sound effects draw random numbers
    bool game_clock = false;        // the time limit counts the game clock
    std::vector<std::string> files; // the program files, in slot order
};

// ---- Program slots and battle driver (inter) -------------------------------

struct cached_token; // a token kept by the tokenizer

// What the interpreter keeps of one slot's program while it runs, in one
// record, so that a turn reaches all of it from one address. It is cleared
// with its slot.
struct slot_record {
    const char* prog = nullptr;                 // read position
    std::int8_t token_type = NONE;              // class of the current token
    std::int8_t tok = 0;                        // keyword code of the token
    std::int16_t ftos = 0;                      // open FOR frames
    std::int16_t gtos = 0;                      // GOSUB stack index
    std::int16_t delay = 0;                     // coming turns without a statement
    std::int8_t running = 0;                    // 1 while the program runs
    cached_token* current_token = nullptr;      // the current token's entry, or none
    variable* variables = nullptr;              // first variable
    variable* var_tail = nullptr;               // last variable
    std::array<for_stack, FOR_NEST> fstack{};   // FOR frames
    std::array<const char*, SUB_NEST> gstack{}; // return positions
    std::array<char, TOKEN_LEN> token{};        // current token text
    tally tallied;                              // what the tronk did, for the summary
};
extern std::array<slot_record, MAX_PROGS> slots;

// One field of every slot's record, read like an array by slot: prog[s] is
// slots[s].prog.
template <auto field>
struct slot_field {
    auto& operator[](std::size_t s) const { return slots[s].*field; }
};
inline constexpr slot_field<&slot_record::prog> prog{};
inline constexpr slot_field<&slot_record::token> token{};
inline constexpr slot_field<&slot_record::token_type> token_type{};
inline constexpr slot_field<&slot_record::tok> tok{};
inline constexpr slot_field<&slot_record::ftos> ftos{};
inline constexpr slot_field<&slot_record::fstack> fstack{};
inline constexpr slot_field<&slot_record::gtos> gtos{};
inline constexpr slot_field<&slot_record::gstack> gstack{};
inline constexpr slot_field<&slot_record::variables> variables{};
inline constexpr slot_field<&slot_record::var_tail> var_tail{};
inline constexpr slot_field<&slot_record::tallied> tallies{};
inline constexpr slot_field<&slot_record::delay> delay{};
inline constexpr slot_field<&slot_record::running> running{};

extern std::array<std::array<label, LABELS>, MAX_PROGS> label_table; // labels
extern std::array<scan_note, MAX_PROGS> last_scan;                   // for the inspector
extern std::array<recovery, MAX_PROGS> stop_report; // why a slot stopped, line 0: it did not
extern const char* statement_at;                    // where the statement being executed begins

extern std::int16_t curr_prog;      // slot being loaded or executed
extern std::int16_t no_of_progs;    // loaded programs
extern std::int8_t progs_running;   // slots still running, counted each turn
extern std::uint32_t running_stops; // programs stopped by the battle: errors, destructions
// The battle stops the program of slot s; the running flags are counted again.
inline void stop_running(int s) {
    running[s] = 0;
    ++running_stops;
}
extern std::int8_t soundstatus;        // sound effects on (1) or off (0)
extern std::int8_t pausestatus;        // pause waits (1) or returns at once (0)
extern std::int8_t lastkey;            // last ordinary key, read by KBHIT
extern std::int16_t end_number;        // battle ends at this many running programs
extern std::int32_t duration;          // time limit, seconds
extern float systime;                  // game clock, +0.1 per pass
extern std::int32_t strt_time;         // calendar second the battle started
extern bool game_clock;                // time limit counts systime, not wall seconds
extern const char* const game_version; // as --version and the introduction show it

// What a battle is to fight and how it starts. A battle of its own, its
// replay, a tournament's battle, the start of a tournament and a test all
// start through start_battle: what differs between them is only this.
struct battle_start {
    std::vector<std::string> files = {};  // program files to read, when no texts are given
    std::vector<program_text> texts = {}; // programs read before, in slot order
    std::optional<unsigned> seed = {};    // where the random numbers start; none: as they are
    bool game_clock = false;              // the time limit counts the game clock
    std::string adapter = "vga";          // as the result line names it
    // Where the settings (TKTIME, ...) come from; nullptr: the environment.
    const char* (*setting)(const char*) = nullptr;
    bool pauses = false;           // pauses wait (a window), unless TKNOPAUSE is set
    bool introduction = true;      // shown, and the programs counted against TKNUMBER
    bool scores_if_kept = false;   // tkscore is read only when it exists (never written)
    bool arena = true;             // the tronks are put in the arena
    const run_options* watch = {}; // the screenshot, halt and trace asked for, if any
    bool record = false;           // the battle's reads go into the journal
    bool replay = false;           // the battle's reads come from the recorded journal
    bool detach_keys = false;      // no keys from standard input
    long from_pass = 0;            // a replay is shown from this pass on
};
// Every battle's start-up: reset, settings, programs, scores, loading and the
// arena, as `b` describes them. A start that cannot go on is refused.
// start_battle drives it whole (driver); begin_start and advance_start, below,
// run it by steps.
void start_battle(const battle_start& b);
// How the replay of the record that open_replay read starts, shown as `o` asks.
battle_start replay_start(const run_options& o);

// The battle the options ask for: start-up, loading, the battle and its
// ending; the run's exit status. Failures at start-up end the run. It is
// game_start's start-up, then the battle, then end_game (driver).
int run_game(const run_options& o);
// The same in parts, for a driver that fights the battle itself: the start
// of the battle the options ask for (a new one or a replay; it points at
// `o`), and end_game, which takes the status the battle ended with and gives
// the run's (the trace, the record, the results).
battle_start game_start(const run_options& o);
int end_game(const run_options& o, int status);
// The page's: begins the start-up, which the page's loop then takes on by
// steps (tk_step) with the battle, to the run's end.
int begin_page_game(const run_options& o);
// The texts of the programs loaded in the slots, named by the files of `o`.
std::vector<program_text> loaded_texts(const run_options& o);
// The start-up of a battle up to the loading of its programs, once for many
// battles: a program that cannot be loaded ends the run as in a battle.
std::vector<program_text> read_programs(const run_options& o);
// One headless battle of `texts` from `seed`, as run_game with --seed fights
// it; the run's exit status. The summary is then in last_battle.
int fight_once(const run_options& o, const std::vector<program_text>& texts, unsigned seed);
// Why a program text of `bytes` bytes from `file` is too long for a slot
// (the limit of a program file), or "" when it fits.
std::string program_too_long(const std::string& file, std::size_t bytes);
// Refuses the start of the run: throws a refusal, which unwinds to the run's
// one catch; the console has shown its own text before.
[[noreturn]] void refuse_start(const std::string& why);
// Says on standard error why the run could not start ("run: " and its why);
// EXIT_REFUSED, the status the run then ends with.
int refused(const refusal& r);
// Puts slot s back as before any program was loaded: no text, variables,
// labels, stacks or tronk; not running.
void clear_slot(int s);
// Every slot cleared and every driver setting back at its start value, so
// that each battle of a process starts as the first one did.
void reset_battle();
int load_program(char* p, int fd, std::uint16_t size); // fd from pc::open, binary
variable* create_var(const char* s);
// Names record v `s`, 0, and appends it to slot curr_prog's variable list.
void link_var(variable* v, const char* s);
// What a key read at the end of a turn does (an extended key is 256 + its
// scan code); true when it aborts the battle.
bool key_effect(int k);
std::int32_t current_pass(); // 1 for the first pass
long pass_number();          // the pass under way, 0 before the first turn
void scan_labels();
void find_eol();
std::int16_t get_next_label(const char* s);
const char* find_label(const char* s);
void exec_goto();
void exec_if();
void exec_for();
void next();
void fpush(for_stack i);
for_stack fpop();
void gosub();
void greturn();
void gpush(const char* s);
const char* gpop();
// Every store of a statement into a variable, by assignment, FOR, NEXT or
// INPUT: the arena's variables keep their value, AIM and SHOT are tronk
// commands with their costs, any other variable takes the value.
void store(float* target, float value);
// True when `value` is XPOS, YPOS, DMGE or POWR of the current slot: these
// belong to the arena, and no statement of the program stores into them.
bool arena_owned(const float* value);
// A store into AIM (the mortar turns) and into SHOT (a shell may be fired),
// with their costs.
void aim_rule(float value);
void shot_rule(float value);
void assignment();
void print();
void input();
int locate();
int repair();

// ---- The battle by steps (inter) and its driver (driver) ---------------------
// The battle never waits: advance runs it until it has done what was asked or
// needs what it does not have, and the driver (the window's, the page's, a
// headless run's) does the waiting and calls again.

enum class until : std::uint8_t {
    turn,   // one turn of one slot
    pass,   // up to the pacing point at the end of the pass
    wait,   // up to a stop that the driver acts on: a pacing point that waits for
            // nothing (unpaced, no window, no snapshots kept) is passed at once
    unseen, // a pass fought unseen, as a seek fights it: `pass`, but where the
            // battle ends it stops before the ending is told (need::more)
};
enum class need : std::uint8_t {
    more,    // the turn asked for is over: call again for more
    pace,    // a pass is over: the driver paces it, then calls again
    key,     // a halt or an error report waits for a key (or for the end of input)
    key_for, // a pause waits for a key at most `wait_ms`, then goes on without one
    line,    // an INPUT waits for the keys of its line: call again once a key waits
    seek,    // a replay's seek key was read: the driver seeks (seeking::go), then calls again
    end,     // the battle is over; `status` is the run's exit status
};
// At need::line the INPUT's prompt and the line typed so far stand on the
// console; each call takes the keys that wait into the line (echo,
// backspace), and the statement goes on once the line is complete or input
// has ended. The slot stands before its statement meanwhile.
struct stop {
    need what = need::more;
    int wait_ms = 0;
    int status = 0;
};
// The start-up by steps: advance_start goes on until it needs a wait,
// need::key_for for the pauses of the introduction, the title and the start
// prompt, need::key for the key that answers a program's error report (then
// the run is refused: advance_start throws the refusal), and need::end once
// the battle is set up (begin_battle then starts it). `b` is kept for the steps.
void begin_start(const battle_start& b);
stop advance_start();
// Starts the battle loaded in the slots: its first step is the first turn, or
// the halt of --halted.
void begin_battle();
stop advance(until u);
// Halts the battle where it stands, as a halt key would at the end of a turn
// (a seek lands there); go_on lets a halt go on as any key would, false when
// the battle stands in no halt.
void halt_here();
bool go_on();
bool battle_ending(); // the ending has begun: its texts, the scores and the summary
bool battle_over();   // and it is over: advance gives need::end
// The driver's wait at a stop: the pace, a key, a pause's time; at once
// when there is nothing to wait for.
void wait_as_asked(const stop& s);
int battle(); // the battle from its start, driven to its end; the run's exit status

// ---- Snapshots of the battle (snapshot) ------------------------------------
// The whole state of a battle under way, kept to go back to within the same
// battle: the slots and their variables, the tronks, the battle loop, the
// journal's read position, the PC's screen, console and random numbers.
// What is fixed once the programs are loaded (texts, labels, images, the
// arena's geometry, the score table) is not copied; the kept tokens and
// statements are dropped on a restore and read again as they were. A
// variable's record keeps its place for the whole battle, so a snapshot's
// pointers stay good after any restore of the same battle.

// One part of the state, copied by the module that owns it.
struct saved_part {
    std::function<void()> restore; // puts it back
    std::size_t bytes = 0;         // memory the copy takes
};
// A part holding copies of `live`, which its restore assigns back.
template <typename... T>
saved_part copies_of(T&... live) {
    return {[&live..., kept = std::tuple<T...>(live...)] { std::tie(live...) = kept; },
            (sizeof(T) + ... + 0)};
}
// One part of several, restored in order.
saved_part joined(std::vector<saved_part> parts);
saved_part save_battle_loop();   // inter: variables, the loop's counters and steps
saved_part save_report();        // parsr: an error report standing on the screen
saved_part save_watched();       // watch: printed lines kept, destructions traced
saved_part save_journal_place(); // replay: where the replay reads its journal

struct battle_snapshot {
    long pass = 0;     // the pass that starts when it is restored
    saved_part battle; // everything, the PC's part included
};
// A snapshot of the battle as it stands, between two passes (or before the first).
battle_snapshot take_snapshot();
// Puts the battle back as the snapshot had it; the kept tokens and statements
// are read again.
void restore_snapshot(const battle_snapshot& s);

namespace snapshots {
// The snapshots of the battle being shown, kept every SNAPSHOT_EVERY passes
// (fewer on the way of a seek far ahead) in a bounded store: when it is full
// every other one goes and the interval doubles, so the whole battle stays
// covered.
void start();                // an empty store and the snapshot before the first pass
void at_pace();              // a pass has ended: a snapshot when one is due
void on_way_to(long target); // the same on the way of a seek to pass `target`
void forget();               // none kept (a new battle)
long latest(long pass);      // the pass of the latest snapshot at most `pass`, 0 when none
// Restores the latest snapshot of a pass at most `pass`; the pass it
// restored, 0 when there is none.
long restore_before(long pass);
std::size_t count(); // snapshots kept
std::size_t bytes(); // memory they take
long every();        // passes between them
} // namespace snapshots

// ---- Seeking in a replay (seek) ----------------------------------------------
// A replay goes to any of its passes, back or forward: the latest snapshot
// before it is restored and the battle fought on unseen to the pass, which
// is then shown halted. Keys: Left and Right one pass, Page Up and Page Down
// 100 passes, Home the first pass, End the last.

// Goes to the start of pass `pass` and halts there; "" when it did, or why
// not (a pass beyond the replay, a record of another version, the battle
// over), and the battle is then left as it stood. Its ending under way (the
// texts, the scores and the summary waiting for a key) seeks back into the
// battle, and so does a seek key that ends one of its pauses. The page's
// slider calls it.
std::string seek_to(long pass);
long last_pass();                     // the replay's last pass, the one its battle ends in
std::vector<long> destroyed_passes(); // passes in which tronks were destroyed, in order
namespace seeking {
bool key(int k);       // a seek key of a replay: its pass is asked for; false for any other key
bool asked();          // a seek waits to be done
void go();             // does the seek asked for (the driver, at need::seek)
std::string message(); // why the last seek did not go, for the status bar; "" when it went
void reset();          // nothing asked, no message
void went_on();        // a key ended the halt: why a seek did not go is said no more
// After begin_battle: a replay that keys can reach keeps snapshots, to seek in.
void begin();
// What stop s asks of seeking, for every driver: the seek asked for is made
// at once, and a snapshot is taken at the pace of a battle that keeps them.
// While the replay waits (for its pace, or halted for a key) it is fought
// ahead of the pass shown, a share at a time, so that the snapshots a seek
// needs are there before it is asked for: the stop returned is the one to
// wait at, which while halted is a short wait for a key. At its pace it takes
// a quarter of the pass's time, or, for a driver that waits for the pace in
// this process (`whole_pace`), all of the wait but a little, in shares of a
// frame with the window shown between them.
stop at_stop(const stop& s, bool whole_pace = false);
// A driver that waits for the pace frame by frame gives each frame's spare
// time: the replay is fought ahead for `share_ms` of it, if it still is.
void ahead_in_frame(int share_ms);
// The last pass that a seek reaches without fighting long: the furthest
// snapshot, or the last pass once the replay is fought ahead to its end; 0
// when it keeps no snapshots.
long ready_pass();
} // namespace seeking

// ---- Watching a battle: trace, inspector, status bar (watch) ---------------

namespace watch {
enum class shown_state { running, halted, waiting, aborted, ended };
extern shown_state shown; // what the status bar says of the battle
bool tracing();           // a trace is being written
// Runs `statement` with its trace line; an error gets its line before it
// stops the slot.
void traced_statement(void (*statement)());
void trace_destructions(); // a trace line for each tronk destroyed since the last
// The arena's side of the trace, which costs a test when no trace is written:
// a blow's damage to `target` is kept for the line of the blow under way,
// which trace_blow writes when the contact or the blast of slot s is over;
// trace_fire writes the shell that slot s fired, with its range and aim.
void note_blow(int target, double damage);
void trace_blow(int s, damage_cause cause);
void trace_fire(int s);
void say(const std::string& text); // PRINT's output: the console and the inspector
std::string number_text(float v);  // a number as PRINT and the trace write it
void overlay(pc::Overlay& o);      // the status bar and the inspector pane
// F2 opens or closes the inspector, F3 moves it to the next tronk, F4 turns
// the afterglow and F1 the tronks' colours on or off; false for any other key.
bool view_key(int k);
void clear_slot(int s); // forgets what was kept of slot s
void reset();           // the status bar running, the inspector closed
// Breakpoints: the battle halts when a tronk is about to execute a statement
// on a program line that has one. set_breaks takes --break's NAME:LINE pairs
// (bound to slots once the programs are loaded); F11 sets or clears one on
// the line the inspector points at. F12 in a halt runs until the inspected
// tronk has executed exactly one statement.
void set_breaks(const std::vector<std::pair<std::string, int>>& breaks);
bool breaking();           // breakpoints are set or a statement step runs
bool breaks_here();        // true once per turn of a slot about to run a breakpoint's line
void step_statement();     // F12: from here until the inspected tronk's next statement
bool stepping_statement(); // a statement step runs
bool statement_stepped();  // at a turn's end: the statement step has run its statement
} // namespace watch
// What the inspector pane shows of slot s: state, the program around its read
// position, the arena variables, the user variables and its last printed lines.
std::vector<std::string> inspector_lines(int s);
// Writes a trace line of every executed statement, error and destruction to
// `path` ("-": standard error); `only` keeps one tronk (its file name). False,
// with errno set, when the file cannot be opened.
bool open_trace(const std::string& path, const std::string& only);
// NAME.EXT of a program file as the arena shows it: the base name up to 8
// characters, the extension up to 4 with its dot, in capitals; `name` holds
// sizeof robot::name.
void form_name(const char* a, char* name);
// Whether --trace-tronk `only` keeps the program of file `file` (its NAME.EXT
// or NAME, in any case).
bool traces_file(const std::string& only, const std::string& file);
// The run's exit status once the trace, when asked for, is written out:
// EXIT_TRACE_NOT_SAVED, said on standard error, when lines were lost.
int with_trace(int status);

// ---- Records and replays (replay) ------------------------------------------

namespace replays {
extern bool recording; // the battle's reads go into the journal
extern bool replaying; // the battle's reads come from the journal
// What a record fixes of its battle, read back.
struct battle_record {
    std::string version;
    unsigned seed = 0;
    std::string adapter;
    bool game_clock = true;
    std::vector<std::pair<std::string, std::string>> settings; // those that were set
    std::vector<program_text> programs;
    std::vector<int> checksums;
    bool intact = true;          // the digest matches
    long passes = 0;             // that the recorded battle lasted
    std::vector<long> destroyed; // passes in which it destroyed tronks, in order
};
extern battle_record recorded;   // by open_replay
void reset();                    // neither recording nor replaying, no pre-roll
void start_journal(bool record); // an empty journal, recorded into when `record`
void start_replaying();          // the recorded journal from its start
// In a replay the real keyboard halts, steps, paces, shows and aborts, but
// its keys never reach the programs nor turn the sound: true for those keys.
bool drops(int k);
void note_key(int k); // a key that the battle read
bool turn_end();      // the journal's part of the end of a turn; true: the replay aborts
void turn_begins();   // the journal's part of the start of a turn
// Whether the journal does nothing in the rest of the pass under way: no key
// read, no error report answered, no limit and no end of the pre-roll fall in it.
bool quiet_pass();
// The passes before `pass` run unpaced, without pauses and unseen.
void begin_preroll(long pass);
bool prerolling();  // --from: the passes before the one asked for run unshown
void end_preroll(); // from here on the replay is shown
long shown_from();  // the pass the replay is shown from, 0 when it is shown whole
// The number an INPUT reads: typed, or in a replay the recorded line typed
// again; pc::SCAN_TYPING while the line is being typed (no wait: call again).
int read_number(float* v);
bool time_out_reached(); // a replayed wall-clock limit has come
// A recorded setting by name, as the environment would give it.
const char* recorded_setting(const char* name);
// Says how the replay ended against the record; the run's exit status.
int verdict(int status);
// The run's exit status once the record, when asked for, is written.
int with_record(const std::string& path, int status);
} // namespace replays
// Reads the record that o.replay names and sets in `o` what it fixes before
// the screen opens (adapter, seed, clock); "" or why it cannot be replayed.
std::string open_replay(run_options& o);

// ---- Tournaments (tourney) -------------------------------------------------

// Many battles (--battles or --duels) on worker processes, then their table.
int run_tournament(const run_options& o);
// The table of the battles in the result files o.files (--merge).
int merge_results(const run_options& o);
// Set in a tournament's workers: the parent counts their battles in tkscore.
extern bool scores_elsewhere;

// ---- Battle summary and result lines (results) -----------------------------

extern battle_summary last_battle; // of the battle that finished last
extern battle_setup last_setup;    // of the battle being fought or fought last
void note_fired();                 // the current slot fired a shell
// Slot `target` took `damage` from the current slot's contact or shell.
void note_hit(int target, double damage, damage_cause cause);
// The current slot's blow (cause) destroyed slot `slot`.
void note_destroyed(int slot, damage_cause cause);
void note_error(const recovery& r);
battle_summary summarise(battle_end how);
// The summary as the console and standard output show it after a battle.
void print_summary(const battle_summary& b);
// The battle as one line of JSON, without the line end.
std::string result_line(const battle_setup& setup, const battle_summary& b);
// Appends `line` and a line end with one write; false, said on standard
// error, when the file cannot take it.
bool append_result(const std::string& path, const std::string& line);
// A result line read back; false when it is not one.
bool read_result(const std::string& line, battle_summary* b);
// The run's exit status once the battle's result line, when asked for, is
// written: lost scores still say so first.
int with_result(const std::string& path, int status);
// Bytes as JSON text. Every string that the game writes into JSON (file
// names, tronk names, program texts, INPUT lines, settings, messages) goes
// through this one rule: a valid UTF-8 character stays itself, so a name reads
// as it was typed; any other byte b becomes the private character U+F700+b,
// so a text in any code page, or cut anywhere, survives whole. (The private
// characters U+F780-U+F7FF themselves are written byte by byte, so the rule
// reads back without doubt.) Files of format 1 held each byte as the
// character of its number instead.
enum class text_rule : std::uint8_t { byte_per_char, readable };
constexpr int READABLE_TEXT_FORMAT = 2; // the first format written by the readable rule
text_rule text_rule_of(long long format_version);
std::string json_text(const std::string& bytes);
// The bytes of a JSON text written by `rule`; false when it cannot be one.
bool json_bytes(const std::string& text, text_rule rule, std::string* bytes);
// A text written by `rule` as the readable rule writes it (as it is when it
// cannot be read by `rule`).
std::string readable_text(const std::string& text, text_rule rule);

// ---- Statement cache (compact) ---------------------------------------------

// One step of a compiled expression, a postfix program over a stack of values,
// as the evaluator tells it while it reads an expression from the text.
enum class op_kind : std::uint8_t {
    constant, // `value`
    variable, // `ref`, or none when the variable is not there yet
    missing,  // a variable not there yet: `ref` is the slot's last variable then
    time,     // the game clock
    unkept,   // an operand read anew every time: the expression is never compiled
    unary,    // `code` '-' or 'N' (NOT)
    arith,    // `code`: an operator or a relation, as arith_value takes it
    call      // `code`: the function; its argument (two for ATAN2) is on the stack
};
struct exp_op {
    op_kind kind = op_kind::constant;
    char code = 0;
    float value = 0.0f;
    const void* ref = nullptr;
};
extern bool expression_recording; // an expression read from the text is being compiled
void record_step(const exp_op& o);
// The evaluator's one hook: each step of the value it computes.
inline void note(const exp_op& o) {
    if (expression_recording) record_step(o);
}
// Compiles the expression read at the read position while it is read, when it
// is a top-level one with tokens kept there. behind() is called with the token
// behind the expression current, keep() once that token is put back.
class expression_record {
  public:
    explicit expression_record(bool top_level);
    ~expression_record();
    expression_record(const expression_record&) = delete;
    expression_record& operator=(const expression_record&) = delete;
    void behind();
    void keep();

  private:
    bool mine = false; // this one records
};
// Runs the expression compiled at the read position into `result`, leaving the
// slot as reading it would; false, with nothing done, when there is none or a
// part of it would fail.
bool kept_expression(float* result);
// Fetches and executes one statement of slot curr_prog from the text, keeping
// what can be kept of it.
void statement();
// One statement of slot curr_prog, in its compact form when it has one.
void run_statement();
// Drops what was kept of slot s's statements and expressions: its text is about to go.
void forget_statements(int s);

// ---- Tokenizer, expressions, variable lookup, errors (parsr) ---------------

extern const commands table[33]; // keywords in ascending byte order, then an empty entry
extern const char* const e[];    // error message texts, by number

int get_token();
void putback();
// Drops what was kept of slot s's tokens and variable addresses: its text and
// variables are about to go. Kept tokens are replayed unless TK_NO_CACHE is set at start.
void forget_tokens(int s);
// Whether the shortcuts are taken: kept tokens, expressions and statements,
// the plain battle loop and the arena's shortcuts. TK_NO_CACHE set at start
// keeps the plain reading of the text and the plain steps of every turn.
extern const bool shortcuts_taken; // read once, at start
inline bool caches_on() {
    return shortcuts_taken;
}
// Whether tokens are kept at text position p of slot curr_prog.
bool tokens_kept_at(const char* p);
// Where the current token's reading began, while it is kept and the read
// position is still right behind it; nullptr otherwise.
const char* kept_token_from();
// Makes the token kept at `at` the current one, as reading it again would.
void replay_token_at(const char* at);
char* cur_token();      // text of the current token of slot curr_prog
bool token_is(char c);  // the current token is the one-character delimiter c
bool is_letter(char c); // ASCII letters only: bytes 128..255 are none
char upper(char c);
std::int8_t look_up(char* s);
int isdelim(char c);
int iswhite(char c);
// Looks up the variable that `s` names (consuming a subscript that follows in
// the text). Returns it, or nullptr with the formed key in `key` (5 bytes).
variable* find_var(const char* s, char* key);
void get_exp(float* result);
constexpr err NO_ERROR = err::count; // what the checked operations return when they hold
// Relations arrive as one character each: their own for <, > and =, '#' for
// <>, 'l' for <= and =<, 'g' for >= and =>.
bool is_relation(char code);
bool relation_holds(char code, float r, float h);
// Applies operator or relation o to r and h, the result into r; returns the
// error instead of reporting it, before anything is stored. AND, OR and NOT
// arrive as 'A', 'O' and 'N', the first character of their upper-cased
// keyword text: no arithmetic operator uses a letter.
err arith_value(char o, float* r, const float* h);
// Computes built-in function f of t (and u for ATAN2) into r; returns the
// error instead of reporting it. RANDOM draws only once its divisor holds.
err function_value(std::int8_t f, double t, double u, float* r);
// Truncates a finite value toward zero and keeps its low 16 bits as a signed
// number (70000 -> 4464), defined for every finite magnitude.
std::int16_t trunc16(double v);
// Shows the error report of the current slot's program and unwinds with a
// recovery; the report stands on the screen until a key answers it.
[[noreturn]] void serror(err error);
bool report_waiting(); // a report waits for its key
// Takes the key that answers the report and puts back the screen under it;
// false while no key waits and one can still come.
bool answer_report();
void forget_report(); // the report is dropped as it stands (a new battle)

// ---- Arena (graph) ---------------------------------------------------------

extern std::array<robot, MAX_PROGS> robotdata;                     // the tronk of each slot
extern std::array<scanbuftype, MAX_PROGS> scanbuf;                 // scanner working storage
extern std::int16_t Graphdriver, Graphmode;                        // adapter and mode in use
extern double AspectRatio;                                         // pixel width / height
extern float top_border, bottom_border, left_border, right_border; // arena edges, pixels
extern float xconv, yconv;                                         // pixels per arena unit
extern std::int16_t xsize, ysize;         // image extent (0..xsize, 0..ysize)
extern std::int16_t shapesize, burstsize; // bytes of one image
extern image burst, bump, blank;          // explosion, collision, scratch
extern std::int16_t meterwidth;           // pixels of "DESTROYED!", a full meter
extern float expdiv;                      // e squared, divisor of motion power

// The arena's start-up, in the steps between its pauses: the graphics, the
// geometry and the title's stages (true when they were all drawn, and the
// title then stands for a while); the arena itself with the start prompt
// over it; the prompt taken away. init_robots is all three at once.
bool begin_arena();
void show_arena();
void end_start_prompt();
void init_robots();
void reset_video();
// The whole per-turn arena update of slot curr_prog, not only its drawing:
// motion, power, contact, the shell in flight and its explosion.
void draw_robots();
// The update of a tronk that its last update found at rest, with nothing of
// it changed since: only its power moves, within the powers that leave its
// meter as it is drawn. False, with nothing done, when that is not sure.
// Inlined: the battle loop takes it for a tronk that stands still.
inline bool still_resting(robot& t) {
    if (!t.resting) return false;
    float p = t.own[POWR_VAR].value;
    if (!(p > t.rest_cost)) return false;
    p = static_cast<float>(p - t.rest_cost);
    p = p < 100 ? static_cast<float>(p + 0.1) : p;
    if (!(p >= t.quiet_low && p <= t.quiet_high)) return false;
    t.own[POWR_VAR].value = p;
    t.npowrx = t.opowrx;
    return true;
}
float do_scan(float angle);
// A tronk at (dx, dy) from the scanning one (arena units, y up), reckoned along
// a beam of direction t1 (radians): its distance along the beam and sideways.
struct beam_offsets {
    float rng = 0, width = 0;
};
beam_offsets offsets_of(double dx, double dy, float t1);
bool in_beam(beam_offsets o); // ahead and within the beam's half-width
// A scan's direction (|t1| <= 6.3, a turn either way) with its sine and cosine, taken once a
// scan; `sure`: tronks that beam_misses leave out are not measured.
struct beam {
    float t1 = 0;
    double sin_t1 = 0, cos_t1 = 1;
    double cot_t1 = 0; // the tangent of a quarter turn less t1: the slope of the wall's line
    bool sure = false;
};
beam beam_along(float t1, bool sure);
// Whether in_beam(offsets_of(dx, dy, t1)) is surely false, found without the
// trigonometry; false when that is not sure.
bool beam_misses(double dx, double dy, const beam& b);
void display_dmge(std::int16_t i);
std::int16_t xdrawshape(float x, float y, const image& shape);
std::int16_t xdrawburst(float x, float y);
// Draws (or, drawn again, removes) the two-pixel mark of a shell at arena
// point (mx, my) in the standing exclusive-or mode; off-screen points draw nothing.
void draw_shell_mark(float mx, float my);
void shell_mark_of(int s); // slot s's shell mark, in its colour in the window
// Arena units to a pixel column or row, truncated toward zero and clamped to
// a range that every drawing operation clips safely.
int pixel_x(float x);
int pixel_y(float y);

// ---- Title screen (draw) and introduction (title) ------------------------

// The title screen drawn, stage by stage, each stage ending at a key: true
// when all were drawn. end_title clears it and sets the default styles.
// draw_title is both at once.
bool show_title();
void end_title();
void draw_title();
extern unsigned char title[1541]; // introduction text, scrambled, then a zero
bool title_intact();              // integrity test of the stored text
void unscramble_title();          // in place, once

// ---- Score table (score) ---------------------------------------------------

constexpr int SCORE_LINES = 200;
constexpr int SCORE_WIDTH = 58; // 57 characters and a line feed
extern std::array<std::array<char, SCORE_WIDTH>, SCORE_LINES> scorebuf; // the table
extern const char* scorename;                                           // "tkscore"

std::int16_t calc_chksum(const char* text, std::uint16_t length);
void read_scores();
void get_score(std::int16_t i);
bool update_score(); // false, reported on standard error, when tkscore was not written
// A tronk of a battle fought elsewhere, as its slot ended: the program's name
// and checksum, and whether it was still running.
struct counted_tronk {
    std::string name;
    int chksum = 0;
    bool won = false;
};
// The battles, each its tronks in slot order, counted into tkscore one after
// the other under one lock and written once: the table that counting them
// one by one leaves. False, reported, when tkscore was not written.
bool count_battles(const std::vector<std::vector<counted_tronk>>& battles);
// 0 when `line` of the score table belongs to tronk `name`, 1 otherwise: an
// equality test, not an ordering.
int cmp(const char* name, const char* line);
int sortcmp(const void* a, const void* b);

// ---- The table of a tournament (standings) ---------------------------------

// A battle as its result line tells it.
struct battle_record {
    std::string identity; // its version, seed, settings and programs: the same battle's same
    std::vector<std::string> settings; // what must be equal for one table, as the heading
                                       // shows it: "version 1.0.0", "time limit 300", ...
    struct program {
        std::string file, name;
        int chksum = 0;
    };
    std::vector<program> programs; // in slot order
    battle_summary battle;
    std::string where; // "FILE line N", naming it in messages
};
bool read_record(const std::string& line, battle_record* r); // false: no result line
// The same for a line that this game's own worker has just written.
bool read_own_record(const std::string& line, battle_record* r);
// Prints the table of the battles, each counted once; refuses (exit) battles
// of different settings unless o.mixed. Returns the exit status.
int print_standings(const std::vector<battle_record>& records, const table_options& o);

// ---- Ratings of a league (rating) -----------------------------------------

// Every pairwise meeting of the tronks of a league, by tronk index:
// met[i][j] meetings of i and j, points[i][j] what i scored against j (a
// win 1, a draw 1/2). Both are square, as large as the highest index seen.
struct league {
    std::vector<std::vector<double>> met, points;
};
void add_meeting(league& l, std::size_t a, std::size_t b, double points_of_a);
// One tronk's rating on the Elo scale, the league's mean 1500, with its 95% interval.
struct rating {
    double elo = 0, low = 0, high = 0;
};
std::vector<rating> fit_ratings(const league& l); // by tronk index

// ---- A picture of a tournament (plot) --------------------------------------

// One row of the ranking: a score and its 95% interval, fractions of 1.
struct plot_row {
    std::string name;
    double score = 0, low = 0, high = 0;
};
struct plot_data {
    std::string title;
    std::vector<plot_row> ranking;          // in rank order
    std::vector<std::vector<double>> cross; // after duels: score of row against column, NaN
                                            // where they never met; empty otherwise
};
std::string plot_svg(const plot_data& d);
// Writes plot_svg(d) to `path`; false, said on standard error, when it cannot.
bool write_plot(const std::string& path, const plot_data& d);
// "#rrggbb" of a heat-map cell: red at 0, white at 1/2, blue at 1.
std::string heat_colour(double fraction);

// ---- Test support ----------------------------------------------------------

// Runs at most `turns` turns of the battle loop from where it stands, without
// the ending (no score update); true when an ending was reached (driver).
bool battle_turns(long turns);
void forget_ending();  // an ending reached before is forgotten: more turns can run
bool ending_reached(); // the battle's ending has been reached
// Binds the tronk variables at the head of slot curr_prog's list and puts the
// tronk at a random point, as the arena's setup does (graph).
void bind_variables(robot& r);
// Sends a shell of range `range` from where the current tronk is drawn, along
// its AIM, as a SHOT assignment does when it fires (inter).
void fire(float range);
extern void (*title_drawn_hook)();                  // after the title drawing (draw)
extern void (*score_write_hook)(int lines_written); // after each line of tkscore (score)

} // namespace tk
