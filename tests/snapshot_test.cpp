// Snapshots of a battle, in process on the headless PC: a battle fought on
// from any snapshot, restored in any order, shows the same transcript, pixels
// and inspector at every pass, and ends the same, as fighting straight through.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "pc.h"
#include "support.h"
#include "surface.h"
#include "tronk.h"

namespace {

namespace fs = std::filesystem;
using tktest::Folder;

const fs::path examples = fs::path(TK_SOURCE_DIR) / "examples";

// What a pass showed: the transcript written during it, the screen, and the
// inspector's view of every tronk.
struct pass_view {
    std::string text;
    std::size_t pixels = 0;
    std::string inspector;
    std::size_t owners = 0; // while they are kept, as a window keeps them
    bool operator==(const pass_view&) const = default;
};

struct fought {
    std::map<long, pass_view> passes; // by the pass that starts
    std::string ending;               // the transcript after the last pass, with the summary
    std::string result;               // the battle's result line
};

// Who drew each pixel lit, whose colour a window shows it in, and the
// drawings by exclusive-or that wait to be drawn again, with the owner that
// a pixel they leave lit gets back: what makes the colours of the passes after.
std::size_t owners_now() {
    using namespace pc::detail;
    if (!owners_whole()) return 0;
    settle_held();
    std::string shown(OWNER_RUNS * owner_count, '\0');
    for (std::size_t i = 0; i < owner_count; ++i) {
        const std::uint8_t toggled = owner_marks[TOGGLED * owner_count + i];
        const bool lit_after = toggled != 0 && (screen[i] ^ (toggled & 0xF)) != 0;
        shown[i] = static_cast<char>(screen[i] != 0 ? owner_marks[i] : 0);
        shown[TOGGLED * owner_count + i] = static_cast<char>(toggled);
        shown[OWNED_BEFORE * owner_count + i] =
            static_cast<char>(lit_after ? owner_marks[OWNED_BEFORE * owner_count + i] : 0);
    }
    return std::hash<std::string>{}(shown);
}

pass_view view_now() {
    pass_view v{pc::take_transcript(), 0, {}};
    if (const std::uint8_t* px = pc::screen_pixels()) {
        const auto n = static_cast<std::size_t>(pc::getmaxx() + 1) * (pc::getmaxy() + 1);
        v.pixels = std::hash<std::string_view>{}({reinterpret_cast<const char*>(px), n});
    }
    for (int s = 0; s < tk::no_of_progs; ++s)
        for (const std::string& line : tk::inspector_lines(s))
            v.inspector += line + "\n";
    v.owners = owners_now();
    return v;
}

// Fights from where the battle stands to its end; `at_pass` runs at the start
// of every pass once its view is taken.
fought fight_on(const std::function<void()>& at_pass = [] {}) {
    fought f;
    for (;;) {
        const tk::stop s = tk::advance(tk::until::pass);
        if (s.what == tk::need::end) break;
        if (s.what != tk::need::pace) continue;
        f.passes[tk::pass_number()] = view_now();
        at_pass();
    }
    f.ending = pc::take_transcript();
    f.result = tk::result_line(tk::last_setup, tk::last_battle);
    return f;
}

// A battle on the headless PC, in a folder of its own.
class Snapshots : public ::testing::Test {
  protected:
    void SetUp() override {
        static bool started = false;
        if (!started) {
            pc::capture_transcript(true);
            pc::start({.headless = true});
            pc::detach_stdin();
            started = true;
        }
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
    }
    void TearDown() override {
        tk::reset_battle();
        ASSERT_EQ(chdir("/"), 0);
    }

    // Records a battle with the built game: seed, programs and the keys typed.
    void record(unsigned seed, const std::vector<std::string>& files, const std::string& keys,
                const std::string& time = "60") {
        std::vector<std::string> args = {"--headless", "--seed", std::to_string(seed), "--record",
                                         "rec.json"};
        args.insert(args.end(), files.begin(), files.end());
        const tktest::Result r =
            tktest::run(dir.path, {.args = args,
                                   .env = {{"TKNOPAUSE", ""}, {"TKTIME", time}},
                                   .input = tktest::past_title(keys)});
        ASSERT_EQ(r.code, tk::EXIT_FOUGHT) << r.err;
    }

    // The recorded battle started in process, as a replay starts.
    static void start_replay() {
        tk::run_options o;
        o.replay = "rec.json";
        o.headless = true;
        ASSERT_EQ(tk::open_replay(o), "");
        tk::start_battle(tk::replay_start(o));
        tk::begin_battle();
    }

