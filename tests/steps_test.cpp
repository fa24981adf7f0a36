// A battle driven by hand, one advance at a time, with its keys arriving
// between the calls through a pipe on standard input: nothing inside the
// game waits, and the transcript is the one of the battle run in one go.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "pc.h"
#include "tronk.h"

namespace {

using namespace tk;

// A headless game in a folder of its own, reading its keys from a pipe that
// the test writes into while the battle stands at a stop. The pipe stays
// open, so keys can always come: every wait is real.
class Steps : public ::testing::Test {
  protected:
    void SetUp() override {
        static bool started = false;
        if (!started) {
            ASSERT_EQ(::pipe(keys), 0);
            ASSERT_EQ(::dup2(keys[0], STDIN_FILENO), STDIN_FILENO);
            pc::capture_transcript(true);
            pc::Config cfg;
            cfg.headless = true;
            pc::start(cfg);
            started = true;
        }
        char tmpl[] = "/tmp/tk_steps_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(::chdir(tmpl), 0);
    }
    void TearDown() override {
        ASSERT_EQ(::chdir("/"), 0);
        std::filesystem::remove_all(dir);
    }

    static void type(const std::string& bytes) {
        ASSERT_EQ(::write(keys[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    static const char* setting(const char* name) {
        if (std::string(name) == "TKTIME") return "5";
        return std::string(name) == "TKNUMBER" ? "0" : nullptr;
    }
    // The battle of `programs` set up as a headless run sets it up.
    static void start(const std::vector<program_text>& programs) {
        std::filesystem::remove("tkscore"); // each battle is rated on a table of its own
        start_battle({.texts = programs,
                      .seed = 3,
                      .game_clock = true,
                      .setting = setting,
                      .introduction = false});
        pc::take_transcript();
    }

    // The battle driven turn by turn; at each stop for an INPUT line the
    // next chunk of keys is typed. The transcript of the battle.
    static std::string by_steps(const std::vector<program_text>& programs,
                                const std::vector<std::string>& chunks) {
        start(programs);
        begin_battle();
        std::size_t next = 0;
        for (stop s = advance(until::turn); s.what != need::end; s = advance(until::turn)) {
            if (s.what == need::line) {
                // Nothing typed: the battle stands at the same stop, and waits for nothing.
                EXPECT_EQ(advance(until::turn).what, need::line);
                if (next == chunks.size()) return "no keys left for a line";
                type(chunks[next++]);
            }
            wait_as_asked(s);
        }
        EXPECT_EQ(next, chunks.size());
        return pc::take_transcript();
    }
    // The transcript of the battle run in one go, with `line` typed before it.
    static std::string in_one_go(const std::vector<program_text>& programs,
                                 const std::string& line) {
        start(programs);
        type(line);
        battle();
        return pc::take_transcript();
    }

    static inline int keys[2] = {-1, -1};
    std::string dir;
};

// Two INPUTs read one line, a third a line edited with backspace with an
// extended key typed into it; the other tronk goes on only when the line is in.
const std::vector<program_text> input_programs = {
    {"asker.tk", "INPUT \"Speed\", S\nINPUT T\nPRINT S + T\nINPUT U\nPRINT U\nEND\n"},
    {"other.tk", "PRINT 1\nPRINT 2\nPRINT 3\nEND\n"},
};
const std::string f10(std::string("\0\x44", 2));

TEST_F(Steps, InputStopsTheBattleUntilItsLineIsTyped) {
    const std::string by_keys =
        by_steps(input_programs, {"9", " ", "2", "\r", "1", "x", "\b", f10, "5", "\r\n"});
    EXPECT_EQ(by_keys, by_steps(input_programs, {"9 2\r", "1x\b" + f10 + "5\r\n"}));
    EXPECT_NE(by_keys.find("Speed9 2\n1\n? 2\n11\n3\n? 15\n15\n"), std::string::npos) << by_keys;

    // The line typed before the battle: run in one go, it reads the same.
    const std::vector<program_text> one_line = {{"asker.tk", "INPUT S\nINPUT T\nPRINT S - T\n"},
                                                input_programs[1]};
    EXPECT_EQ(by_steps(one_line, {"9 2\r"}), in_one_go(one_line, "9 2\r"));
}

// An INPUT is read once however long its line takes: a subscript of its name
// draws its random number once, as when the line was there before the battle,
// and the draws after it are the same.
TEST_F(Steps, InputIsReadOnceWhileItsLineIsTyped) {
    const std::vector<program_text> drawing = {
        {"asker.tk", "INPUT \"Which\", A(RANDOM(1000))\nPRINT RANDOM(1000)\nEND\n"},
        input_programs[1]};
    const std::string stepped = by_steps(drawing, {"4", "2", "\r"});
    EXPECT_EQ(stepped, in_one_go(drawing, "42\r"));
    EXPECT_NE(stepped.find("Which42\n"), std::string::npos) << stepped;
}

// A lone 0 (the first half of an extended key) that nothing follows, on an
// input that stays open, is no key: the battle goes on to its end instead of
// waiting for the second half.
TEST_F(Steps, AHalfKeyDoesNotStopTheBattle) {
    start({{"a.tk", "10 GOTO 10\n"}, {"b.tk", "10 GOTO 10\n"}});
    type(std::string("\0", 1));
    EXPECT_EQ(battle(), EXIT_FOUGHT);
}

// The picture on the screen, to compare start-ups by.
std::vector<std::uint8_t> screen() {
    const std::uint8_t* px = pc::screen_pixels();
    return {px, px + static_cast<std::size_t>(pc::getmaxx() + 1) * (pc::getmaxy() + 1)};
}

// The start-up by hand stops for the pauses of the introduction, the title
// and the start prompt, and leaves the screen and transcript that start_battle
// leaves; a key typed at a stop ends its pause, an extended key whole.
TEST_F(Steps, StartUpStopsAtEachPause) {
    const battle_start b{
        .texts = input_programs, .seed = 3, .game_clock = true, .setting = setting, .pauses = true};
    const std::vector<std::string> no_keys, some_keys = {"x", std::string("\0\x3b", 2), "\r"};
    std::vector<std::string> transcripts;
    std::vector<std::vector<std::uint8_t>> screens;
    for (const std::vector<std::string>* typed : {&no_keys, &some_keys}) {
        std::filesystem::remove("tkscore");
        pc::take_transcript();
        begin_start(b);
        std::vector<int> waits;
        for (stop s = advance_start(); s.what != need::end; s = advance_start()) {
            EXPECT_EQ(s.what, need::key_for);
            waits.push_back(s.wait_ms);
            if (waits.size() > typed->size()) {
                wait_as_asked(s);
                continue;
            }
            type((*typed)[waits.size() - 1]);
            pc::wait_for_key(-1); // the key came during the pause
        }
        EXPECT_EQ(waits, (std::vector<int>{30000, 15000, 10000}));
        EXPECT_EQ(pc::kbhit(), 0) << "each key typed is taken by its pause";
        transcripts.push_back(pc::take_transcript());
        screens.push_back(screen());
    }
    std::filesystem::remove("tkscore");
    start_battle(b);
    EXPECT_EQ(pc::take_transcript(), transcripts[0]);
    EXPECT_EQ(screen(), screens[0]);
    EXPECT_EQ(transcripts[1], transcripts[0]);
    EXPECT_NE(transcripts[0].find("Copyright"), std::string::npos);
}

// A program whose labels give an error stops the start-up at its report until
// a key answers it; then the run is refused.
TEST_F(Steps, ALoadErrorWaitsForItsKeyThenRefuses) {
    begin_start({.texts = {{"bad.tk", "10 X=1\r\n10 Y=2\r\n"}, input_programs[1]},
                 .setting = setting,
                 .introduction = false});
    EXPECT_EQ(advance_start().what, need::key);
    EXPECT_EQ(advance_start().what, need::key) << "no key, no answer";
    EXPECT_NE(pc::take_transcript().find("Hit any key to continue"), std::string::npos);
    type("k");
    pc::wait_for_key(-1);
    try {
        advance_start();
        ADD_FAILURE() << "the start-up went on";
    } catch (const refusal& r) {
        EXPECT_EQ(r.why, "bad.tk: duplicate label in line 2");
    }
    EXPECT_EQ(pc::kbhit(), 0);
}

} // namespace
