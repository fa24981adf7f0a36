// End-to-end runs of the built `run` binary, each in a fresh temporary folder
// (the score file "tkscore" is written to the current folder), with TKNOPAUSE
// set, headless and seeded.
//
// Fixture programs: every tests/programs/*.tk is fought headless with
// `--game-clock --seed 1`, so time-outs fall on the same turn on any machine.
// A fixture carries its expectations as trailing REM lines, which it never
// reaches (it ENDs before them):
//   REM with: a.tk b.tk    the other programs of the battle, from
//                          tests/programs/partners (default: idle.tk)
//   REM env: NAME=VALUE    a setting (TKTIME is 2 unless set here)
//   REM keys: text         standard input; \r \n \t \\ and \xHH are escapes
//   REM | text             one line of the expected program output (\t escapes)
//   REM ending: text       the line that tells how the battle ended begins so
// The program output is the transcript after the last "Reading in program:"
// line, up to the line that tells how the battle ended; it must equal the
// "REM |" lines exactly. The exit code must be 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "support.h"
#include "tronk.h"

namespace {

namespace fs = std::filesystem;

const fs::path programs = fs::path(TK_SOURCE_DIR) / "tests" / "programs";
const fs::path partners = programs / "partners";

using tktest::Folder;
using tktest::has;
using tktest::lines_of;
using tktest::Result;
using tktest::slurp;
using tktest::spit;
using tktest::unescape;

// Plays the game in `dir` with `args`, TKNOPAUSE and `env` set and `keys`
// waiting past the title; a minute at most.
Result play(const fs::path& dir, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {}, const std::string& keys = "") {
    tktest::Settings settings{{"TKNOPAUSE", ""}, {"SDL_AUDIODRIVER", "dummy"}};
    settings.insert(env.begin(), env.end());
    return tktest::run(dir, {.args = args, .env = settings, .input = tktest::past_title(keys)});
}

// Copies partner programs into the working folder.
void place(const fs::path& dir, const std::vector<std::string>& names) {
    for (const auto& n : names)
        fs::copy_file(partners / n, dir / n, fs::copy_options::overwrite_existing);
}

// ---- Start-up ------------------------------------------------------------------------

struct Startup {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    const char* out; // part of standard output
    const char* err; // part of standard error
};

// Files a.tk and b.tk (idle), c.tk, dir.x/prog and longername.text (duplicate
// label), d.tk (long label), big.tk (65526 bytes) and the folder dir.tk exist
// in the working folder.
TEST(Startup, FailuresAndRefusals) {
    const std::string need2 = "\nYou need at least 2 'tronks to run\n\n"
                              "Usage: run <filename> <filename> [<filename> ...]\n";
    const Startup cases[] = {
        {"no files", {"--headless"}, {}, 1, need2.c_str(), ""},
        {"one file", {"--headless", "a.tk"}, {}, 1, need2.c_str(), ""},
        {"TKNUMBER=3 needs four",
         {"--headless", "a.tk", "b.tk", "a.tk"},
         {{"TKNUMBER", "3"}},
         1,
         "You need at least 4 'tronks to run",
         ""},
        {"missing file",
         {"--headless", "a.tk", "nofile.tk"},
         {},
         1,
         "Reading in program: nofile.tk\n",
         "nofile.tk: No such file or directory"},
        {"too long", {"--headless", "a.tk", "big.tk"}, {}, 1, "too long: 65526 bytes", ""},
        {"folder", {"--headless", "a.tk", "dir.tk"}, {}, 1, "Cannot read program dir.tk", ""},
        {"duplicate label",
         {"--headless", "a.tk", "c.tk"},
         {},
         1,
         "program \"C.TK\":duplicate label in line 3\n10 X = 2\n",
         ""},
        {"label too long",
         {"--headless", "d.tk", "a.tk"},
         {},
         1,
         "program \"D.TK\":label too long in line 2\n",
         ""},
        {"unknown option",
         {"--headless", "--bogus", "a.tk", "b.tk"},
         {},
         1,
         "unknown option --bogus\nUsage: run [options]",
         ""},
        {"short option", {"-x", "a.tk", "b.tk"}, {}, 1, "unknown option -x", ""},
        {"option after files",
         {"a.tk", "--headless", "b.tk"},
         {},
         1,
         "--headless must stand before the files",
         ""},
        {"bad seed",
         {"--headless", "--seed", "12x", "a.tk", "b.tk"},
         {},
         1,
         "bad value '12x' for option --seed",
         ""},
        {"bad adapter",
         {"--headless", "--adapter=mda", "a.tk", "b.tk"},
         {},
         1,
         "bad value 'mda' for option --adapter",
         ""},
        {"bad speed",
         {"--headless", "--speed", "-1", "a.tk", "b.tk"},
         {},
         1,
         "bad value '-1' for option --speed",
         ""},
        {"missing value", {"--headless", "--seed"}, {}, 1, "option --seed needs a value", ""},
        // The tronk's name: base name up to 8, extension up to 4 with its dot.
        {"dot in the folder only",
         {"--headless", "a.tk", "dir.x/prog"},
         {},
         1,
         "program \"PROG\":duplicate label",
         ""},
        {"long name",
         {"--headless", "a.tk", "longername.text"},
         {},
         1,
         "program \"LONGERNA.TEX\":duplicate label",
         ""},
    };
    Folder f;
    place(f.path, {"idle.tk"});
    fs::copy_file(partners / "idle.tk", f.path / "a.tk");
    fs::copy_file(partners / "idle.tk", f.path / "b.tk");
    spit(f.path / "c.tk", "10 X = 1\n20 END\n10 X = 2\n");
    spit(f.path / "d.tk", "123456789 END\n1234567890 END\n");
    spit(f.path / "big.tk", "END\n" + std::string(65526 - 4, ' '));
    fs::create_directory(f.path / "dir.tk");
    fs::create_directory(f.path / "dir.x");
    fs::copy_file(f.path / "c.tk", f.path / "dir.x" / "prog");
    fs::copy_file(f.path / "c.tk", f.path / "longername.text");
    for (const Startup& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = play(f.path, c.args, c.env);
        EXPECT_EQ(r.code, c.code);
        EXPECT_TRUE(has(r.out, c.out)) << r.out;
        EXPECT_TRUE(has(r.err, c.err)) << r.err;
        EXPECT_FALSE(has(r.out, "End of battle") || has(r.out, "Time exceeded")) << r.out;
    }
}

constexpr const char* NOT_IN_TOURNAMENTS =
    "run: --battles and --duels fight headless and unwatched: not with --trace, --screenshot, "
    "--speed, --halted or --break";

// Every start-up failure also says why on standard error, once, in one line
// that names the program, as command-line programs do, and refuses with 1.
TEST(Startup, FailuresSayWhyOnStandardError) {
    const struct {
        std::vector<std::string> args;
        const char* err; // the last line of standard error
    } cases[] = {
        {{"a.tk", "nofile.tk"}, "run: cannot open nofile.tk: No such file or directory"},
        {{"a.tk", "dir.tk"}, "run: cannot read program dir.tk: Is a directory"},
        // Only a plain file is a program: a pipe would block the start for ever.
        {{"a.tk", "pipe.tk"}, "run: cannot read program pipe.tk: not a regular file"},
        {{"a.tk", "/dev/zero"}, "run: cannot read program /dev/zero: not a regular file"},
        {{"a.tk", "/proc/self/status"},
         "run: cannot read program /proc/self/status: not a regular file"},
        {{"a.tk", "big.tk"},
         "run: program big.tk is too long: 65526 bytes, at most 65525 are allowed"},
        {{"a.tk", "c.tk"}, "run: c.tk: duplicate label in line 3"},
        {{"a.tk"}, "run: at least 2 programs are needed, 1 given"},
        {{"--bogus", "a.tk", "a.tk"}, "run: unknown option --bogus"},
        {{"--speed=fast", "a.tk", "a.tk"}, "run: bad value 'fast' for option --speed"},
        {{"--seed"}, "run: option --seed needs a value"},
        // Options that would do nothing.
        {{"--trace-tronk", "a", "a.tk", "a.tk"}, "run: --trace-tronk needs --trace"},
        {{"--trace", "-", "--trace-tronk", "b", "a.tk", "a.tk"},
         "run: --trace-tronk b: no tronk of that name in the battle"},
        {{"--break", "b:3", "a.tk", "a.tk"},
         "run: --break b:3: no tronk of that name in the battle"},
        {{"--break", "a:0", "a.tk", "a.tk"}, "run: bad value 'a:0' for option --break"},
        {{"--battles", "2", "--speed", "5", "a.tk", "a.tk"}, NOT_IN_TOURNAMENTS},
        {{"--duels", "2", "--trace", "t.txt", "a.tk", "a.tk"}, NOT_IN_TOURNAMENTS},
        {{"--battles", "2", "--screenshot", "s.png", "a.tk", "a.tk"}, NOT_IN_TOURNAMENTS},
    };
    Folder f;
    fs::copy_file(partners / "idle.tk", f.path / "a.tk");
    spit(f.path / "c.tk", "10 X = 1\n20 END\n10 X = 2\n");
    spit(f.path / "big.tk", "END\n" + std::string(65526 - 4, ' '));
    fs::create_directory(f.path / "dir.tk");
    ASSERT_EQ(mkfifo((f.path / "pipe.tk").c_str(), 0644), 0);
    for (const auto& c : cases) {
        std::vector<std::string> args{"--headless"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        Result r = play(f.path, args);
        EXPECT_EQ(r.code, tk::EXIT_REFUSED);
        const std::vector<std::string> lines = lines_of(r.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.err);
        EXPECT_EQ(lines.size(), 1U) << "said once: " << r.err;
    }
}

TEST(Startup, AcceptedCommandLines) {
    Folder f;
    place(f.path, {"idle.tk"});
    spit(f.path / "max.tk", "END\n" + std::string(65525 - 4, ' '));
    spit(f.path / "-dash.tk", "END\n");
    const std::vector<std::string> clock = {"--headless", "--game-clock", "--seed", "1"};
    auto with = [&](std::vector<std::string> files) {
        std::vector<std::string> a = clock;
        a.insert(a.end(), files.begin(), files.end());
        return a;
    };
    const std::map<std::string, std::string> short_time = {{"TKTIME", "1"}};

    Result r = play(f.path, with({"idle.tk", "max.tk"}), short_time);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(has(r.out, "Time exceeded 1 seconds.")) << r.out;

    std::vector<std::string> twelve(10, "idle.tk");
    twelve.push_back("missing11.tk");
    twelve.push_back("missing12.tk");
    r = play(f.path, with(twelve), short_time);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "WARNING!  This program can only handle 10 programs\n"
                           "          Remaining 2 programs will not be loaded.\n"));
    EXPECT_FALSE(has(r.out, "missing11"));

