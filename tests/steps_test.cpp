// A battle driven by hand, one advance at a time, with its keys arriving
// between the calls through a pipe on standard input: nothing inside the
// game waits, and the transcript is the one of the battle run in one go.
#include <gtest/gtest.h>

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
    const std::string stepped = by_steps(one_line, {"9 2\r"});
    start(one_line);
    type("9 2\r");
    battle();
    EXPECT_EQ(stepped, pc::take_transcript());
}

} // namespace
