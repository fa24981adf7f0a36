// Seeking in a replay: its keys, and the way to any pass, back or forward.
// The latest snapshot before the pass is restored (or the battle goes on
// from where it stands, when that is nearer) and fought unseen, unpaced and
// silent to the start of the pass, where the battle halts and is shown.
#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pc.h"
#include "tronk.h"

namespace tk {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long LONG_STEP = 100; // passes of Page Up and Page Down
// Fighting ahead of the pass shown goes in shares of at most AHEAD_MOST: at a
// pacing point a quarter of the pass's time, and while the replay is halted
// the whole share, then a wait of AHEAD_KEY_WAIT for a key before the next.
constexpr milliseconds AHEAD_MOST{25};
constexpr milliseconds AHEAD_KEY_WAIT{8};
// A driver that waits for the pace itself fights ahead for all of the wait
// but AHEAD_SPARE, in shares of AHEAD_FRAME, a frame of the window.
constexpr milliseconds AHEAD_FRAME{16};
constexpr milliseconds AHEAD_SPARE{8};

struct seek_state {
    long asked = 0;               // the pass a key asked for; 0: none
    std::string message;          // why the last seek did not go
    bool keeps_snapshots = false; // the battle keeps snapshots to seek in
    bool ahead = false;           // passes beyond the furthest snapshot are to be fought ahead
};
seek_state seek;

// Why a seek is not done: said in full to the caller, and short on the
// status bar, where it stands in the place of REPLAY.
struct refused_seek {
    std::string said, shown;
};

// Why this battle cannot seek at all, if it cannot.
std::optional<refused_seek> cannot_seek() {
    if (!replays::replaying) return refused_seek{"no replay is shown here to seek in", "NO SEEK"};
    if (replays::recorded.version != game_version)
        return refused_seek{"the replay was recorded by version " +
                                pc::shown_text(replays::recorded.version) + " and this is " +
                                game_version,
                            "OTHER VERSION"};
    if (battle_over()) return refused_seek{"the battle has ended", "NO SEEK"};
    // A replay keeps its first snapshot once its battle begins: before that
    // (its start-up) there is nothing shown to seek in yet.
    if (snapshots::count() == 0 || replays::prerolling())
        return refused_seek{"the replay is not shown yet", "NO SEEK"};
    return std::nullopt;
}

std::optional<refused_seek> no_pass(long pass) {
    if (pass >= 1 && pass <= last_pass()) return std::nullopt;
    const std::string n = std::to_string(pass);
    return refused_seek{"there is no pass " + n + ": the replay has passes 1 to " +
                            std::to_string(last_pass()),
                        "NO PASS " + n};
}

// The pass shown now: the one under way, or the first before it starts.
long shown_pass() {
    return std::max(1L, pass_number());
}

// While it stands, the battle is fought unseen: it is not shown or heard,
// writes no transcript, and reads none of the keys that come meanwhile,
// which wait for the battle shown.
struct unseen_fight {
    unseen_fight() {
        pc::hold_transcript(true);
        pc::run_unseen(true);
        pc::hold_keys(true);
    }
    ~unseen_fight() {
        pc::hold_keys(false);
        pc::run_unseen(false);
        pc::hold_transcript(false);
    }
    unseen_fight(const unseen_fight&) = delete;
    unseen_fight& operator=(const unseen_fight&) = delete;
};

// Fights on, keeping the snapshots that `keep` finds due at the end of each
// pass, to the start of the first pass at which `done` holds; false when the
// battle stopped on the way (it ended, or waits for a key that a replay does
// not give).
template <class Done, class Keep>
bool fight_on(Done done, Keep keep) {
    go_on();
    for (;;) {
        const stop s = advance(until::unseen);
        if (battle_ending()) return false;
        if (s.what == need::pace) {
            pc::kbhit(); // the window's events, taken now and then: the keys are held
            keep();
            if (done()) return true;
        } else if ((s.what == need::key || s.what == need::line) && !go_on()) {
            return false;
        }
    }
}

bool fight_to(long target) {
    return fight_on([target] { return pass_number() >= target; },
                    [target] { snapshots::on_way_to(target); });
}

// Whether the replay still fights ahead of the pass shown: not once it has
// been fought to its end or its ending has begun, nor while it cannot seek,
// nor while a trace or a breakpoint would see the passes fought ahead.
bool fights_ahead() {
    return seek.ahead && !battle_ending() && !cannot_seek() && !watch::tracing() &&
           !watch::breaking();
}

// Fights on unseen from the furthest snapshot for about `share` (up to the
// first snapshot due after it), so that a seek finds its snapshot there
// before it is asked for, and puts the battle shown back as it stood.
void fight_ahead(clock::duration share) {
    const clock::time_point until = clock::now() + share;
    const battle_snapshot shown = take_snapshot();
    const unseen_fight unseen;
    snapshots::restore_before(LONG_MAX);
    seek.ahead = fight_on(
        [until] {
            return snapshots::latest(pass_number()) == pass_number() && clock::now() >= until;
        },
        snapshots::at_pace);
    restore_snapshot(shown);
}

// Fights ahead in shares of at most AHEAD_FRAME while the pass waits for its
// pace, all but AHEAD_SPARE of the wait, until a key comes: between two
// shares the window is shown, its afterglow going on.
void fight_ahead_till_due() {
    pc::pace_point(0);
    for (milliseconds left{pc::pace_left_ms()};
         left > AHEAD_SPARE && fights_ahead() && !pc::kbhit();
         left = milliseconds{pc::pace_left_ms()})
        fight_ahead(std::min(AHEAD_FRAME, left - AHEAD_SPARE));
}

// From the latest snapshot before `target`, or from here when that is nearer.
void go_to(long target) {
    const long here = pass_number();
    if (target <= here || snapshots::latest(target) > here) {
        if (snapshots::restore_before(target) < target) fight_to(target);
    } else {
        fight_to(target);
    }
}

// The pass that key k asks for from pass `from`; none when it is no seek key.
std::optional<long> pass_of_key(int k, long from) {
    switch (k - 256) {
    case pc::KEY_LEFT: return from - 1;
    case pc::KEY_RIGHT: return from + 1;
    case pc::KEY_PGUP: return from - LONG_STEP;
    case pc::KEY_PGDN: return from + LONG_STEP;
    case pc::KEY_HOME: return 1;
    case pc::KEY_END: return last_pass();
    default: return std::nullopt;
    }
}

} // namespace