    // Fights the battle straight through with a snapshot every `every` passes
    // and before the first, then from each snapshot again, the last first:
    // every pass from there on, and the end, are as they were.
    static void same_from_every_snapshot(long every) {
        std::vector<tk::battle_snapshot> kept{tk::take_snapshot()};
        pc::take_transcript();
        const fought straight = fight_on([&] {
            if (tk::pass_number() % every == 0) kept.push_back(tk::take_snapshot());
        });
        ASSERT_GT(straight.passes.size(), 100u);
        std::reverse(kept.begin(), kept.end());
        kept.push_back(kept.back()); // the first again, after all the others
        for (const tk::battle_snapshot& s : kept) {
            tk::restore_snapshot(s);
            pc::take_transcript();
            const fought again = fight_on();
            ASSERT_FALSE(again.passes.empty()) << "from pass " << s.pass;
            for (const auto& [pass, view] : again.passes) {
                ASSERT_EQ(straight.passes.count(pass), 1u) << "from " << s.pass << " to " << pass;
                ASSERT_EQ(view.text, straight.passes.at(pass).text)
                    << "from " << s.pass << " at " << pass;
                ASSERT_EQ(view.pixels, straight.passes.at(pass).pixels)
                    << "from " << s.pass << " at " << pass;
                ASSERT_EQ(view.inspector, straight.passes.at(pass).inspector)
                    << "from " << s.pass << " at " << pass;
                ASSERT_EQ(view.owners, straight.passes.at(pass).owners)
                    << "from " << s.pass << " at " << pass;
            }
            EXPECT_EQ(again.passes.rbegin()->first, straight.passes.rbegin()->first);
            EXPECT_EQ(again.ending, straight.ending) << "from " << s.pass;
            EXPECT_EQ(again.result, straight.result) << "from " << s.pass;
        }
    }

    Folder dir;
};

std::vector<std::string> all_examples() {
    std::vector<std::string> files;
    for (const char* t : {"dodger", "duck", "hunter", "runner", "sniper", "turret"})
        files.push_back((examples / (std::string(t) + ".tk")).string());
    return files;
}

TEST_F(Snapshots, ReplaysOfTheExamplesGoOnTheSameFromAnySnapshot) {
    int destroyed = 0;
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        record(seed, all_examples(), "");
        start_replay();
        same_from_every_snapshot(47);
        for (const tk::tronk_summary& t : tk::last_battle.tronks)
            destroyed += t.counts.destroyed_at > 0;
    }
    EXPECT_GT(destroyed, 0) << "no battle destroyed a tronk";
}

// While a window shows a replay, its snapshots keep who drew each pixel:
// fought on unseen from any of them, as a seek fights, a battle of every kind
// of drawing has the owners of fighting straight through at every pass.
TEST_F(Snapshots, TheOwnersOfThePixelsGoOnTheSameFromAnySnapshot) {
    record(1, all_examples(), "");
    start_replay();
    pc::detail::compose_picture(0); // the first picture: owners are kept from here on
    ASSERT_NE(pc::detail::owner_marks, nullptr);
    pc::run_unseen(true);
    same_from_every_snapshot(150);
    pc::run_unseen(false);
    pc::detail::stop_presenting();
}

// Fought unseen, as a seek fights, a battle keeps the owners of the pixels
// that it keeps while it is shown, at every pass: those of the tronks' boxes
// written late and those written at once alike.
TEST_F(Snapshots, TheOwnersOfABattleFoughtUnseenAreThoseOfOneShown) {
    const std::string melee = (fs::path(TK_SOURCE_DIR) / "bench" / "melee.tk").string();
    record(1, {melee, melee, melee, melee, melee, melee}, "", "400");
    std::map<long, std::size_t> owners[2];
    for (bool unseen : {false, true}) {
        start_replay();
        pc::detail::compose_picture(0); // the first picture: owners are kept from here on
        pc::run_unseen(unseen);
        for (const auto& [pass, view] : fight_on().passes)
            owners[unseen][pass] = view.owners;
        pc::run_unseen(false);
        pc::detail::stop_presenting();
        tk::reset_battle();
    }
    ASSERT_GT(owners[0].size(), 1000u);
    for (const auto& [pass, shown] : owners[0])
        ASSERT_EQ(owners[1].at(pass), shown) << "at pass " << pass;
}

