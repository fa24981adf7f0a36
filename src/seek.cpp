// Seeking in a replay: its keys, and the way to any pass, back or forward.
// The latest snapshot before the pass is restored (or the battle goes on
// from where it stands, when that is nearer) and fought unseen, unpaced and
// silent to the start of the pass, where the battle halts and is shown.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pc.h"
#include "tronk.h"

namespace tk {
namespace {

constexpr long LONG_STEP = 100; // passes of Page Up and Page Down

struct seek_state {
    long asked = 0;               // the pass a key asked for; 0: none
    std::string message;          // why the last seek did not go
    bool keeps_snapshots = false; // the battle keeps snapshots to seek in
};
seek_state seek;

// Why a seek is not done: said in full to the caller, and short on the
// status bar, where it stands in the place of REPLAY.
struct refused_seek {
    std::string said, shown;
};

// Why this battle cannot seek at all, if it cannot.
std::optional<refused_seek> cannot_seek() {
    if (!replays::replaying || snapshots::count() == 0)
        return refused_seek{"no replay is shown here to seek in", "NO SEEK"};
    if (replays::recorded.version != game_version)
        return refused_seek{"the replay was recorded by version " +
                                pc::shown_text(replays::recorded.version) + " and this is " +
                                game_version,
                            "OTHER VERSION"};
    if (battle_ending()) return refused_seek{"the battle has ended", "NO SEEK"};
    if (replays::prerolling()) return refused_seek{"the replay is not shown yet", "NO SEEK"};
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

// Fights on unseen to the start of pass `target`; false when the battle
// stopped on the way (it ended, or waits for a key that a replay does not give).
bool fight_to(long target) {
    go_on();
    for (;;) {
        const stop s = advance(until::turn);
        if (battle_ending()) return false;
        if (s.what == need::pace) {
            snapshots::at_pace();
            if (pass_number() >= target) return true;
        } else if ((s.what == need::key || s.what == need::line) && !go_on()) {
            return false;
        }
    }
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
    pc::hold_transcript(true);
    go_to(pass);
    pc::hold_transcript(false);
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

void begin() {
    seek.keeps_snapshots = replays::replaying && pc::keys_can_come();
    if (seek.keeps_snapshots) snapshots::start();
}

void at_stop(const stop& s) {
    if (s.what == need::seek) go();
    if (s.what == need::pace && seek.keeps_snapshots) snapshots::at_pace();
}

} // namespace seeking
} // namespace tk
