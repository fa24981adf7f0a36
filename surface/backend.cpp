// Start-up and shutdown of the emulated PC, the choice between the window
// and the headless backend, pacing of battle passes, waits and the speaker.
// Without start() the layer is headless with a VGA display.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "surface.h"

namespace pc {
namespace detail {
namespace {

bool started = false;                            // start() has run
bool had_window = false;                         // the window backend was chosen
int speed = 0;                                   // passes per second, 0: unpaced
bool pass_seen = false;                          // a pass has been paced before
std::chrono::steady_clock::time_point last_pass; // when the last pass was due
std::chrono::steady_clock::time_point pass_due;  // when the pass at its pacing point is due
bool pass_early = false;                         // and it came before that time
bool sounding = false;                           // a tone was given since the speaker was silenced

} // namespace
} // namespace detail

using namespace detail;

bool adapter_from_name(std::string_view name, Adapter* adapter) {
    constexpr std::pair<std::string_view, Adapter> names[] = {{"vga", Adapter::vga},
                                                              {"ega", Adapter::ega},
                                                              {"cga", Adapter::cga},
                                                              {"herc", Adapter::herc}};
    for (const auto& [n, a] : names)
        if (n == name) {
            *adapter = a;
            return true;
        }
    return false;
}

void start(const Config& cfg) {
    if (started) return;
    started = true;
    set_adapter(cfg.adapter);
    set_afterglow(cfg.afterglow);
    set_tint(cfg.tint);
    install_exit_hooks();
    if (!cfg.headless) {
        std::string why;
        had_window = window_start(cfg.adapter, &why);
        if (!had_window) {
            transcript_flush();
            std::fprintf(stderr, "No display (%s): running headless, keys from standard input.\n",
                         why.c_str());
        }
    }
    if (!had_window) keyboard_start();
    speed = cfg.speed >= 0 ? cfg.speed : (had_window ? 10 : 0);
}

void shutdown() {
    tone_off();
    window_stop();
    shutdown_at_exit();
}

// An exit can come from inside the window library itself, when the display
// has gone away; talking to the window again then never returns. The system
// takes the window and the sound device back with the process, so only the
// terminal and the transcript are put right here.
void detail::shutdown_at_exit() {
    terminal_restore();
    transcript_end_line();
    std::fflush(stdout);
}

bool is_headless() {
    return !had_window;
}

void set_speed(int passes_per_second) {
    speed = passes_per_second > 0 ? passes_per_second : 0;
}
int get_speed() {
    return speed;
}

// A pass waits until 1/speed seconds after the previous one was due; a pass
// that took longer starts the count afresh instead of being made up for.
void pace_point(int late_ms) {
    using namespace std::chrono;
    pass_early = false;
    if (speed <= 0 || !pass_seen) return;
    auto period = duration_cast<steady_clock::duration>(duration<double>(1.0 / speed));
    pass_due = last_pass + period;
    pass_early = steady_clock::now() < pass_due + milliseconds(late_ms);
}

int pace_left_ms() {
    using namespace std::chrono;
    if (!pass_early || window_closed()) return 0; // once closed, nothing waits for it
    auto left = ceil<milliseconds>(pass_due - steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

void pace_done() {
    if (speed <= 0) { // unpaced: no clock to read
        pass_seen = false;
    } else {
        last_pass = pass_early ? pass_due : std::chrono::steady_clock::now();
        pass_seen = true;
    }
    pump();
}

void pace_pass() {
    pace_point(0);
    if (pace_left_ms() > 0) {
        if (window_open())
            idle_wait(pace_left_ms());
        else
            std::this_thread::sleep_until(pass_due);
    }
    pace_done();
}

void sleep(unsigned seconds) {
    idle_wait(static_cast<long long>(seconds) * 1000);
}

void sound(unsigned hz) {
    if (hz <= 18 || running_unseen()) return;
    tone(hz);
    sounding = true;
}

bool sound_device() {
    return detail::sound_device();
}

// The battle silences the speaker after every turn: only one given a tone
// since is called (the page's audio schedules a change of its gain at every
// call). A battle running unseen is silent already.
void nosound() {
    if (!sounding || running_unseen()) return;
    tone_off();
    sounding = false;
}

} // namespace pc