    r = play(f.path, {"--headless", "--game-clock", "--", "idle.tk", "-dash.tk"}, short_time);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Reading in program: -dash.tk\n"));

    r = play(f.path, with({"idle.tk", "idle.tk", "idle.tk", "idle.tk"}),
             {{"TKTIME", "1"}, {"TKNUMBER", "3"}});
    EXPECT_EQ(r.code, 0) << r.out;
}

// TKNOINTRO leaves the introduction out and nothing else: the copyright line
// stays, and the battle is the same.
TEST(Startup, NoIntroductionLeavesOnlyTheIntroductionOut) {
    Folder f, g; // each its own score table
    place(f.path, {"idle.tk"});
    place(g.path, {"idle.tk"});
    const std::vector<std::string> args = {"--headless", "--seed", "3", "idle.tk", "idle.tk"};
    Result full = play(f.path, args, {{"TKTIME", "1"}});
    Result bare = play(g.path, args, {{"TKTIME", "1"}, {"TKNOINTRO", ""}});
    EXPECT_EQ(bare.code, 0) << bare.out;
    const std::string battle = "Reading in program: idle.tk";
    ASSERT_TRUE(has(full.out, battle) && has(bare.out, battle)) << bare.out;
    EXPECT_EQ(bare.out.substr(bare.out.find(battle)), full.out.substr(full.out.find(battle)));
    EXPECT_TRUE(has(bare.out, "Copyright")) << bare.out;
    EXPECT_TRUE(has(full.out, "Start a battle:"));
    EXPECT_FALSE(has(bare.out, "Start a battle:")) << bare.out;
}

