// The driver of a battle run in this process (the window's or a headless
// one): it asks the battle for its steps and does every wait they call for,
// pacing the passes and waiting for keys and for the time of the pauses.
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

// A replay that keys can reach keeps snapshots, to seek in.
int battle() {
    begin_battle();
    const bool seekable = replays::replaying && pc::keys_can_come();
    if (seekable) snapshots::start();
    for (;;) {
        const stop s = advance(until::pass);
        if (s.what == need::end) return s.status;
        if (s.what == need::seek) seeking::go();
        if (s.what == need::pace && seekable) snapshots::at_pace();
        wait_as_asked(s);
    }
}

void wait_for_report() {
    while (!answer_report())
        pc::wait_for_key(-1);
}

void pause(std::int16_t p) {
    if (pausestatus == 0 || p <= 0) return;
    if (!pc::kbhit()) pc::wait_for_key(p * 1000);
    if (pc::kbhit() && pc::getch() == 0) pc::getch(); // the scan code of an extended key with it
}

} // namespace tk