// INPUT lines and keys from the journal, a line's rest read by the next
// INPUT, and an error report answered by the journal's key.
TEST_F(Snapshots, AReplayWithTypedLinesKeysAndAnErrorGoesOnTheSame) {
    tktest::spit(dir.path / "keys.tk", tktest::keyed_tronk);
    tktest::spit(dir.path / "faulty.tk", "FOR I = 1 TO 300 : NEXT I\nX = 1 / 0\n");
    record(5, {"keys.tk", (examples / "hunter.tk").string(), "faulty.tk"}, "9 2\rabcqq");
    start_replay();
    same_from_every_snapshot(20);
}

// A battle of its own, headless and unwatched, takes its shortcuts: they go
// on the same from a snapshot too. Its ending is counted elsewhere, so that
// each ending shows the same table.
TEST_F(Snapshots, APlainBattleGoesOnTheSame) {
    tk::scores_elsewhere = true;
    std::vector<tk::program_text> texts;
    for (const std::string& f : all_examples())
        texts.push_back({f, tktest::slurp(f)});
    tk::start_battle(
        {.texts = texts,
         .seed = 4,
         .game_clock = true,
         .setting = [](const char* name) { return name == std::string("TKTIME") ? "60" : nullptr; },
         .introduction = false,
         .detach_keys = true});
    tk::begin_battle();
    same_from_every_snapshot(61);
    tk::scores_elsewhere = false;
}

// The store keeps a snapshot every 100 passes and the one before the first,
// restores the latest at or before a pass, and says what they take.
TEST_F(Snapshots, TheStoreRestoresTheLatestSnapshotBeforeAPass) {
    record(2, all_examples(), "");
    start_replay();
    tk::snapshots::start();
    pc::take_transcript();
    const fought straight = fight_on(tk::snapshots::at_pace);
    const long last = straight.passes.rbegin()->first;
    EXPECT_EQ(tk::snapshots::count(), static_cast<std::size_t>(last / 100 + 1));
    const std::size_t each = tk::snapshots::bytes() / tk::snapshots::count();
    RecordProperty("bytes_per_snapshot", static_cast<int>(each));
    EXPECT_LT(each, 100000u);
    const struct {
        long asked, restored;
    } cases[] = {{0, 0}, {1, 1}, {99, 1}, {100, 100}, {250, 200}, {last + 500, last / 100 * 100}};
    for (const auto& c : cases) {
        EXPECT_EQ(tk::snapshots::restore_before(c.asked), c.restored) << c.asked;
        if (c.restored > 1) {
            EXPECT_EQ(view_now().pixels, straight.passes.at(c.restored).pixels) << c.asked;
        }
    }
}

// A replay shown as a driver shows it fights ahead of the pass shown while it
// waits: at its pace, for a share of the pass's time or for the whole wait of
// a driver that waits in this process, or halted between two turns. The
// battle shown, and the keys waiting for it, are as they were, and the
// snapshots reach its end before it gets there.
TEST_F(Snapshots, FightingAheadLeavesTheReplayShownAsItWas) {
    record(3, all_examples(), "");
    start_replay();
    pc::take_transcript();
    const fought straight = fight_on();
    const long furthest = straight.passes.rbegin()->first / 100 * 100;
    constexpr long SHOWN_AHEAD = 50; // each wait fights at least to the next snapshot
    const struct {
        const char* what;
        bool halted, whole_pace;
        int speed;
    } ways[] = {
        // A share of a pass's time has none at 1000 passes a second: it goes
        // to the next snapshot. The whole wait is fought ahead only while the
        // snapshots are behind: once they reach the end, the passes go on.
        {"at its pace", false, false, 1000},
        {"halted between two turns", true, false, 1000},
        {"for the whole of its pace's wait", false, true, 20},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        start_replay();
        pc::feed_input("a"); // keys can come: the replay keeps snapshots and fights ahead
        tk::seeking::begin();
        pc::take_transcript();
        tk::advance(tk::until::turn); // the first turn reads the key, which the replay drops
        if (way.halted) {
            pc::feed_input("x");
            for (int shares = 0; tk::seeking::at_stop({tk::need::key}).what == tk::need::key_for;
                 ++shares)
                ASSERT_LT(shares, 10) << "a share fights at least to the next snapshot due";
            EXPECT_EQ(tk::snapshots::latest(LONG_MAX), furthest);
            ASSERT_TRUE(pc::kbhit());
            EXPECT_EQ(pc::getch(), 'x');
        }
        pc::set_speed(way.speed);
        long ahead = 0; // the furthest snapshot when pass SHOWN_AHEAD is shown
        const fought shown = fight_on([&] {
            tk::seeking::at_stop({tk::need::pace}, way.whole_pace);
            pc::pace_done(); // the pass was due: the next one is due a pace after it
            if (tk::pass_number() == SHOWN_AHEAD) ahead = tk::snapshots::latest(LONG_MAX);
        });
        pc::set_speed(0);
        EXPECT_EQ(ahead, furthest);
        ASSERT_EQ(shown.passes.size(), straight.passes.size());
        for (const auto& [pass, view] : straight.passes)
            ASSERT_EQ(shown.passes.at(pass), view) << "at " << pass;
        EXPECT_EQ(shown.ending, straight.ending);
        EXPECT_EQ(shown.result, straight.result);
    }
}

