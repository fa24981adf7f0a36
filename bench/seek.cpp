// How fast a replay seeks: battles lasting 30,000 passes (the examples and an
// idle tronk; ten melee tronks) are recorded, then replayed in process as the
// window replays them and sought to their end: at once, fighting all of it
// (five times from the start, the median given),
// then to 200 passes picked at random, back and forward; and once it has been
// shown until the passes ahead were fought while it waited for its pace, the
// same again.
// Prints the times and what the snapshots take. With --window the replay is
// shown in a window (run it under a display, such as xvfb-run's), as a player
// would seek in it. With --once it makes only one first seek at once to the
// end of ten melee tronks, for a tool that counts what the seek does
// (bench/run.sh counts its instructions).
//
//   seek_bench [--window] [--once] SOURCE_DIR WORK_DIR
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "pc.h"
#include "tronk.h"

namespace {

constexpr int RANDOM_SEEKS = 200;
constexpr int AT_ONCE_RUNS = 5; // first seeks at once, each from the start: the machine is shared
constexpr int SHOWN_SPEED = 10; // passes a second, the window's own pace

struct seek_case {
    const char* name;
    std::vector<std::string> files;
};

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

void record_battle(const seek_case& c, const std::string& path) {
    tk::run_options o;
    o.headless = o.seeded = o.game_clock = true;
    o.seed = 1;
    o.files = c.files;
    o.record = path;
    const int speed = pc::get_speed();
    pc::set_speed(0); // what is timed is the replay: the record is made unseen
    pc::run_unseen(true);
    tk::run_game(o);
    pc::run_unseen(false);
    pc::set_speed(speed);
}

void start_replay(const std::string& path, bool window) {
    tk::run_options o;
    o.replay = path;
    o.headless = !window;
    if (const std::string why = tk::open_replay(o); !why.empty()) {
        std::fprintf(stderr, "seek_bench: %s\n", why.c_str());
        std::exit(1);
    }
    tk::start_battle(tk::replay_start(o));
    tk::begin_battle();
    pc::feed_input("a"); // a key can come, as in a window: the replay keeps snapshots
    tk::seeking::begin();
}

// Shows the replay as a window does, at SHOWN_SPEED, until it has been
// fought ahead to the snapshot before its last pass; the passes shown.
long show_until_fought_ahead(long last) {
    const int speed = pc::get_speed();
    pc::set_speed(SHOWN_SPEED);
    long shown = 0;
    while (tk::snapshots::latest(last) < last / tk::snapshots::every() * tk::snapshots::every()) {
        const tk::stop s = tk::seeking::at_stop(tk::advance(tk::until::pass), true);
        if (s.what == tk::need::end) break;
        if (s.what != tk::need::pace) continue;
        pc::pace_pass();
        ++shown;
    }
    pc::set_speed(speed);
    return shown;
}

// The first seek to the end of a replay just started, AT_ONCE_RUNS times
// from its start again: the median.
double first_seek_at_once(bool window) {
    std::vector<double> times;
    for (int i = 0; i < AT_ONCE_RUNS; ++i) {
        start_replay("long.json", window);
        times.push_back(timed_seek(tk::last_pass()));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// RANDOM_SEEKS seeks to passes picked at random up to `last`: their times, in order.
std::vector<double> random_seeks(long last) {
    std::vector<double> times;
    unsigned x = 12345;
    for (int i = 0; i < RANDOM_SEEKS; ++i) {
        x = x * 1103515245u + 12345u;
        times.push_back(timed_seek(1 + static_cast<long>((x >> 8) % static_cast<unsigned>(last))));
    }
    std::sort(times.begin(), times.end());
    return times;
}

// The replay of case c: the first seek to its end, at once and once shown
// until it has been fought ahead, then random ones.
void bench(const seek_case& c, bool window) {
    record_battle(c, "long.json");
    const double at_once = first_seek_at_once(window);
    const long last = tk::last_pass();
    const std::vector<double> after_at_once = random_seeks(last);
    start_replay("long.json", window);
    const long shown = show_until_fought_ahead(last);
    const double first = timed_seek(last);
    const std::vector<double> times = random_seeks(last);
    std::printf("%s, %s: %ld passes, %d tronks\n", c.name, window ? "window" : "headless", last,
                static_cast<int>(tk::no_of_progs));
    std::printf("  first seek to the end: at once %.1f ms (median of %d); once fought ahead while "
                "%ld passes were shown (%.1f s at %d a second) %.2f ms\n",
                at_once, AT_ONCE_RUNS, shown, static_cast<double>(shown) / SHOWN_SPEED, SHOWN_SPEED,
                first);
    std::printf("  %d seeks to random passes after the first at once: median %.2f ms, slowest "
                "%.2f ms\n",
                RANDOM_SEEKS, after_at_once[after_at_once.size() / 2], after_at_once.back());
    std::printf("  %d seeks to random passes once fought ahead: median %.2f ms, slowest %.2f ms\n",
                RANDOM_SEEKS, times[times.size() / 2], times.back());
    std::printf("  snapshots: %zu, every %ld passes, %.1f KB each, %.1f MB in all\n",
                tk::snapshots::count(), tk::snapshots::every(),
                static_cast<double>(tk::snapshots::bytes()) / 1024 /
                    static_cast<double>(tk::snapshots::count()),
                static_cast<double>(tk::snapshots::bytes()) / (1024 * 1024));
    tk::reset_battle();
    pc::take_transcript();
}

std::vector<seek_case> cases(const std::string& top) {
    seek_case examples{"examples and an idle tronk", {}};
    for (const char* t : {"dodger", "duck", "hunter", "runner", "sniper", "turret"})
        examples.files.push_back(top + "/examples/" + t + ".tk");
    examples.files.push_back("idle.tk");
    return {examples, {"ten melee tronks", std::vector<std::string>(10, top + "/bench/melee.tk")}};
}

// The replay of case c recorded and started, then sought once to its end.
void seek_once(const seek_case& c, bool window) {
    record_battle(c, "long.json");
    start_replay("long.json", window);
    std::printf("first seek to the end at once: %.1f ms\n", timed_seek(tk::last_pass()));
}

} // namespace

int main(int argc, char** argv) {
    bool window = false, once = false;
    int at = 1;
    for (; at < argc && argv[at][0] == '-'; ++at) {
        if (std::strcmp(argv[at], "--window") == 0)
            window = true;
        else if (std::strcmp(argv[at], "--once") == 0)
            once = true;
        else
            break;
    }
    if (argc - at != 2) {
        std::fprintf(stderr, "usage: seek_bench [--window] [--once] SOURCE_DIR WORK_DIR\n");
        return 2;
    }
    const std::string top = argv[argc - 2];
    if (chdir(argv[argc - 1]) != 0) return 2;
    std::FILE* idle = std::fopen("idle.tk", "w");
    if (idle == nullptr) return 2;
    std::fputs("10 GOTO 10\n", idle);
    std::fclose(idle);
    setenv("TKTIME", "3000", 1);
    setenv("TKNUMBER", "0", 1);
    setenv("TKNOPAUSE", "", 1);
    pc::capture_transcript(true);
    pc::start({.headless = !window});
    if (window && pc::is_headless()) return 2;
    if (once) {
        seek_once(cases(top).back(), window);
        return 0;
    }
    for (const seek_case& c : cases(top))
        bench(c, window);
    return 0;
}
