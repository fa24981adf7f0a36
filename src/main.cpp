// The command line of the game: options, help and version, then the battle.
#include <algorithm>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/resource.h>

#include "pc.h"
#include "tronk.h"

namespace {

struct options {
    pc::Config cfg;       // backend settings
    tk::run_options game; // what the battle is asked to be
    bool help = false, version = false;
    bool wall_clock = false; // the time limit counts seconds even headless
    bool merge = false;      // the files are result files to make one table of
};

constexpr unsigned long MAX_BATTLES = tk::MAX_TOURNAMENT; // battles of one tournament
constexpr unsigned long MAX_JOBS = 1024;                  // worker processes

const char* const usage = "Usage: run [options] <filename> <filename> [<filename> ...]\n"
                          "       run --merge <results file> ...\n"
                          "       run --replay <record file>\n"
                          "Try 'run --help' for the options.\n";

// Says on the console and on standard error why the command line is refused,
// then ends the run with EXIT_REFUSED.
[[noreturn]] void refuse(const std::string& why, const pc::Config& cfg) {
    pc::Config quiet = cfg;
    quiet.headless = true;
    pc::start(quiet);
    pc::printf("run: %s\n%s", why.c_str(), usage);
    tk::refuse_start(why);
}

bool parse_count(const char* s, unsigned long max, unsigned long* out);

// NAME:LINE, a program line from 1 on; false for anything else.
bool parse_break(const std::string& val, std::vector<std::pair<std::string, int>>* breaks) {
    const std::size_t colon = val.rfind(':');
    unsigned long line = 0;
    if (colon == std::string::npos || colon == 0 ||
        !parse_count(val.c_str() + colon + 1, INT_MAX, &line) || line == 0)
        return false;
    breaks->emplace_back(val.substr(0, colon), static_cast<int>(line));
    return true;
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

// Applies an option that takes a value.
void value_option(const std::string& name, const std::string& val, options& o) {
    unsigned long n = 0;
    if (name == "--seed" && parse_count(val.c_str(), UINT_MAX, &n)) {
        o.game.seeded = true;
        o.game.seed = static_cast<unsigned>(n);
    } else if (name == "--speed" && parse_count(val.c_str(), tk::MAX_SPEED, &n)) {
        o.cfg.speed = static_cast<int>(n);
    } else if (name == "--screenshot" && !val.empty()) {
        o.game.screenshot = val;
    } else if (name == "--battles" && parse_count(val.c_str(), MAX_BATTLES, &n) && n > 0) {
        o.game.battles = static_cast<unsigned>(n);
    } else if (name == "--duels" && parse_count(val.c_str(), MAX_BATTLES, &n) && n > 0) {
        o.game.duels = static_cast<unsigned>(n);
    } else if (name == "--jobs" && parse_count(val.c_str(), MAX_JOBS, &n) && n > 0) {
        o.game.jobs = static_cast<unsigned>(n);
    } else if (name == "--plot" && !val.empty()) {
        o.game.table.plot = val;
    } else if (name == "--results" && !val.empty()) {
        o.game.results = val;
    } else if (name == "--record" && !val.empty()) {
        o.game.record = val;
    } else if (name == "--replay" && !val.empty()) {
        o.game.replay = val;
    } else if (name == "--from" && parse_count(val.c_str(), LONG_MAX, &n) && n > 0) {
        o.game.from_pass = static_cast<long>(n);
    } else if (name == "--trace" && !val.empty()) {
        o.game.trace = val;
    } else if (name == "--break" && parse_break(val, &o.game.breaks)) {
    } else if (name == "--trace-tronk" && !val.empty()) {
        o.game.trace_tronk = val;
    } else if (name == "--afterglow" && (val == "on" || val == "off")) {
        o.cfg.afterglow = val == "on";
    } else if (name == "--adapter" && pc::adapter_from_name(val, &o.cfg.adapter)) {
        o.game.adapter = val;
    } else {
        refuse("bad value '" + val + "' for option " + name, o.cfg);
    }
}

bool takes_value(const std::string& name) {
    return name == "--seed" || name == "--speed" || name == "--screenshot" || name == "--adapter" ||
           name == "--results" || name == "--battles" || name == "--duels" || name == "--jobs" ||
           name == "--trace" || name == "--trace-tronk" || name == "--afterglow" ||
           name == "--break" || name == "--record" || name == "--replay" || name == "--from" ||
           name == "--plot";
}

// Applies an option without a value; false when it is none.
bool flag_option(const std::string& a, options& o) {
    if (a == "--headless")
        o.cfg.headless = true;
    else if (a == "--game-clock")
        o.game.game_clock = true;
    else if (a == "--wall-clock")
        o.wall_clock = true;
    else if (a == "--merge")
        o.merge = true;
    else if (a == "--ratings")
        o.game.table.ratings = true;
    else if (a == "--mixed")
        o.game.table.mixed = true;
    else if (a == "--halted")
        o.game.halted = true;
    else if (a == "--mono")
        o.cfg.tint = false;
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

// A replay takes its programs, seed, clock and adapter from its record, and
// records, counts and measures nothing.
void check_replay(const options& o) {
    const tk::run_options& g = o.game;
    const bool tournament = g.battles > 0 || g.duels > 0 || o.merge;
    if (!g.record.empty() && (tournament || !g.replay.empty()))
        refuse("--record records one battle: not with --battles, --duels, --merge or --replay",
               o.cfg);
    if (g.from_pass > 0 && g.replay.empty()) refuse("--from needs --replay", o.cfg);
    const tk::table_options& t = g.table;
    if ((t.ratings || t.mixed || !t.plot.empty()) && !tournament)
        refuse("--ratings, --mixed and --plot go with --battles, --duels or --merge", o.cfg);
    if (g.replay.empty()) return;
    if (tournament || g.seeded || g.game_clock || o.wall_clock || !g.results.empty())
        refuse("--replay takes the seed, clock and programs from its record: not with --seed, "
               "--game-clock, --wall-clock, --results, --battles, --duels or --merge",
               o.cfg);
    if (!g.files.empty())
        refuse("--replay takes its programs from the record, not from files", o.cfg);
}

// Options that would do nothing are refused rather than ignored: a
// tournament fights headless, unpaced and unwatched, and only a trace can be
// kept to one tronk.
void check_watching(const options& o) {
    const tk::run_options& g = o.game;
    if (!g.trace_tronk.empty() && g.trace.empty()) refuse("--trace-tronk needs --trace", o.cfg);
    if (g.battles == 0 && g.duels == 0) return;
    if (!g.trace.empty() || !g.screenshot.empty() || o.cfg.speed >= 0 || g.halted ||
        !g.breaks.empty())
        refuse("--battles and --duels fight headless and unwatched: not with --trace, "
               "--screenshot, --speed, --halted or --break",
               o.cfg);
}

options parse_options(int argc, char** argv) {
    options o;
    int i = 1;
    bool ended = false; // "--" seen
    while (i < argc && argv[i][0] == '-' && !ended) {
        ended = std::strcmp(argv[i], "--") == 0;
        i = ended ? i + 1 : one_option(argc, argv, i, o);
    }
    if (o.wall_clock && o.game.game_clock)
        refuse("--game-clock and --wall-clock exclude each other", o.cfg);
    o.game.files.assign(argv + i, argv + argc);
    check_replay(o);
    check_watching(o);
    for (int j = i; j < argc && !ended; ++j)
        if (argv[j][0] == '-')
            refuse("option " + std::string(argv[j]) +
                       " must stand before the files (-- ends the options)",
                   o.cfg);
    return o;
}

void show_help() {
    pc::printf(
        "Usage: run [options] <filename> <filename> [<filename> ...]\n"
        "Fights a battle of 2 to 10 tronk programs.\n\n"
        "Options (before the files; -- ends them):\n"
        "  --headless            no window, keys from standard input; pauses do not wait\n"
        "  --seed N              seed the random numbers with N instead of the clock\n"
        "  --speed N             at most N passes per second (window default 10;\n"
        "                        0 = as fast as possible, the headless default)\n"
        "  --game-clock          the time limit counts the game clock (TIME), not seconds;\n"
        "                        the headless default, so a seed gives the same battle\n"
        "                        on any machine (in a window the pace is real time)\n"
        "  --wall-clock          the time limit counts seconds, headless too\n"
        "  --screenshot FILE     save the final screen as a PNG\n"
        "  --results FILE        append the battle's result to FILE as one JSON line\n"
        "  --battles N           N headless battles from seeds S..S+N-1 (S: --seed, or\n"
        "                        from the clock), then each tronk's wins, draws, losses\n"
        "                        and score\n"
        "  --duels N             N battles of every pair of the programs, half of them in\n"
        "                        each slot order, with a cross table\n"
        "  --jobs J              worker processes for --battles and --duels (default: cores)\n"
        "  --merge FILE...       the table of the battles in these --results files\n"
        "  --mixed               with --merge: one table of battles of different settings\n"
        "  --ratings             with a tournament's table: a rating of each tronk fitted\n"
        "                        to every pairwise outcome (Elo scale, mean 1500)\n"
        "  --plot FILE.svg       with a tournament's table: a picture of it\n"
        "  --record FILE         write what it takes to fight the battle again to FILE\n"
        "  --replay FILE         fight a recorded battle again (keys and INPUT lines from\n"
        "                        the record; tkscore is left alone)\n"
        "  --from PASS           with --replay: run unpaced up to PASS, show it from there\n"
        "  --adapter vga|ega|cga|herc   emulated display (default vga)\n"
        "  --halted              start halted: F6 steps one pass at a time\n"
        "  --trace FILE          write every executed statement to FILE (- : stderr)\n"
        "  --trace-tronk NAME    trace only the tronk of that file name\n"
        "  --break NAME:LINE     halt when that tronk is about to run a statement on LINE\n"
        "  --afterglow on|off    the window's afterglow of beams and bursts (default on)\n"
        "  --mono                the window shows every tronk white, not in its colour\n"
        "  --help, --version\n\n"
        "Keys during the battle: F5 halt (any key goes on, F6 steps one pass),\n"
        "  F2 inspector, F3 next tronk in it, F4 afterglow on/off, F7 sound on/off,\n"
        "  F8 slower, F9 faster, F10 abort, F1 tronk colours on/off, F11 breakpoint\n"
        "  on the inspector's line, F12 (halted) run until the inspected tronk has run\n"
        "  one statement; other keys reach the programs (KBHIT). In a replay: Left\n"
        "  and Right go back and forward one pass, PgUp and PgDn 100, Home and End\n"
        "  to the first and the last pass.\n\n"
        "Settings (environment):\n"
        "  TKNOSOUND   no sound effects\n"
        "  TKNOPAUSE   pauses return at once\n"
        "  TKTIME      time limit in seconds (default 300)\n"
        "  TKNUMBER    the battle ends when this many programs run (default 1)\n"
        "  TKNOINTRO   no introduction: the title and the start prompt do not wait\n\n"
        "Scores are kept in the file \"tkscore\" in the current folder.\n"
        "The tronk language is described in docs/language.md.\n");
}

// The stack of the thread that runs the game. Expressions nest up to
// NEST_LIMIT levels, which this holds many times over (a sanitizer build's
// frames included), whatever stack limit the process was started with.
constexpr std::size_t GAME_STACK = std::size_t{64} << 20;
// The least stack the game runs on when GAME_STACK cannot be had (a limit of
// the address space, ulimit -v): NEST_LIMIT levels still fit several times
// in any build, so the game is the same.
constexpr std::size_t LEAST_STACK = std::size_t{8} << 20;

// Whether `name` names one of the battle's programs.
bool in_battle(const options& o, const std::string& name) {
    std::vector<std::string> files = o.game.files;
    if (!o.game.replay.empty())
        for (const tk::program_text& p : tk::replays::recorded.programs)
            files.push_back(p.file);
    return std::any_of(files.begin(), files.end(),
                       [&](const std::string& f) { return tk::traces_file(name, f); });
}

// --trace-tronk and --break must name one of the battle's programs.
void check_names(const options& o) {
    const std::string& only = o.game.trace_tronk;
    if (!only.empty() && !in_battle(o, only))
        refuse("--trace-tronk " + only + ": no tronk of that name in the battle", o.cfg);
    for (const auto& [name, line] : o.game.breaks)
        if (!in_battle(o, name))
            refuse("--break " + name + ":" + std::to_string(line) +
                       ": no tronk of that name in the battle",
                   o.cfg);
}

// The command line of one run and, once it is done, its exit status.
struct command_line {
    int argc;
    char** argv;
    int status = tk::EXIT_FOUGHT;
};

// What the command line asks for: help or version, or the battle.
int run_asked(int argc, char** argv) {
    options o = parse_options(argc, argv);
    if (o.help || o.version) {
        o.cfg.headless = true;
        pc::start(o.cfg);
        if (o.help)
            show_help();
        else
            pc::printf("tronk %s\n", tk::game_version);
        return tk::EXIT_FOUGHT;
    }
    const bool tournament = o.game.battles > 0 || o.game.duels > 0;
    if (!o.game.replay.empty()) {
        if (std::string why = tk::open_replay(o.game); !why.empty()) refuse(why, o.cfg);
        if (!pc::adapter_from_name(o.game.adapter, &o.cfg.adapter))
            refuse("the record names no known adapter: " + o.game.adapter, o.cfg);
    }
    check_names(o);
    if (tournament || o.merge) o.cfg.headless = true;
    pc::start(o.cfg);
    o.game.headless = o.cfg.headless;
    if (o.merge) return tk::merge_results(o.game);
    if (pc::is_headless() && !o.wall_clock) o.game.game_clock = true;
#ifdef __EMSCRIPTEN__
    // On the page the battle is fought by steps from the browser's loop.
    if (!tournament && !pc::is_headless()) return tk::begin_page_game(o.game);
#endif
    return tournament ? tk::run_tournament(o.game) : tk::run_game(o.game);
}

// The whole run: options, help or version, then the battle. A refused start
// unwinds to here from wherever it was found.
int run(int argc, char** argv) {
    try {
        return run_asked(argc, argv);
    } catch (const tk::refusal& r) {
        return tk::refused(r);
    }
}

// The game thread: the window is closed here, by the thread that opened it.
void game_thread(void* arg) {
    auto* c = static_cast<command_line*>(arg);
    c->status = run(c->argc, c->argv);
    pc::shutdown();
}

// Whether the process's own stack may grow to `bytes`.
bool process_stack_holds(std::size_t bytes) {
    rlimit r{};
    return getrlimit(RLIMIT_STACK, &r) == 0 && (r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= bytes);
}

} // namespace

int main(int argc, char** argv) {
    // A file size limit (ulimit -f) makes a write fail, which the game
    // reports with its exit status, instead of killing the game mid-write.
    std::signal(SIGXFSZ, SIG_IGN);
    command_line c{argc, argv};
    for (std::size_t bytes : {GAME_STACK, LEAST_STACK})
        if (pc::run_on_stack(bytes, game_thread, &c)) return c.status;
    if (process_stack_holds(LEAST_STACK)) return run(argc, argv);
    std::fprintf(stderr,
                 "run: no stack of %zu MiB for the game could be had (the limits of ulimit -s "
                 "and ulimit -v are too small): not started\n",
                 LEAST_STACK >> 20);
    return tk::EXIT_REFUSED;
}