// ---- Seeking in a replay ----

// Drives a halted replay with the seek key `key` until it halts again. A view
// key fed once the seek is done is taken by that halt, which then waits for
// more: without keys to come a halt goes on.
void press(const std::string& key) {
    pc::feed_input(key);
    for (;;) {
        const tk::stop s = tk::advance(tk::until::pass);
        if (s.what == tk::need::seek) {
            tk::seeking::go();
            pc::feed_input(tktest::title_key);
        }
        if (s.what == tk::need::key && !pc::kbhit()) return;
        ASSERT_NE(s.what, tk::need::end);
    }
}

// Seeks land at the start of the pass asked for, back and forward, with the
// pixels and inspector of the battle fought straight there, and the battle
// goes on from there to the same end; the keys go by one and 100 passes and
// to the ends; a seek before the replay is shown, a pass the replay does not
// have, a record of another version and a battle that has ended are refused
// with the reason, said on the status bar until the replay goes on, and the
// battle stays as it stood.
TEST_F(Snapshots, SeekingGoesBackAndForwardToTheSameBattle) {
    record(2, all_examples(), "");
    start_replay();
    const pass_view first = view_now();
    const fought straight = fight_on();
    const long last = tk::last_pass();
    ASSERT_EQ(last, straight.passes.rbegin()->first);
    EXPECT_FALSE(tk::destroyed_passes().empty());
    for (long at : tk::destroyed_passes())
        EXPECT_TRUE(at >= 1 && at <= last) << at;

    start_replay();
    // Until the battle keeps its first snapshot, as in its start-up.
    EXPECT_EQ(tk::seek_to(10), "the replay is not shown yet");
    EXPECT_EQ(tk::seeking::message(), "NO SEEK");
    tk::snapshots::start();
    pc::take_transcript();
    const auto shown = [&](long pass) { return pass == 1 ? first : straight.passes.at(pass); };
    const auto lands_at = [&](long pass, const std::string& how) {
        EXPECT_EQ(tk::pass_number() == 0 ? 1 : tk::pass_number(), pass) << how;
        EXPECT_EQ(tk::watch::shown, tk::watch::shown_state::halted) << how;
        const pass_view now = view_now();
        EXPECT_EQ(now.text, "") << how << ": a seek writes no transcript";
        EXPECT_EQ(now.pixels, shown(pass).pixels) << how;
        EXPECT_EQ(now.inspector, shown(pass).inspector) << how;
    };
    for (long pass : {300L, 150L, 451L, 450L, 1L, last, 2L, last - 1}) {
        ASSERT_EQ(tk::seek_to(pass), "") << pass;
        lands_at(pass, "seek to " + std::to_string(pass));
    }

    const std::string ext(1, '\0');
    const struct {
        const char* what;
        std::string keys;
        long pass;
    } keys[] = {{"Home", ext + "G", 1},
                {"Right", ext + "M", 2},
                {"Left", ext + "K", 1},
                {"Left at the first", ext + "K", 1},
                {"Page Down", ext + "Q", 101},
                {"Page Up", ext + "I", 1},
                {"End", ext + "O", last},
                {"Right at the last", ext + "M", last},
                {"Page Up from the last", ext + "I", last - 100}};
    for (const auto& k : keys) {
        press(k.keys);
        lands_at(k.pass, k.what);
    }

    ASSERT_EQ(tk::seek_to(250), "");
    tk::go_on();
    press(ext + "I");
    lands_at(150, "Page Up while the battle runs");

    const pass_view before = view_now();
    const long at = tk::pass_number();
    for (long pass : {0L, last + 1, -5L}) {
        EXPECT_EQ(tk::seek_to(pass), "there is no pass " + std::to_string(pass) +
                                         ": the replay has passes 1 to " + std::to_string(last));
        EXPECT_EQ(tk::seeking::message(), "NO PASS " + std::to_string(pass));
    }
    tk::replays::recorded.version = "0.9";
    EXPECT_EQ(tk::seek_to(10), std::string("the replay was recorded by version 0.9 and this is ") +
                                   tk::game_version);
    EXPECT_EQ(tk::seeking::message(), "OTHER VERSION");
    tk::replays::recorded.version = tk::game_version;
    EXPECT_EQ(tk::pass_number(), at);
    EXPECT_EQ(view_now(), before) << "refused seeks leave the battle as it stood";
    pc::feed_input(" ");
    tk::advance(tk::until::pass);
    EXPECT_EQ(tk::seeking::message(), "") << "once the replay goes on, the refusal is said no more";

    // Once its ending has begun, a replay seeks back into its battle: a seek
    // key that ends a pause of the ending, or a seek while the ending runs.
    ASSERT_EQ(tk::seek_to(last - 50), "");
    tk::go_on();
    tk::pausestatus = 1; // the ending pauses, as in a window
    while (!tk::battle_ending())
        tk::advance(tk::until::turn);
    ASSERT_EQ(tk::advance(tk::until::pass).what, tk::need::key_for) << "the end is told";
    pc::take_transcript();
    pc::feed_input(ext + "I");
    ASSERT_EQ(tk::advance(tk::until::pass).what, tk::need::seek);
    tk::seeking::go();
    lands_at(last - 100, "Page Up in a pause of the ending");
    tk::pausestatus = 0;
    tk::go_on();
    while (!tk::battle_ending())
        tk::advance(tk::until::turn);
    pc::take_transcript();
    ASSERT_EQ(tk::seek_to(400), "");
    EXPECT_EQ(tk::seeking::message(), "");
    lands_at(400, "a seek while the ending runs");
    tk::go_on();
    const fought rest = fight_on();
    EXPECT_EQ(rest.ending, straight.ending);
    EXPECT_EQ(rest.result, straight.result);
    EXPECT_EQ(tk::seek_to(10), "the battle has ended");
    EXPECT_EQ(tk::seeking::message(), "NO SEEK");
}

