// Fuzz target: arbitrary bytes become a whole run of the game, from its
// command line to the final score table, on the headless PC inside this
// process. Every input starts from the same state: all the game's globals are
// reset and everything the previous input allocated is freed, so inputs never
// influence each other and the leak checker sees a clean slate after each one.
//
// Input layout (tests/fuzz/seeds.sh writes it):
//   byte 0      settings: bits 0-1 adapter (vga, ega, cga, herc); bit 2 the
//               last piece is keyboard input; bit 3 sound off (TKNOSOUND); bit 4
//               the battle goes on to the last tronk (TKNUMBER=0); bit 5 the title
//               is drawn whole; bit 6 the last piece is the score file, tkscore as
//               the run finds it; bit 7 the first piece is more of the command line
//   bytes 1-2   seed of the random numbers, little-endian
//   byte 3      time limit of the game clock, seconds (TKTIME)
//   the rest    pieces separated by the byte 0x1E: the programs, at most
//               MAX_PIECES of them; a lone program fights a copy of itself
// The command line piece holds words separated by zero bytes: settings first
// (TKTIME=abc, as `env` takes them), then options and file names as the shell
// passes them; it comes behind the options the header makes and before the
// programs. With both bits 2 and 6, the keys come before the score file. An
// input of four bytes or fewer is one program with default settings.
//
// The run goes through the PC as the game uses it, with four of its calls
// taken over at link time (tests/fuzz.cmake): an exit ends only this input,
// the pace never waits (the speed the game asks for is remembered, not kept),
// the time limit is at most MAX_SECONDS of game clock, and a screenshot is
// written into the private folder whatever name it was given.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <pthread.h> // what main.cpp includes, before its main() is renamed

#include "pc.h"
#include "surface.h"
#include "tronk.h"

// The game's own command line, option parser and run() included; its main()
// is renamed, as the fuzzing engine (or the replayer) brings its own.
#define main command_line_main
#include "main.cpp"
#undef main

extern "C" {
void __real__ZN2pc5startERKNS_6ConfigE(const pc::Config& cfg);
bool __real__ZN2pc8save_pngEPKcPNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
    const char* path, std::string* why);
void __real__ZN2pc21set_close_means_abortEb(bool on);
}

namespace {

using namespace tk;

constexpr int MAX_SECONDS = 20;    // longest battle, game clock: keeps each input short
constexpr int MAX_PIECES = 4;      // programs of one battle
constexpr std::size_t HEADER = 4;  // settings, seed, time limit
constexpr char SEPARATOR = '\x1e'; // between the pieces of an input
constexpr char WORD_END = '\0';    // between the words of the command line piece
const char* const SETTINGS[] = {"TKNOSOUND", "TKNOPAUSE", "TKTIME", "TKNUMBER"};

std::string private_dir; // folder of the score file, the programs and the screenshot
std::string score_path;  // the score file in it
int asked_speed = 0;     // the pace the game has set, never waited for

// Ends the input where the game would end the process.
struct ended {
    int status;
};

struct settings {
    pc::Adapter adapter = pc::Adapter::vga;
    bool keys = false;    // the last piece is keyboard input
    bool quiet = false;   // sound off
    bool to_last = false; // end number 0
    bool full_title = false;
    bool scores = false;       // the last piece is the score file
    bool command_line = false; // the first piece is more of the command line
    unsigned seed = 1;
    int limit = MAX_SECONDS; // seconds of game clock
};

settings read_settings(const std::uint8_t* data, std::size_t size) {
    settings s;
    if (size <= HEADER) return s;
    const pc::Adapter adapters[] = {pc::Adapter::vga, pc::Adapter::ega, pc::Adapter::cga,
                                    pc::Adapter::herc};
    s.adapter = adapters[data[0] & 3];
    s.keys = (data[0] & 4) != 0;
    s.quiet = (data[0] & 8) != 0;
    s.to_last = (data[0] & 16) != 0;
    s.full_title = (data[0] & 32) != 0;
    s.scores = (data[0] & 64) != 0;
    s.command_line = (data[0] & 128) != 0;
    s.seed = data[1] | (static_cast<unsigned>(data[2]) << 8);
    s.limit = data[3];
    return s;
}

std::vector<std::string> split(const char* p, std::size_t n, char at, std::size_t most) {
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] == at && pieces.size() < most)
            pieces.emplace_back();
        else
            pieces.back() += p[i];
    }
    return pieces;
}

// Every global of the game as a fresh run has it; buffers freed.
void reset_game() {
    reset_battle();
    for (auto& l : scorebuf)
        l.fill('\0');
    pausestatus = 0;
    duration = DEFAULT_DURATION;
    game_clock = false;
    asked_speed = 0;
    while (pc::kbhit())
        pc::getch();
    pc::take_transcript();
    for (const char* name : SETTINGS)
        unsetenv(name);
}

// What a run left there (score file, its lock and damaged copies, programs,
// screenshot) goes, so the next input finds the folder as the first did.
void empty_private_dir() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(private_dir, ec))
        std::filesystem::remove_all(e.path(), ec);
}

void remove_private_dir() {
    std::error_code ec;
    std::filesystem::remove_all(private_dir, ec);
}

// The run's files live in a folder of their own, in memory where there is one.
void make_private_dir() {
    for (const char* base : {"/dev/shm", "/tmp"}) {
        std::string tmpl = std::string(base) + "/tk_fuzz_XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) continue;
        private_dir = tmpl;
        score_path = private_dir + "/tkscore";
        scorename = score_path.c_str();
        std::atexit(remove_private_dir);
        return;
    }
    std::perror("tk_fuzz: no folder for the score file");
    std::abort();
}

