// How fast a replay seeks: a battle of the examples and an idle tronk lasting
// 30,000 passes is recorded, then replayed in process as the window replays
// it, and sought to its end (fighting all of it the first time) and to 200
// passes picked at random, back and forward. Prints the times and what the
// snapshots take.
//
//   seek_bench EXAMPLES_DIR WORK_DIR
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "pc.h"
#include "tronk.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Seeks to `pass` and gives the milliseconds it took; a refused seek ends the bench.
double timed_seek(long pass) {
    const auto t = std::chrono::steady_clock::now();
    if (const std::string why = tk::seek_to(pass); !why.empty()) {
        std::fprintf(stderr, "seek_bench: seek to %ld refused: %s\n", pass, why.c_str());
        std::exit(1);
    }
    return ms_since(t);
}

void record_battle(const std::string& examples, const std::string& path) {
    tk::run_options o;
    o.headless = o.seeded = o.game_clock = true;
    o.seed = 1;
    for (const char* t : {"dodger", "duck", "hunter", "runner", "sniper", "turret"})
        o.files.push_back(examples + "/" + t + ".tk");
    o.files.push_back("idle.tk");
    o.record = path;
    tk::run_game(o);
}

void start_replay(const std::string& path) {
    tk::run_options o;
    o.replay = path;
    o.headless = true;
    if (const std::string why = tk::open_replay(o); !why.empty()) {
        std::fprintf(stderr, "seek_bench: %s\n", why.c_str());
        std::exit(1);
    }
    tk::start_battle(tk::replay_start(o));
    tk::begin_battle();
    tk::snapshots::start();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: seek_bench EXAMPLES_DIR WORK_DIR\n");
        return 2;
    }
    if (chdir(argv[2]) != 0) return 2;
    std::FILE* idle = std::fopen("idle.tk", "w");
    if (idle == nullptr) return 2;
    std::fputs("10 GOTO 10\n", idle);
    std::fclose(idle);
    setenv("TKTIME", "3000", 1);
    setenv("TKNUMBER", "0", 1);
    setenv("TKNOPAUSE", "", 1);
    pc::capture_transcript(true);
    pc::start({.headless = true});
    record_battle(argv[1], "long.json");
    start_replay("long.json");
    const long last = tk::last_pass();
    const double first = timed_seek(last);
    std::vector<double> times;
    unsigned x = 12345;
    for (int i = 0; i < 200; ++i) {
        x = x * 1103515245u + 12345u;
        times.push_back(timed_seek(1 + static_cast<long>((x >> 8) % static_cast<unsigned>(last))));
    }
    std::sort(times.begin(), times.end());
    std::printf("replay of %ld passes, %d tronks: first seek to the end %.1f ms; 200 seeks to "
                "random passes: median %.2f ms, slowest %.2f ms\n",
                last, static_cast<int>(tk::no_of_progs), first, times[times.size() / 2],
                times.back());
    std::printf("snapshots: %zu, every %ld passes, %.1f KB each, %.1f MB in all\n",
                tk::snapshots::count(), tk::snapshots::every(),
                static_cast<double>(tk::snapshots::bytes()) / 1024 /
                    static_cast<double>(tk::snapshots::count()),
                static_cast<double>(tk::snapshots::bytes()) / (1024 * 1024));
    pc::take_transcript();
    return 0;
}
