// The page's driver of a battle. main begins the start-up and returns; the
// page's loop then calls tk_step from the browser's tasks, and each call
// takes the start-up and the battle on for a share of a frame and says what
// it stands at: more to do (the page calls again at its next task, so an
// unpaced battle leaves the browser its turn between any two calls), or a
// wait for the pace, a key, an INPUT line or a pause's time (the page calls
// again at its next frame), or its end (the page keeps what the battle wrote,
// then ends the run with tk_finish). Keys come in through the canvas's key
// events between the calls.
#include <emscripten.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "canvas/canvas.h"
#include "pc.h"
#include "tronk.h"

namespace tk {
namespace {

// What a call of tk_step returns to the page.
enum step_result : int {
    STEP_MORE = 0,    // the share of the frame is spent: call again at once
    STEP_PACE = 1,    // the next pass is not due yet
    STEP_KEY = 2,     // a halt or an error report waits for a key
    STEP_KEY_FOR = 3, // a pause waits for a key or its time
    STEP_END = 4,     // the battle is over: tk_status gives the run's exit status
    STEP_LINE = 5,    // an INPUT waits for the keys of its line
};

constexpr int FRAME_MS = 17;      // a pass this late at its pacing point still counts as in time
constexpr long PACE_SPARE_MS = 4; // of a pace's wait, left to the pass when fighting ahead in it
// A look at the browser's clock costs as much as several passes of a light
// battle, so the stops between two looks grow while looks come this close
// together and shrink again when they come farther apart than the longest.
constexpr double LOOK_MIN_MS = 0.25;
constexpr double LOOK_MAX_MS = 1.0;
constexpr int STOPS_PER_LOOK_MAX = 256;

enum class stage { starting, fighting, over };

run_options game;             // the command line's game, while it is fought
stage at = stage::over;       // where the run stands
int run_status = EXIT_FOUGHT; // the run's exit status, once the battle is over
stop waiting;                 // where the battle stands: `more` when it waits for nothing
double pause_ends = 0.0;      // when the pause it stands at is over, ms
int stops_per_look = 1;       // stops between two looks at the clock

double now_ms() {
    return emscripten_get_now();
}

// Whether the battle still waits at `s`.
bool still_waits(const stop& s) {
    switch (s.what) {
    case need::pace: return pc::pace_left_ms() > 0;
    case need::key:
    case need::line: return pc::kbhit() == 0 && pc::keys_can_come();
    case need::key_for: return pc::kbhit() == 0 && pc::keys_can_come() && now_ms() < pause_ends;
    default: return false;
    }
}

step_result waiting_for(const stop& s) {
    switch (s.what) {
    case need::key: return STEP_KEY;
    case need::key_for: return STEP_KEY_FOR;
    case need::line: return STEP_LINE;
    default: return STEP_PACE;
    }
}

// `s` with what its wait needs to know.
stop to_wait(const stop& s) {
    if (s.what == need::pace) pc::pace_point(FRAME_MS);
    if (s.what == need::key_for) pause_ends = now_ms() + s.wait_ms;
    return s;
}

// The next stop of the start-up; once it is over, the battle begins.
stop next_start_stop() {
    const stop s = advance_start();
    if (s.what != need::end) return to_wait(s);
    begin_battle();
    seeking::begin();
    at = stage::fighting;
    return stop{};
}

// The next stop of the battle, with what it asks of seeking.
stop next_stop() {
    if (at == stage::starting) return next_start_stop();
    const stop s = advance(until::pass);
    if (s.what == need::end) {
        run_status = end_game(game, s.status);
        at = stage::over;
    }
    return to_wait(seeking::at_stop(s));
}

// Whether the budget ending at `spent_at` is spent; `looked` is when the
// clock was last read, and the stride follows how far apart the looks come.
bool budget_spent(double spent_at, double& looked) {
    const double now = now_ms();
    const double apart = now - std::exchange(looked, now);
    if (apart < LOOK_MIN_MS && stops_per_look < STOPS_PER_LOOK_MAX) stops_per_look *= 2;
    if (apart > LOOK_MAX_MS && stops_per_look > 1) stops_per_look /= 2;
    return now >= spent_at;
}

// While the pass waits for its pace, the rest of the frame's budget goes to
// fighting a replay ahead, as far as the pace leaves time before it is due.
void spend_pace_wait(double spent_at) {
    if (waiting.what != need::pace) return;
    const double left =
        std::min(static_cast<double>(pc::pace_left_ms() - PACE_SPARE_MS), spent_at - now_ms());
    seeking::ahead_in_frame(static_cast<int>(left));
}

int step_for(double budget_ms) {
    double looked = now_ms();
    const double spent_at = looked + budget_ms;
    // A look at the keys takes them in while the battle waits.
    pc::kbhit();
    for (int stops = 1;; ++stops) {
        if (at == stage::over) return STEP_END;
        if (still_waits(waiting)) {
            spend_pace_wait(spent_at);
            return waiting_for(waiting);
        }
        if (waiting.what == need::pace) pc::pace_done();
        waiting = next_stop();
        if (stops % stops_per_look == 0 && budget_spent(spent_at, looked)) return STEP_MORE;
    }
}

} // namespace

int begin_page_game(const run_options& o) {
    game = o;
    begin_start(game_start(game));
    waiting = stop{};
    at = stage::starting;
    return EXIT_FOUGHT;
}

} // namespace tk

// Whether main began a battle for the page's loop to fight; when it did
// not, it is over, and tk_finish ends it.
extern "C" EMSCRIPTEN_KEEPALIVE int tk_fighting() {
    return tk::at != tk::stage::over ? 1 : 0;
}

extern "C" EMSCRIPTEN_KEEPALIVE int tk_status() {
    return tk::run_status;
}

// Fights the battle begun for the page for about `budget_ms`; see step_result.
// Each call ends by showing the picture (the battle, the afterglow fading,
// the status bar's clock) when a frame is due: the browser paints after it.
extern "C" EMSCRIPTEN_KEEPALIVE int tk_step(double budget_ms) {
    try {
        const int result = tk::step_for(budget_ms);
        pc::canvas::show_frame();
        return result;
    } catch (const tk::refusal& r) {
        pc::exit(tk::refused(r));
    }
}

// The replay's timeline for the page's slider: its last pass, and the
// passes in which tronks were destroyed, one at a time.
extern "C" EMSCRIPTEN_KEEPALIVE long tk_last_pass() {
    return tk::last_pass();
}

// How far the timeline seeks at once: see seeking::ready_pass.
extern "C" EMSCRIPTEN_KEEPALIVE long tk_ready_pass() {
    return tk::seeking::ready_pass();
}

extern "C" EMSCRIPTEN_KEEPALIVE int tk_destroyed_count() {
    return static_cast<int>(tk::destroyed_passes().size());
}

extern "C" EMSCRIPTEN_KEEPALIVE long tk_destroyed_pass(int i) {
    const std::vector<long> passes = tk::destroyed_passes();
    return i >= 0 && i < static_cast<int>(passes.size()) ? passes[i] : 0;
}

// Goes to the start of `pass` of the replay and shows it halted there; ""
// when it did, else why not, and the battle stands as it stood.
extern "C" EMSCRIPTEN_KEEPALIVE const char* tk_seek(long pass) {
    static std::string why;
    try {
        why = tk::seek_to(pass);
    } catch (const tk::refusal& r) {
        pc::exit(tk::refused(r));
    }
    if (why.empty()) pc::canvas::show_now(); // shows the pass reached
    return why.c_str();
}
