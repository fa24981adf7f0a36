// Snapshots of a battle under way, and the store of them that a replay keeps
// to be shown from any pass: a snapshot restored and fought on gives the same
// battle, pixels and transcript as fighting straight through.
#include <algorithm>
#include <utility>

#include "pc.h"
#include "tronk.h"

namespace tk {
namespace {

constexpr long SNAPSHOT_EVERY = 100; // passes between snapshots at first
constexpr std::size_t KEPT = 512;    // snapshots kept at most
// A seek far ahead of the snapshots keeps one in FAR_SHARE of those due on
// its way, and all of the last NEAR_KEPT: a snapshot of a busy screen costs
// as much as fighting tens of passes (hundreds in the page), so its first
// seek lands sooner, and the passes just before it, where the next seeks go,
// are as near to a snapshot as ever. A later seek between the few fights at
// most FAR_SHARE intervals of passes, and keeps the snapshots on its own way.
constexpr long FAR_SHARE = 30, NEAR_KEPT = 3;

// The slots, the tronks and the driver's settings that every module shares.
saved_part save_shared() {
    saved_part p = copies_of(slots, last_scan, stop_report, statement_at, curr_prog, no_of_progs,
                             progs_running, soundstatus, lastkey, end_number, duration, systime,
                             strt_time, game_clock, watch::shown);
    saved_part arena = copies_of(robotdata, scanbuf);
    for (const robot& r : robotdata)
        arena.bytes += r.shape.size();
    return joined({std::move(p), std::move(arena)});
}

// The PC's part, in the form of the battle's parts.
saved_part save_pc() {
    pc::SavedState s = pc::save_state();
    return {std::move(s.restore), s.bytes};
}

struct snapshot_store {
    std::vector<battle_snapshot> kept; // by pass
    long every = SNAPSHOT_EVERY;
};
snapshot_store snaps;

// Every other snapshot goes (the first stays), and the interval doubles.
void thin_out() {
    snaps.every *= 2;
    std::erase_if(snaps.kept,
                  [](const battle_snapshot& s) { return s.pass > 1 && s.pass % snaps.every != 0; });
}

// Keeps `s` in pass order: none of its pass is kept yet.
void keep(battle_snapshot s) {
    auto at = std::lower_bound(snaps.kept.begin(), snaps.kept.end(), s.pass,
                               [](const battle_snapshot& k, long p) { return k.pass < p; });
    snaps.kept.insert(at, std::move(s));
    if (snaps.kept.size() > KEPT) thin_out();
}

// The latest snapshot of a pass at most `pass`, or none.
const battle_snapshot* latest_kept(long pass) {
    auto at = std::upper_bound(snaps.kept.begin(), snaps.kept.end(), pass,
                               [](long p, const battle_snapshot& k) { return p < k.pass; });
    return at == snaps.kept.begin() ? nullptr : &*--at;
}

} // namespace

saved_part joined(std::vector<saved_part> parts) {
    saved_part all;
    for (const saved_part& p : parts)
        all.bytes += p.bytes;
    all.restore = [parts = std::move(parts)] {
        for (const saved_part& p : parts)
            p.restore();
    };
    return all;
}

battle_snapshot take_snapshot() {
    return {std::max<long>(1, pass_number()),
            joined({save_shared(), save_battle_loop(), save_report(), save_watched(),
                    save_journal_place(), save_pc()})};
}

void restore_snapshot(const battle_snapshot& s) {
    s.battle.restore();
    for (int slot = 0; slot < MAX_PROGS; ++slot) {
        forget_tokens(slot);
        forget_statements(slot);
    }
}

namespace snapshots {

void start() {
    forget();
    keep(take_snapshot());
}

void at_pace() {
    const long pass = pass_number();
    if (pass % snaps.every == 0 && latest(pass) != pass) keep(take_snapshot());
}

void on_way_to(long target) {
    const long pass = pass_number();
    if (pass % (FAR_SHARE * snaps.every) == 0 || target - pass <= NEAR_KEPT * snaps.every)
        at_pace();
}

void forget() {
    snaps = snapshot_store{};
}

long latest(long pass) {
    const battle_snapshot* s = latest_kept(pass);
    return s != nullptr ? s->pass : 0;
}

long restore_before(long pass) {
    const battle_snapshot* s = latest_kept(pass);
    if (s == nullptr) return 0;
    restore_snapshot(*s);
    return s->pass;
}

std::size_t count() {
    return snaps.kept.size();
}

std::size_t bytes() {
    std::size_t n = 0;
    for (const battle_snapshot& s : snaps.kept)
        n += s.battle.bytes;
    return n;
}

long every() {
    return snaps.every;
}

} // namespace snapshots
} // namespace tk