void start_once() {
    static bool started = false;
    if (started) return;
    started = true;
    make_private_dir();
    pc::detach_stdin(); // before start: a terminal on stdin is left alone
    pc::capture_transcript(true);
    pc::Config cfg;
    cfg.headless = true;
    cfg.speed = 0;
    __real__ZN2pc5startERKNS_6ConfigE(cfg);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A leading word NAME=VALUE of a known setting goes into the environment;
// true when `word` was one.
bool setting_word(const std::string& word) {
    const std::size_t eq = word.find('=');
    if (eq == std::string::npos) return false;
    const std::string name = word.substr(0, eq);
    for (const char* known : SETTINGS)
        if (name == known) return setenv(known, word.c_str() + eq + 1, 1) == 0;
    return false;
}

const char* adapter_name(pc::Adapter a) {
    switch (a) {
    case pc::Adapter::ega: return "ega";
    case pc::Adapter::cga: return "cga";
    case pc::Adapter::herc: return "herc";
    default: return "vga";
    }
}

// The command line of the run: the header's options, the input's words, then
// the programs, each written as a file of the private folder.
std::vector<std::string> command(const settings& set, const std::string& words,
                                 const std::vector<std::string>& programs) {
    std::vector<std::string> args = {"run", "--headless", "--game-clock",
                                     "--seed=" + std::to_string(set.seed),
                                     std::string("--adapter=") + adapter_name(set.adapter)};
    if (set.command_line) {
        const auto w = split(words.data(), words.size(), WORD_END, SIZE_MAX);
        std::size_t i = 0;
        while (i < w.size() && setting_word(w[i]))
            ++i;
        args.insert(args.end(), w.begin() + static_cast<std::ptrdiff_t>(i), w.end());
    }
    for (std::size_t s = 0; s < programs.size(); ++s) {
        args.push_back(private_dir + "/fuzz" + std::to_string(s) + ".tk");
        write_file(args.back(), programs[s]);
    }
    return args;
}

void set_environment(const settings& set) {
    setenv("TKTIME", std::to_string(set.limit).c_str(), 1);
    if (set.quiet) setenv("TKNOSOUND", "", 1);
    if (set.to_last) setenv("TKNUMBER", "0", 1);
}

void fight(const settings& set, std::vector<std::string> pieces) {
    // A waiting key skips the title's figures; F1 means nothing else.
    if (!set.full_title) pc::feed_input(std::string("\0\x3b", 2));
    std::string words;
    if (set.command_line && pieces.size() > 1) {
        words = pieces.front();
        pieces.erase(pieces.begin());
    }
    if (set.scores && pieces.size() > 1) {
        write_file(score_path, pieces.back());
        pieces.pop_back();
    }
    if (set.keys && pieces.size() > 1) {
        pc::feed_input(pieces.back());
        pieces.pop_back();
    }
    if (pieces.size() > MAX_PIECES) pieces.resize(MAX_PIECES);
    if (pieces.size() == 1) pieces.push_back(pieces[0]);
    set_environment(set);
    std::vector<std::string> args = command(set, words, pieces);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    try {
        run(static_cast<int>(args.size()), argv.data());
    } catch (const ended&) {
        reset_video();
    }
    // TK_FUZZ_SHOW set: what the run wrote on the console, to see what an input does.
    if (std::getenv("TK_FUZZ_SHOW") != nullptr)
        std::fprintf(stderr, "%s\n[pass %.1f]\n", pc::take_transcript().c_str(),
                     static_cast<double>(systime) * 10);
}

} // namespace

// ---- The PC calls taken over (linked with --wrap) ---------------------------

extern "C" {

// A refused start, or any other end of the process, unwinds to fight().
[[noreturn]] void __wrap__ZN2pc4exitEi(int code) {
    throw ended{code};
}

// The PC is started once, headless and unpaced; a later start only takes the
// adapter and the pace asked for.
void __wrap__ZN2pc5startERKNS_6ConfigE(const pc::Config& cfg) {
    pc::detail::set_adapter(cfg.adapter);
    asked_speed = std::max(cfg.speed, 0);
}

void __wrap__ZN2pc9set_speedEi(int passes_per_second) {
    asked_speed = std::max(passes_per_second, 0);
}

int __wrap__ZN2pc9get_speedEv() {
    return asked_speed;
}

bool __wrap__ZN2pc8save_pngEPKcPNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
    const char* /*path*/, std::string* why) {
    const std::string shot = private_dir + "/shot.png";
    return __real__ZN2pc8save_pngEPKcPNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
        shot.c_str(), why);
}

// Turned on as each battle begins, its settings read and before its first
// pass: no battle outlasts MAX_SECONDS of game clock, whatever TKTIME said
// (an unpaced battle never comes to a pacing point to be cut there).
void __wrap__ZN2pc21set_close_means_abortEb(bool on) {
    if (on) duration = std::min<std::int32_t>(duration, MAX_SECONDS);
    __real__ZN2pc21set_close_means_abortEb(on);
}
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    start_once();
    reset_game();
    const settings set = read_settings(data, size);
    const std::size_t skip = size > HEADER ? HEADER : 0;
    // The command line, MAX_PIECES programs, the keys and the score file.
    fight(set, split(reinterpret_cast<const char*>(data) + skip, size - skip, SEPARATOR,
                     MAX_PIECES + 3));
    empty_private_dir();
    reset_game();
    return 0;
}