// TKTIME and TKNUMBER: blanks, a sign, digits up to the first non-digit; no
// digits is 0. A value that is not only that is used all the same, and said
// so on standard error.
TEST(Startup, NumericSettings) {
    struct Case {
        std::map<std::string, std::string> env;
        const char* out;     // part of standard output
        const char* warning; // the line on standard error, "" for none
    };
    const Case cases[] = {
        {{{"TKTIME", "-5"}}, "Time exceeded -5 seconds.", ""},
        {{{"TKTIME", " 7 "}}, "Time exceeded 7 seconds.", ""},
        {{{"TKTIME", "  +3x"}},
         "Time exceeded 3 seconds.",
         "run: TKTIME=  +3x is not a number; 3 is used instead\n"},
        {{{"TKTIME", "abc"}},
         "Time exceeded 0 seconds.",
         "run: TKTIME=abc is not a number; 0 is used instead\n"},
        {{{"TKTIME", ""}},
         "Time exceeded 0 seconds.",
         "run: TKTIME= is not a number; 0 is used instead\n"},
        {{{"TKTIME", "0x10"}},
         "Time exceeded 0 seconds.",
         "run: TKTIME=0x10 is not a number; 0 is used instead\n"},
        {{{"TKTIME", "1e3"}},
         "Time exceeded 1 seconds.",
         "run: TKTIME=1e3 is not a number; 1 is used instead\n"},
        {{{"TKTIME", "1"}, {"TKNUMBER", "1"}}, "Time exceeded 1 seconds.", ""},
        {{{"TKTIME", "1"}, {"TKNUMBER", "abc"}},
         "Time exceeded 1 seconds.",
         "run: TKNUMBER=abc is not a number; 0 is used instead\n"},
        {{{"TKTIME", "1"}, {"TKNUMBER", "0x10"}},
         "Time exceeded 1 seconds.",
         "run: TKNUMBER=0x10 is not a number; 0 is used instead\n"},
        {{{"TKTIME", "1"}, {"TKNUMBER", "1e3"}},
         "Time exceeded 1 seconds.",
         "run: TKNUMBER=1e3 is not a number; 1 is used instead\n"},
    };
    Folder f;
    place(f.path, {"idle.tk"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.begin()->second + " " + c.env.rbegin()->first);
        Result r = play(f.path, {"--headless", "--game-clock", "idle.tk", "idle.tk"}, c.env);
        EXPECT_EQ(r.code, 0);
        EXPECT_TRUE(has(r.out, c.out)) << r.out;
        EXPECT_EQ(r.err, c.warning);
    }
}

