// The driver of a battle run in this process (the window's or a headless
// one): it asks the battle for its steps and does every wait they call for,
// pacing the passes and waiting for keys (an error report, a halt, the keys
// of an INPUT line) and for the time of the pauses (start-up and ending).
#include <vector>

#include "pc.h"
#include "tronk.h"

namespace tk {

void wait_as_asked(const stop& s) {
    switch (s.what) {
    case need::pace: pc::pace_pass(); return;
    case need::key:
    case need::line: pc::wait_for_key(-1); return;
    case need::key_for: pc::wait_for_key(s.wait_ms); return;
    default: return;
    }
}

int battle() {
    begin_battle();
    seeking::begin();
    for (;;) {
        const stop s = advance(until::wait);
        if (s.what == need::end) return s.status;
        wait_as_asked(seeking::at_stop(s, true));
    }
}

void start_battle(const battle_start& b) {
    begin_start(b);
    for (stop s = advance_start(); s.what != need::end; s = advance_start())
        wait_as_asked(s);
}

std::vector<program_text> read_programs(const run_options& o) {
    start_battle({.files = o.files, .adapter = o.adapter, .arena = false});
    return loaded_texts(o);
}

int fight_once(const run_options& o, const std::vector<program_text>& texts, unsigned seed) {
    start_battle({.texts = texts,
                  .seed = seed,
                  .game_clock = o.game_clock,
                  .adapter = o.adapter,
                  .introduction = false});
    return battle();
}

int run_game(const run_options& o) {
    start_battle(game_start(o));
    return end_game(o, battle());
}

bool battle_turns(long turns) {
    forget_ending();
    for (long i = 0; i < turns; ++i) {
        for (stop s = advance(until::turn); s.what != need::more; s = advance(until::turn))
            wait_as_asked(s);
        if (ending_reached()) return true;
    }
    return false;
}

} // namespace tk
