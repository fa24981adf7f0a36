// The battle summary: what every tronk did in a battle (shells, hits, damage
// dealt, statements, how it ended), counted while the battle runs and put in
// place order once it is over. Counting reads the battle and never steers it.
#include <algorithm>
#include <climits>
#include <string>

#include "pc.h"
#include "tronk.h"

namespace tk {

std::array<tally, MAX_PROGS> tallies{};
std::int64_t turns_taken = 0;
battle_summary last_battle{};

namespace {

// How long a tronk lasted: passes played while it still runs.
std::int32_t survived(int s, std::int32_t passes) {
    const tally& t = tallies[s];
    return running[s] == 1 || t.stopped_at == 0 ? passes : t.stopped_at;
}

// Sort key of a place: running tronks first, then the later a stop the better.
std::int64_t standing(int s, std::int32_t passes) {
    return running[s] == 1 ? INT64_MAX : survived(s, passes);
}

int place_of(int s, std::int32_t passes) {
    int better = 0;
    for (int i = 0; i < no_of_progs && i < MAX_PROGS; ++i)
        better += standing(i, passes) > standing(s, passes);
    return better + 1;
}

float value_of(const variable* v) {
    return v != nullptr ? v->value : 0.0F;
}

tronk_summary summary_of(int s, std::int32_t passes) {
    const robot& r = robotdata[s];
    tronk_summary t;
    t.name = r.name;
    t.chksum = r.chksum & 0xFF;
    t.place = place_of(s, passes);
    t.won = running[s] == 1;
    t.counts = tallies[s];
    t.damage = value_of(r.dmge);
    t.power = value_of(r.powr);
    t.survived = survived(s, passes);
    return t;
}

const char* ending_text(battle_end how) {
    switch (how) {
    case battle_end::destruction: return "End of battle";
    case battle_end::time_out: return "Time exceeded";
    default: return "Battle aborted";
    }
}

std::string destroyed_text(const tally& t) {
    return "destroyed at pass " + std::to_string(t.destroyed_at);
}

// "running", "destroyed at pass N", or the error that stopped the program
// (a stopped tronk can still be shelled to pieces afterwards).
std::string how_it_ended(const tally& t) {
    if (!t.failed) return t.destroyed_at != 0 ? destroyed_text(t) : "running";
    std::string text =
        "error in line " + std::to_string(t.error_line) + ": " + e[static_cast<int>(t.error)];
    return t.destroyed_at != 0 ? text + ", " + destroyed_text(t) : text;
}

} // namespace

/* ---- Entry points ---------------------------------------------------------- */

std::int32_t current_pass() {
    if (no_of_progs <= 0 || turns_taken <= 0) return 1;
    return static_cast<std::int32_t>(
        std::min<std::int64_t>((turns_taken - 1) / no_of_progs + 1, INT32_MAX));
}

void note_fired() {
    ++tallies[curr_prog].shells_fired;
}

void note_hit(int target, double damage, bool by_shell) {
    if (target == curr_prog) return;
    tally& t = tallies[curr_prog];
    t.damage_dealt += damage;
    if (!by_shell || t.last_hit == t.shells_fired) return;
    t.last_hit = t.shells_fired;
    ++t.shells_hit;
}

void note_destroyed(int slot) {
    tally& t = tallies[slot];
    if (t.destroyed_at == 0) t.destroyed_at = current_pass();
    if (t.stopped_at == 0) t.stopped_at = current_pass();
}

void note_error(const recovery& r) {
    tally& t = tallies[r.slot];
    t.failed = true;
    t.error = r.error;
    t.error_line = r.line;
    if (t.stopped_at == 0) t.stopped_at = current_pass();
}

battle_summary summarise(battle_end how) {
    battle_summary b;
    b.ending = how;
    b.passes = no_of_progs > 0 ? current_pass() : 0;
    for (int s = 0; s < no_of_progs && s < MAX_PROGS; ++s)
        b.tronks.push_back(summary_of(s, b.passes));
    std::stable_sort(
        b.tronks.begin(), b.tronks.end(),
        [](const tronk_summary& x, const tronk_summary& y) { return x.place < y.place; });
    return b;
}

void print_summary(const battle_summary& b) {
    pc::printf("\nBattle summary: %s after %ld passes.\n", ending_text(b.ending),
               static_cast<long>(b.passes));
    pc::printf("Place Tronk        Damage  Power Fired  Hits  Dealt Statements  Ending\n");
    for (const tronk_summary& t : b.tronks)
        pc::printf("%5d %-12s %6.1f %6.1f %5ld %5ld %6.1f %10lld  %s\n", t.place, t.name.c_str(),
                   static_cast<double>(t.damage), static_cast<double>(t.power),
                   static_cast<long>(t.counts.shells_fired), static_cast<long>(t.counts.shells_hit),
                   t.counts.damage_dealt, static_cast<long long>(t.counts.statements),
                   how_it_ended(t.counts).c_str());
}

} // namespace tk