// A replay whose journal acts in some passes (typed lines, keys, an error
// report answered) and not in the others: seeks over them, which fight the
// quiet passes in one go, land on the battle fought straight there.
TEST_F(Snapshots, SeeksOverTypedLinesKeysAndAnErrorLandOnTheSameBattle) {
    tktest::spit(dir.path / "keys.tk", tktest::keyed_tronk);
    tktest::spit(dir.path / "faulty.tk", "FOR I = 1 TO 300 : NEXT I\nX = 1 / 0\n");
    record(5, {"keys.tk", (examples / "hunter.tk").string(), "faulty.tk"}, "9 2\rabcqq");
    start_replay();
    const fought straight = fight_on();
    const long last = tk::last_pass();

    start_replay();
    tk::snapshots::start();
    for (long pass : {last, 2L, last / 2, 3L, last - 1, 1L}) {
        ASSERT_EQ(tk::seek_to(pass), "") << pass;
        EXPECT_EQ(tk::pass_number() == 0 ? 1 : tk::pass_number(), pass);
        if (pass == 1) continue; // shown before its first pass starts
        const pass_view now = view_now();
        EXPECT_EQ(now.pixels, straight.passes.at(pass).pixels) << pass;
        EXPECT_EQ(now.inspector, straight.passes.at(pass).inspector) << pass;
    }
    tk::go_on();
    const fought rest = fight_on();
    EXPECT_EQ(rest.result, straight.result);
}

// A seek far beyond the snapshots keeps few of them on its way, and all of
// its last stretch: seeks between the few, near the pass it went to and back
// at the start land on the battle fought straight there.
TEST_F(Snapshots, SeeksAfterAFarSeekLandOnTheSameBattle) {
    const std::string melee = (fs::path(TK_SOURCE_DIR) / "bench" / "melee.tk").string();
    record(1, {melee, melee, melee}, "", "400");
    start_replay();
    const fought straight = fight_on();
    const long last = tk::last_pass();
    ASSERT_GT(last, 3000) << "the battle is too short to seek far in";

    start_replay();
    tk::snapshots::start();
    ASSERT_EQ(tk::seek_to(last), "");
    EXPECT_LT(tk::snapshots::count(), static_cast<std::size_t>(last / tk::snapshots::every() / 2));
    for (long pass : {last - 1, last - 1050, 1550L, 999L, 2L, last - 150}) {
        ASSERT_EQ(tk::seek_to(pass), "") << pass;
        const pass_view now = view_now();
        EXPECT_EQ(tk::pass_number(), pass);
        EXPECT_EQ(now.pixels, straight.passes.at(pass).pixels) << pass;
        EXPECT_EQ(now.inspector, straight.passes.at(pass).inspector) << pass;
    }
}

} // namespace