long last_pass() {
    return std::max(1L, replays::recorded.passes);
}

std::vector<long> destroyed_passes() {
    return replays::replaying ? replays::recorded.destroyed : std::vector<long>{};
}

std::string seek_to(long pass) {
    std::optional<refused_seek> no = cannot_seek();
    if (!no) no = no_pass(pass);
    seek.message = no ? no->shown : "";
    if (no) return no->said;
    {
        const unseen_fight unseen;
        go_to(pass);
    }
    pc::nosound();
    pc::forget_afterglow();
    halt_here();
    return "";
}

namespace seeking {

bool key(int k) {
    const std::optional<long> to = pass_of_key(k, shown_pass());
    if (!replays::replaying || !to) return false;
    seek.asked = std::clamp(*to, 1L, last_pass());
    return true;
}

bool asked() {
    return seek.asked != 0;
}

void go() {
    const long pass = std::exchange(seek.asked, 0);
    if (pass != 0) seek_to(pass);
}

std::string message() {
    return seek.message;
}

void reset() {
    seek = seek_state{};
}

void went_on() {
    seek.message.clear();
}

void begin() {
    seek.keeps_snapshots = seek.ahead = replays::replaying && pc::keys_can_come();
    if (seek.keeps_snapshots) snapshots::start();
}

stop at_stop(const stop& s, bool whole_pace) {
    if (s.what == need::seek) go();
    if (s.what == need::pace && seek.keeps_snapshots) snapshots::at_pace();
    if (!fights_ahead()) return s;
    if (s.what == need::pace && pc::get_speed() > 0) {
        if (whole_pace)
            fight_ahead_till_due();
        else
            fight_ahead(
                std::min<clock::duration>(AHEAD_MOST, milliseconds(1000) / pc::get_speed() / 4));
    }
    if (s.what != need::key) return s;
    fight_ahead(AHEAD_MOST);
    return stop{need::key_for, static_cast<int>(AHEAD_KEY_WAIT.count())};
}

void ahead_in_frame(int share_ms) {
    if (share_ms > 0 && fights_ahead()) fight_ahead(std::min(AHEAD_MOST, milliseconds(share_ms)));
}

long ready_pass() {
    if (!seek.keeps_snapshots) return 0;
    return seek.ahead ? snapshots::latest(LONG_MAX) : last_pass();
}

} // namespace seeking
} // namespace tk