TEST(Startup, HelpListsOptionsKeysAndSettings) {
    Folder f;
    Result r = play(f.path, {"--help"});
    EXPECT_EQ(r.code, 0);
    for (const char* part :
         {"--headless", "--seed N", "--speed N", "--game-clock", "--screenshot FILE",
          "--adapter vga|ega|cga|herc", "--version", "F5 halt", "F7 sound", "F8 slower",
          "F9 faster", "F10 abort", "TKNOSOUND", "TKNOPAUSE", "TKTIME", "TKNUMBER", "TKNOINTRO",
          "\"tkscore\"", "docs/language.md"})
        EXPECT_TRUE(has(r.out, part)) << part;
    r = play(f.path, {"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(has(r.out, "tronk ")) << r.out;
}

// ---- Endings ---------------------------------------------------------------------------

TEST(Endings, TimeOutWritesTheScoresAndAbortLeavesThem) {
    Folder f;
    place(f.path, {"idle.tk"});
    Result r =
        play(f.path, {"--headless", "--game-clock", "idle.tk", "idle.tk"}, {{"TKTIME", "1"}});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(has(r.out, "Press a key to continue.")) << r.out;
    EXPECT_TRUE(has(r.out, "******* Please wait, updating scores *******")) << r.out;
    const std::string scores = slurp(f.path / "tkscore");
    EXPECT_TRUE(has(scores, "IDLE.TK"));

    r = play(f.path, {"--headless", "idle.tk", "idle.tk"}, {}, std::string("\0\x44", 2));
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(has(r.out, "Battle aborted. ")) << r.out;
    EXPECT_FALSE(has(r.out, "Press a key to continue."));
    EXPECT_TRUE(has(r.out, "IDLE.TK")); // the table as read at start-up
    EXPECT_EQ(slurp(f.path / "tkscore"), scores);
}

// The nesting bound holds whatever stack the game is started with: programs
// nested one level short of it fight and are counted under a 64 KiB stack limit.
TEST(Endings, DeepNestingFightsOnASmallStack) {
    auto nested = [](const std::string& open, const char* inner) {
        std::string text = "PRINT ";
        for (int i = 0; i < tk::NEST_LIMIT - 1; ++i)
            text += open;
        return text + inner + std::string(tk::NEST_LIMIT - 1, ')') + "\n";
    };
    const std::pair<std::string, const char*> cases[] = {
        {nested("(", "7"), "\n7\n"},
        {"A1 = 1\n" + nested("A(", "1"), "\n1\n"},
    };
    Folder f;
    place(f.path, {"idle.tk"});
    for (const auto& [text, printed] : cases) {
        spit(f.path / "deep.tk", text);
        Result r = tktest::run(
            f.path, {.args = {"-c", "ulimit -s 64 && exec \"$0\" \"$@\"", TK_RUN_BINARY,
                              "--headless", "--game-clock", "--seed", "1", "deep.tk", "idle.tk"},
                     .env = {{"TKNOPAUSE", ""}, {"TKTIME", "1"}},
                     .binary = "/bin/sh"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(has(r.out, printed)) << r.out;
        EXPECT_FALSE(has(r.out, "nested")) << r.out;
        EXPECT_TRUE(has(slurp(f.path / "tkscore"), "DEEP.TK"));
    }
}

TEST(Endings, ScreenshotOfTheFinalScreen) {
    Folder f;
    place(f.path, {"idle.tk"});
    Result r = play(f.path,
                    {"--headless", "--game-clock", "--screenshot", "end.png", "idle.tk", "idle.tk"},
                    {{"TKTIME", "1"}});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(slurp(f.path / "end.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
    r = play(
        f.path,
        {"--headless", "--game-clock", "--screenshot", "no/such/dir/end.png", "idle.tk", "idle.tk"},
        {{"TKTIME", "1"}});
    EXPECT_EQ(r.code, tk::EXIT_SCREENSHOT_FAILED); // after the battle has been counted
    EXPECT_TRUE(has(r.err, "no/such/dir/end.png")) << r.err;
    EXPECT_TRUE(has(slurp(f.path / "tkscore"), "IDLE.TK")) << "the battle was counted";
}

// ---- Fixture programs ------------------------------------------------------------------

struct Expectation {
    std::vector<std::string> with{"idle.tk"};
    std::map<std::string, std::string> env{{"TKTIME", "2"}};
    std::string keys;
    std::vector<std::string> output;
    std::string ending;
};

Expectation expectation_of(const std::string& text) {
    Expectation x;
    bool partners_named = false;
    for (const std::string& l : lines_of(text)) {
        if (l.rfind("REM | ", 0) == 0 || l == "REM |") {
            x.output.push_back(unescape(l.size() > 6 ? l.substr(6) : ""));
        } else if (l.rfind("REM with: ", 0) == 0) {
            if (!partners_named) x.with.clear();
            partners_named = true;
            std::istringstream s(l.substr(10));
            for (std::string n; s >> n;)
                x.with.push_back(n);
        } else if (l.rfind("REM env: ", 0) == 0) {
            std::string kv = l.substr(9);
            x.env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
        } else if (l.rfind("REM keys: ", 0) == 0) {
            x.keys += unescape(l.substr(10));
        } else if (l.rfind("REM ending: ", 0) == 0) {
            x.ending = l.substr(12);
        }
    }
    return x;
}

// The program output of a transcript, and the line that tells the ending.
std::vector<std::string> program_output(const std::string& transcript, std::string* ending) {
    std::vector<std::string> all = lines_of(transcript), out;
    std::size_t from = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].rfind("Reading in program: ", 0) == 0) from = i + 1;
    for (std::size_t i = from; i < all.size(); ++i) {
        for (const char* e : {"Time exceeded ", "End of battle. ", "Battle aborted. "})
            if (all[i].rfind(e, 0) == 0) {
                *ending = all[i];
                return out;
            }
        out.push_back(all[i]);
    }
    return out;
}

class Fixture : public ::testing::TestWithParam<std::string> {};

TEST_P(Fixture, FightsAsItsTranscriptSays) {
    const fs::path file = programs / GetParam();
    const Expectation x = expectation_of(slurp(file));
    Folder f;
    fs::copy_file(file, f.path / GetParam());
    place(f.path, x.with);
    std::vector<std::string> args = {"--headless", "--game-clock", "--seed", "1", GetParam()};
    args.insert(args.end(), x.with.begin(), x.with.end());
    Result r = play(f.path, args, x.env, x.keys);
    EXPECT_EQ(r.code, 0) << r.err;
    std::string ending;
    EXPECT_EQ(program_output(r.out, &ending), x.output) << r.out;
    EXPECT_EQ(ending.rfind(x.ending, 0), 0u) << ending;
}

std::vector<std::string> fixture_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(programs))
        if (e.path().extension() == ".tk") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

INSTANTIATE_TEST_SUITE_P(Programs, Fixture, ::testing::ValuesIn(fixture_names()),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                             std::string n = i.param.substr(0, i.param.size() - 3);
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

} // namespace
