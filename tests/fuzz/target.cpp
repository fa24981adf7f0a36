// Fuzz target: arbitrary bytes become a battle of tronk programs, fought on
// the headless PC inside this process for a bounded number of passes. Every
// input starts from the same state: all the game's globals are reset and
// everything the previous input allocated is freed, so inputs never influence
// each other and the leak checker sees a clean slate after each one.
//
// Input layout (tests/fuzz/seeds.sh writes it):
//   byte 0      settings: bits 0-1 adapter (vga, ega, cga, herc); bit 2 the
//               last piece is keyboard input; bit 3 sound off; bit 4 the
//               battle goes on to the last tronk; bit 5 the title is drawn whole;
//               bit 6 the last piece is the score file, read before the battle
//               and written after it (in a private folder)
//   bytes 1-2   seed of the random numbers, little-endian
//   byte 3      time limit of the game clock, seconds
//   the rest    programs separated by the byte 0x1E, at most MAX_PIECES;
//               a lone program fights a copy of itself
// With both bits 2 and 6, the keys come before the score file. An input of
// four bytes or fewer is one program with default settings.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "pc.h"
#include "surface.h"
#include "tronk.h"

namespace {

using namespace tk;

constexpr int PASSES = 200;             // passes of one battle; keeps each input short
constexpr int MAX_PIECES = 4;           // programs of one battle
constexpr std::size_t HEADER = 4;       // settings, seed, time limit
constexpr char SEPARATOR = '\x1e';      // between the programs of an input
constexpr std::size_t MAX_TEXT = 65525; // longest program the loader accepts
constexpr int PAD = 10;                 // zero bytes behind every program text, as loaded

std::vector<std::vector<char>> texts(MAX_PROGS); // program buffers of the slots
std::string score_dir;                           // private folder of the score file
std::string score_path;                          // the score file in it

struct settings {
    pc::Adapter adapter = pc::Adapter::vga;
    bool keys = false;    // the last piece is keyboard input
    bool quiet = false;   // sound off
    bool to_last = false; // end number 0
    bool full_title = false;
    bool scores = false; // the last piece is the score file
    unsigned seed = 1;
    int limit = 20; // seconds of game clock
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
    s.seed = data[1] | (static_cast<unsigned>(data[2]) << 8);
    s.limit = data[3];
    return s;
}

std::vector<std::string> split(const char* p, std::size_t n) {
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] == SEPARATOR && pieces.size() < MAX_PIECES + 1)
            pieces.emplace_back();
        else
            pieces.back() += p[i];
    }
    return pieces;
}

// Every global of the game as a fresh run has it, with the fuzzer's own
// settings; buffers freed.
void reset_game() {
    reset_battle();
    for (int s = 0; s < MAX_PROGS; ++s)
        std::vector<char>().swap(texts[s]);
    for (auto& l : scorebuf)
        l.fill('\0');
    pausestatus = 0;
    duration = 20;
    game_clock = true;
    pc::set_speed(0);
    while (pc::kbhit())
        pc::getch();
    pc::take_transcript();
}

// Puts `text` into slot s as the loader does; false when its labels are faulty.
bool load(int s, const std::string& text) {
    std::size_t n = std::min(text.size(), MAX_TEXT);
    texts[s].assign(n + PAD, '\0');
    std::copy_n(text.begin(), n, texts[s].begin());
    robot& r = robotdata[s];
    std::snprintf(r.name, sizeof r.name, "FUZZ%d.TK", s);
    r.size = static_cast<std::int16_t>(texts[s].size());
    r.start = prog[s] = texts[s].data();
    r.chksum = calc_chksum(texts[s].data(), static_cast<std::uint16_t>(texts[s].size()));
    curr_prog = static_cast<std::int16_t>(s);
    get_score(curr_prog);
    try {
        scan_labels();
    } catch (const recovery&) {
        return false;
    }
    running[s] = 1;
    return true;
}

void remove_score_dir() {
    std::error_code ec;
    std::filesystem::remove_all(score_dir, ec);
}

// The score file lives in a folder of its own, in memory where there is one.
void make_score_dir() {
    for (const char* base : {"/dev/shm", "/tmp"}) {
        std::string tmpl = std::string(base) + "/tk_fuzz_XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) continue;
        score_dir = tmpl;
        score_path = score_dir + "/tkscore";
        scorename = score_path.c_str();
        std::atexit(remove_score_dir);
        return;
    }
    std::perror("tk_fuzz: no folder for the score file");
    std::abort();
}

void start_once() {
    static bool started = false;
    if (started) return;
    started = true;
    make_score_dir();
    pc::detach_stdin(); // before start: a terminal on stdin is left alone
    pc::capture_transcript(true);
    pc::Config cfg;
    cfg.headless = true;
    cfg.speed = 0;
    pc::start(cfg);
}

void fight(const settings& set, std::vector<std::string> pieces) {
    // A waiting key skips the title's figures; F1 means nothing else.
    if (!set.full_title) pc::feed_input(std::string("\0\x3b", 2));
    std::string score_file;
    if (set.scores && pieces.size() > 1) {
        score_file = pieces.back();
        pieces.pop_back();
    }
    if (set.keys && pieces.size() > 1) {
        pc::feed_input(pieces.back());
        pieces.pop_back();
    }
    if (set.scores) {
        std::ofstream(score_path, std::ios::binary) << score_file;
        read_scores();
    }
    if (pieces.size() > MAX_PIECES) pieces.resize(MAX_PIECES);
    if (pieces.size() == 1) pieces.push_back(pieces[0]);
    soundstatus = set.quiet ? 0 : 1;
    end_number = set.to_last ? 0 : 1;
    duration = set.limit;
    pc::srand(set.seed);
    pc::detail::set_adapter(set.adapter);
    no_of_progs = static_cast<std::int16_t>(pieces.size());
    for (int s = 0; s < no_of_progs; ++s)
        if (!load(s, pieces[static_cast<std::size_t>(s)])) return;
    init_robots();
    curr_prog = -1;
    // F8 asks for a slower pace; the pace goes back to unpaced before every
    // turn, so keys cannot make an input slow.
    for (long t = 0; t < static_cast<long>(PASSES) * no_of_progs; ++t) {
        pc::set_speed(0);
        if (battle_turns(1)) break;
    }
    if (set.scores) update_score();
    reset_video();
    // TK_FUZZ_SHOW set: what the battle wrote on the console, to see what an input does.
    if (std::getenv("TK_FUZZ_SHOW") != nullptr)
        std::fprintf(stderr, "%s\n[pass %.1f]\n", pc::take_transcript().c_str(),
                     static_cast<double>(systime) * 10);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    start_once();
    reset_game();
    const settings set = read_settings(data, size);
    const std::size_t skip = size > HEADER ? HEADER : 0;
    fight(set, split(reinterpret_cast<const char*>(data) + skip, size - skip));
    std::remove(score_path.c_str());
    reset_game();
    return 0;
}
