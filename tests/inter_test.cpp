// The statement half of the interpreter and the battle loop, run in process on
// the headless PC: programs are placed into slots straight from strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "pc.h"
#include "support.h"
#include "tronk.h"

namespace {

using namespace tk;

std::array<std::vector<char>, MAX_PROGS> texts; // program buffers of the slots

using tktest::title_key;

// Slots filled from strings, a fresh working folder for the score file, and the
// transcript kept in memory.
class Inter : public ::testing::Test {
  protected:
    void SetUp() override {
        static bool started = false;
        if (!started) {
            pc::capture_transcript(true);
            pc::Config cfg;
            cfg.headless = true;
            pc::start(cfg);
            pc::detach_stdin();
            started = true;
        }
        char tmpl[] = "/tmp/tk_inter_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(chdir(tmpl), 0);
        reset_battle();
        pausestatus = 0;
        game_clock = true;
        duration = 1;
        pc::srand(1);
        pc::take_transcript();
    }
    void TearDown() override {
        reset_battle();
        pc::set_speed(0);
        ASSERT_EQ(chdir("/"), 0);
        std::filesystem::remove_all(dir);
    }

    // Puts `text` into slot s as the loader does, labels collected.
    static void load(int s, const std::string& text) {
        clear_slot(s);
        texts[s].assign(text.begin(), text.end());
        texts[s].resize(text.size() + 10, '\0');
        robot& r = robotdata[s];
        std::snprintf(r.name, sizeof r.name, "T%d.TK", s);
        r.start = prog[s] = texts[s].data();
        r.size = static_cast<std::int16_t>(texts[s].size());
        running[s] = 1;
        curr_prog = static_cast<std::int16_t>(s);
        scan_labels();
        no_of_progs = static_cast<std::int16_t>(std::max<int>(no_of_progs, s + 1));
    }

    // Slot 0 holding `text` with its tronk variables bound, as the arena binds them.
    static robot& tronk(const std::string& text) {
        load(0, text);
        robot& r = robotdata[0];
        bind_variables(r);
        r.xpos() = r.oldx = 100.0f;
        r.ypos() = r.oldy = 200.0f;
        return r;
    }

    // The value of variable `name` of slot 0 (NAN when it does not exist).
    static float value(const char* name) {
        for (variable* v = variables[0]; v != nullptr; v = v->next)
            if (std::strcmp(v->name, name) == 0) return v->value;
        return NAN;
    }

    // Runs the statement in slot 0 whose keyword has been read by the dispatch.
    static void keyword_then(void (*handler)()) {
        curr_prog = 0;
        get_token();
        handler();
    }

    // Runs the `count` INPUT statements of a line, each followed by a ":".
    static void run_inputs(int count) {
        for (int i = 0; i < count; ++i) {
            keyword_then(input);
            get_token(); // the ":"
        }
    }

    // TKTIME and TKNUMBER as the test set the time limit and the end number.
    static const char* test_setting(const char* name) {
        if (std::strcmp(name, "TKTIME") == 0) return set_limit.c_str();
        return std::strcmp(name, "TKNUMBER") == 0 ? set_end.c_str() : nullptr;
    }

    // A whole battle of the given programs (files T0.TK, T1.TK, ...), started as
    // every battle starts, with the limit and end number the test set; the
    // program output of the transcript.
    static std::string fight(const std::vector<std::string>& programs) {
        set_limit = std::to_string(duration);
        set_end = std::to_string(end_number);
        std::vector<program_text> files;
        for (std::size_t s = 0; s < programs.size(); ++s)
            files.push_back({"t" + std::to_string(s) + ".tk", programs[s]});
        start_battle({.texts = files,
                      .seed = 1,
                      .game_clock = true,
                      .setting = test_setting,
                      .introduction = false});
        pc::take_transcript();
        battle();
        whole = pc::take_transcript();
        std::string t = whole;
        for (const char* end : {"Time exceeded ", "End of battle. ", "Battle aborted. "})
            if (std::size_t at = t.find(end); at != std::string::npos)
                t.resize(std::min(t.size(), at));
        return t;
    }

    std::string dir;
    static inline std::string whole;              // the transcript of the last battle
    static inline std::string set_limit, set_end; // as fight passes them on
};

// ---- The dispatch table and the turn --------------------------------------------

struct Row {
    const char* text;   // program of slot 0
    const char* output; // what it prints in the battle (game clock, limit 1)
    int running;        // its running flag afterwards
};

// TIME tells the pass in which a statement ran: 0 in the first, 0.1 in the second.
TEST_F(Inter, DispatchTableDecidesWhichTokensEndTheTurn) {
    const Row rows[] = {
        // Passed over within the turn.
        {"10 REM x\r\nPRINT TIME", "0\n", 1},
        {": + - * ^ / % = ; ( ) , > <\r\n\r\n  25 PRINT TIME", "0\n", 1},
        // Each of these is one turn.
        {"PRINT 1 : PRINT TIME", "1\n0.1\n", 1},
        {"X = 1 : PRINT TIME", "0.1\n", 1},
        {"CLS : PRINT TIME", "0.1\n", 1},
        {"LOCATE 1, 1 : PRINT TIME", "0.1\n", 1},
        {"GOTO 7\r\n7 PRINT TIME", "0.1\n", 1},
        {"GOSUB 7 : PRINT TIME : END\r\n7 RETURN", "0.2\n", 1},
        {"FOR I = 1 TO 1 : NEXT : PRINT TIME", "0.2\n", 1},
        {"IF 1 THEN PRINT TIME", "0.1\n", 1},
        {"REPAIR : PRINT TIME", "0.1\n", 1}, // no damage: no delay
        // END and the end of the text hold the program, which keeps running.
        {"END : PRINT 1", "", 1},
        {"", "", 1},
        {"PRINT 1", "1\n", 1},
        // Tokens that begin no statement.
        {"THEN", "", 0},
        {"TO 5", "", 0},
        {"\"text\"", "", 0},
        {"SCAN(90)", "", 0},
        {"AND", "", 0},
        {"# 1", "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::string out = fight({row.text, "END"});
        bool stopped = out.find("syntax error") != std::string::npos;
        if (row.running == 1) {
            EXPECT_EQ(out, row.output);
        }
        EXPECT_EQ(running[0], row.running);
        EXPECT_EQ(stopped, row.running == 0);
        TearDown();
        SetUp();
    }
}

// AIM costs five turns, SHOT three, REPAIR with damage one: the next statement
// comes in the sixth, fourth and second turn.
TEST_F(Inter, DelayHoldsTheNextStatement) {
    EXPECT_EQ(fight({"AIM = 90 : PRINT TIME", "END"}), "0.6\n");
    TearDown();
    SetUp();
    EXPECT_EQ(fight({"SHOT = 100 : PRINT TIME", "END"}), "0.4\n");
    TearDown();
    SetUp();
    EXPECT_EQ(fight({"SHOT = -1 : SHOT = 0 : PRINT TIME", "END"}), "0.8\n");
}

TEST_F(Inter, GameClockCountsPassesAsFloat) {
    fight({"END", "END"});
    EXPECT_EQ(static_cast<double>(systime), 1.0000001192092896);
    TearDown();
    SetUp();
    duration = 10;
    std::string out = fight({"END", "END"});
    EXPECT_EQ(static_cast<double>(systime), 10.000001907348633);
}

// The battle ends on the first pass whose clock is above the limit. The float
// sum drifts from the exact tenths and fixes the count of passes; from 2097152
// on, where adding 0.1 leaves the float as it is, the passes are counted whole
// while TIME stays frozen. A loop of one NEXT a turn counts the passes fought;
// only the time limit can end this battle.
TEST_F(Inter, GameClockLimitEndsOnItsPass) {
    struct Case {
        std::int32_t limit;
        float start;      // the clock in the first pass
        float passes;     // passes fought
        float clock_then; // the clock at the end
    };
    const Case cases[] = {
        {100, 0.0f, 1001.0f, 100.099045f},           {20000, 0.0f, 200407.0f, 20000.0352f},
        {2097151, 2097100.0f, 409.0f, 2097151.125f}, {2097152, 2097100.0f, 417.0f, 2097152.0f},
        {2097160, 2097100.0f, 497.0f, 2097152.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        duration = c.limit;
        systime = c.start;
        load(0, "FOR I = 1 TO 1E9 : NEXT");
        load(1, "END");
        init_robots();
        curr_prog = -1;
        EXPECT_TRUE(battle_turns(2 * 300000)); // two turns a pass: a frozen clock fails here
        EXPECT_EQ(value("I"), c.passes);
        EXPECT_EQ(systime, c.clock_then);
        TearDown();
        SetUp();
    }
}

// The limit is tested before the statement: nothing runs once it has passed.
TEST_F(Inter, TimeOutEndsTheBattleBeforeTheStatement) {
    duration = 0;
    fight({"PRINT TIME : PRINT TIME", "END"});
    const std::string& t = whole;
    EXPECT_EQ(t.find("0.1"), std::string::npos); // slot 0 printed in pass 1 only
    EXPECT_NE(t.find("0\n"), std::string::npos);
    EXPECT_NE(t.find("Time exceeded 0 seconds.  Press a key to continue."), std::string::npos);
    EXPECT_NE(t.find("******* Please wait, updating scores *******"), std::string::npos);
}

// An error stops its own program only; the report names program, line and text.
TEST_F(Inter, ErrorStopsOnlyItsProgram) {
    duration = 100;
    end_number = 0;
    std::string out =
        fight({"PRINT 1\r\nPRINT 1 2 : PRINT 5\r\nPRINT 3", "PRINT 11 : PRINT 12 : PRINT 13"});
    EXPECT_EQ(out, "1\n11\n1\nprogram \"T0.TK\":syntax error in line 2\nPRINT 1 2 : PRINT 5\n"
                   "Hit any key to continue12\n13\n");
    EXPECT_EQ(running[0], 0);
    EXPECT_EQ(running[1], 1);
}

// The battle driven by single turns, by passes or to its end at once is the
// same battle: the same transcript and summary, and a stop to pace each new pass.
TEST_F(Inter, BattleDrivenByStepsIsTheSameBattle) {
    const std::vector<std::string> programs = {
        "10 AIM = AIM + 7 : SHOT = 40 : PRINT SCAN(AIM)\r\nGOTO 10",
        "XVEL = 3 : A = 1\r\n20 A = A + 1 : IF A < 5 THEN 20\r\nPRINT 1 / 0"};
    // TKTIME=3 and TKNUMBER=0: a short battle, fought on to the last tronk.
    const auto setting = [](const char* name) -> const char* {
        if (std::strcmp(name, "TKTIME") == 0) return "3";
        return std::strcmp(name, "TKNUMBER") == 0 ? "0" : nullptr;
    };
    auto fought = [&](auto drive) {
        std::filesystem::remove("tkscore"); // each battle is rated on a table of its own
        start_battle({.texts = {{"t0.tk", programs[0]}, {"t1.tk", programs[1]}},
                      .seed = 7,
                      .game_clock = true,
                      .setting = setting,
                      .introduction = false});
        pc::take_transcript();
        const int paced = drive();
        return std::make_pair(pc::take_transcript() + result_line(last_setup, last_battle), paced);
    };
    const auto at_once = fought([] { return battle() * 0 - 1; });
    for (const until u : {until::turn, until::pass}) {
        const auto by_steps = fought([u] {
            int paced = 0;
            begin_battle();
            for (stop s = advance(u); s.what != need::end; s = advance(u)) {
                paced += s.what == need::pace;
                wait_as_asked(s);
            }
            return paced;
        });
        EXPECT_EQ(by_steps.first, at_once.first);
        EXPECT_EQ(by_steps.second, last_battle.passes - 1);
    }
    EXPECT_NE(at_once.first.find("Hit any key to continue"), std::string::npos);
}

TEST_F(Inter, EndTestCountsRunningPrograms) {
    duration = 100;
    fight({"THEN", "END"});
    EXPECT_EQ(systime, 0.0f); // the stop counts at the end test of its own turn
    EXPECT_EQ(running[1], 1);
    EXPECT_NE(whole.find("End of battle. Press a key to continue."), std::string::npos);
    EXPECT_NE(whole.find("******* Please wait, updating scores *******"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists("tkscore"));
}

// ---- Keys -------------------------------------------------------------------------------

TEST_F(Inter, F10AbortsWithoutScores) {
    duration = 100;
    scorebuf = {};
    std::memset(scorebuf[0].data(), 'x', SCORE_WIDTH); // no line end, no zero
    std::strcpy(scorebuf[1].data(), "short\nJUNK");
    pc::feed_input(title_key + std::string("\0\x44", 2));
    load(0, "END");
    load(1, "END");
    init_robots();
    pc::take_transcript();
    battle();
    std::string t = pc::take_transcript();
    EXPECT_NE(t.find("Battle aborted. "), std::string::npos) << t;
    EXPECT_EQ(t.find("Press a key"), std::string::npos);
    EXPECT_NE(t.find(std::string(57, 'x') + "\n"), std::string::npos);
    EXPECT_EQ(t.find(std::string(58, 'x')), std::string::npos);
    EXPECT_EQ(t.find("JUNK"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists("tkscore"));
}

// F5 halts until the next key, which is discarded; F7 switches the sound.
TEST_F(Inter, F5HaltsAndF7SwitchesSound) {
    duration = 100;
    soundstatus = 1;
    pc::feed_input(title_key + std::string("\0\x3f"
                                           "a"
                                           "\0\x41"
                                           "b",
                                           6));
    std::string out = fight({"10 K = KBHIT(0) : IF K = 0 THEN 10\r\nPRINT K : THEN", "END"});
    EXPECT_EQ(out.substr(0, 3), "98\n");
    EXPECT_EQ(soundstatus, 0);
}

TEST_F(Inter, F10WhileHaltedAborts) {
    duration = 100;
    pc::feed_input(title_key + std::string("\0\x3f\0\x44", 4));
    fight({"END", "END"});
    EXPECT_NE(whole.find("Battle aborted. "), std::string::npos);
}

TEST_F(Inter, F8AndF9ChangeTheSpeed) {
    duration = 100;
    pc::feed_input(title_key + std::string("\0\x42\0\x42\0\x43\0\x43\0\x43\0\x44", 12));
    fight({"END", "END"});
    EXPECT_EQ(pc::get_speed(), 1000); // 0 -> 1000 -> 500 -> 1000 -> 1000 (the top)
}

// ---- Labels --------------------------------------------------------------------------

TEST_F(Inter, LabelsAreTheNumbersThatBeginLines) {
    load(0, "\r\n10 PRINT 1\n  020 X = 5 : 30\r40\r\nGOTO 10 50\n1.5\r\n");
    EXPECT_STREQ(label_table[0][0].name, "10");
    EXPECT_STREQ(label_table[0][1].name, "020");
    EXPECT_STREQ(label_table[0][2].name, "40");
    EXPECT_STREQ(label_table[0][3].name, "1.5");
    EXPECT_EQ(label_table[0][4].name[0], '\0');
    EXPECT_STREQ(find_label("40"), "\r\nGOTO 10 50\n1.5\r\n");
    EXPECT_EQ(find_label("20"), nullptr);
    EXPECT_EQ(prog[0], texts[0].data()); // the read position is kept
}

TEST_F(Inter, LabelErrorsAtLoad) {
    struct Case {
        std::string text;
        const char* message;
    };
    std::string hundred_and_one;
    for (int i = 1; i <= 101; ++i)
        hundred_and_one += std::to_string(i) + " REM\r\n";
    const Case cases[] = {
        {"10 X=1\r\n20 Y=2\r\n10 Z=3", "duplicate label in line 3"},
        {"1234567890 END", "label too long in line 1"},
        {hundred_and_one, "label table full in line 101"},
        {"\"open string\r\n", "unbalanced parentheses"},
    };
    load(1, "123456789 END"); // nine characters fit
    EXPECT_STREQ(label_table[1][0].name, "123456789");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THROW(load(0, c.text), recovery);
        EXPECT_NE(pc::take_transcript().find(c.message), std::string::npos);
        label_table[0].fill(label{});
    }
}

TEST_F(Inter, FindEolStepsOverOneLineEnd) {
    const char* cases[][2] = {
        {"ab\r\ncd", "cd"}, {"ab\ncd", "cd"}, {"ab\rcd", "cd"}, {"ab\r\rcd", "\rcd"}, {"ab", ""},
    };
    for (auto& c : cases) {
        load(0, c[0]);
        find_eol();
        EXPECT_STREQ(prog[0], c[1]) << c[0];
        find_eol();
        find_eol();
        EXPECT_LE(prog[0], texts[0].data() + std::strlen(c[0])); // never past the text
    }
}

// ---- Control flow ----------------------------------------------------------------------

TEST_F(Inter, JumpTargetsAreTruncatedTo16Bits) {
    struct Case {
        const char* text;
        const char* lands; // text behind the label, nullptr: undefined label
    };
    const Case cases[] = {
        {"GOTO 12.7\r\n12 A", " A"},     {"GOTO 70000\r\n4464 B", " B"},
        {"GOTO 2 * 3 + 1\r\n7 C", " C"}, {"GOTO -3\r\n", nullptr},
        {"GOTO 10\r\n010 D", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        tronk(c.text);
        if (c.lands == nullptr) {
            EXPECT_THROW(keyword_then(exec_goto), recovery);
            EXPECT_NE(pc::take_transcript().find("undefined label"), std::string::npos);
        } else {
            keyword_then(exec_goto);
            EXPECT_STREQ(prog[0], c.lands);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(Inter, IfTakesTheBranchOrTheNextLine) {
    tronk("IF 0 PRINT 1 : PRINT 2\r\nNEXTLINE");
    keyword_then(exec_if);
    EXPECT_STREQ(prog[0], "NEXTLINE");
    tronk("IF 2 > 1 THEN PRINT 1");
    keyword_then(exec_if);
    EXPECT_STREQ(prog[0], "PRINT 1");
    tronk("IF 1 THEN 5\r\n5 HERE");
    keyword_then(exec_if);
    EXPECT_STREQ(prog[0], " HERE");
    tronk("IF 1 PRINT 1");
    EXPECT_THROW(keyword_then(exec_if), recovery);
    EXPECT_NE(pc::take_transcript().find("THEN expected"), std::string::npos);
}

// The programs' output shows loop and subroutine order.
TEST_F(Inter, LoopsAndSubroutinesRunInOrder) {
    duration = 100;
    end_number = 0;
    std::string out = fight({"FOR I = 1 TO 3 : PRINT I; : NEXT : PRINT \" I=\"; I\r\n"
                             "FOR J = 5 TO 1\r\n PRINT \"never\"\r\nNEXT : PRINT \"J=\"; J\r\n"
                             "GOSUB 100 : PRINT \"back\"\r\n"
                             "FOR K = 1 TO 2 : GOSUB 200 : NEXT\r\n"
                             "END\r\n"
                             "100 PRINT \"in 100\" : GOSUB 200 : RETURN\r\n"
                             "200 PRINT \"in 200\" : RETURN\r\n",
                             "END"});
    end_number = 1;
    EXPECT_EQ(out, "123 I=4\nJ=5\nin 100\nin 200\nback\nin 200\nin 200\n");
}

TEST_F(Inter, ForSkipEndsAtTheFirstNext) {
    struct Case {
        const char* text;
        const char* after; // read position after the FOR
    };
    const Case cases[] = {
        {"FOR I = 2 TO 1 : FOR J = 1 TO 2 : NEXT : X = 1 : NEXT", " : X = 1 : NEXT"},
        {"FOR I = 2 TO 1\r\n # $ ? PRINT \"NEXT\"\r\nNEXT Z", " Z"},
        {"FOR I = 2 TO 1\r\nPRINT 1\r\n", ""}, // no NEXT: the program stands at its end
        {"FOR I = 1 TO 1\r\n\r\n: ", ""},      // no body: the same
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        tronk(c.text);
        keyword_then(exec_for);
        EXPECT_STREQ(prog[0], c.after);
        TearDown();
        SetUp();
    }
}

TEST_F(Inter, ForRunsItsBodyFromItsFirstToken) {
    tronk("FOR A(2) = 1 TO 3\r\n : \r\n  PRINT A2");
    keyword_then(exec_for);
    EXPECT_EQ(value("A2"), 1.0f);
    EXPECT_EQ(ftos[0], 1);
    EXPECT_STREQ(fstack[0][0].loc, "PRINT A2");
    EXPECT_EQ(fstack[0][0].target, 3.0f);
    prog[0] = "";
    next();
    next();
    EXPECT_EQ(value("A2"), 3.0f);
    EXPECT_EQ(ftos[0], 1);
    next();
    EXPECT_EQ(value("A2"), 4.0f);
    EXPECT_EQ(ftos[0], 0);
}

TEST_F(Inter, ControlFlowErrors) {
    struct Case {
        const char* text;
        void (*handler)();
        const char* message;
    };
    const Case cases[] = {
        {"FOR 1 = 1 TO 2", exec_for, "not a variable"},
        {"FOR I 1 TO 2", exec_for, "equals sign expected"},
        {"FOR I = 1 2", exec_for, "TO expected"},
        {"FOR I = 1 TO 3 PRINT I", exec_for, "syntax error"},
        {"FOR I = 5 TO 1 NEXT", exec_for, "syntax error"},
        {"NEXT", next, "NEXT without FOR"},
        {"RETURN", greturn, "RETURN without GOSUB"},
        {"GOSUB 99", gosub, "undefined label"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        tronk(c.text);
        EXPECT_THROW(keyword_then(c.handler), recovery);
        EXPECT_NE(pc::take_transcript().find(c.message), std::string::npos);
        TearDown();
        SetUp();
    }
}

TEST_F(Inter, StacksHold25LoopsAnd24Subroutines) {
    tronk("1 FOR I = 1 TO 2 : GOSUB 1");
    for (int i = 0; i < 25; ++i) {
        prog[0] = find_label("1");
        keyword_then(exec_for);
    }
    prog[0] = find_label("1");
    EXPECT_THROW(keyword_then(exec_for), recovery);
    EXPECT_NE(pc::take_transcript().find("too many nested FOR loops"), std::string::npos);
    for (int i = 0; i < 24; ++i) {
        prog[0] = std::strstr(texts[0].data(), "GOSUB");
        keyword_then(gosub);
    }
    prog[0] = std::strstr(texts[0].data(), "GOSUB");
    EXPECT_THROW(keyword_then(gosub), recovery);
    EXPECT_NE(pc::take_transcript().find("too many nested GOSUBs"), std::string::npos);
    EXPECT_STREQ(gpop(), ""); // the return position behind the target
}

// ---- Assignment and the tronk commands -------------------------------------------------

TEST_F(Inter, AssignmentStoresOrIgnoresByName) {
    robot& r = tronk("X = X + 1 : A(3) = 7 : XPOSITION = 0 : YPOS = 0 : DMGE = 50 : "
                     "POWR = 1 : XVEL = 1000 : YVEL = -3 : SPEEDX = 2 : XPOS = KBHIT(0)");
    lastkey = 65;
    for (int i = 0; i < 10; ++i) {
        assignment();
        get_token(); // the ":"
    }
    EXPECT_EQ(value("X"), 1.0f); // created before its right side is read
    EXPECT_EQ(value("A3"), 7.0f);
    EXPECT_EQ(r.xpos(), 100.0f);
    EXPECT_EQ(r.ypos(), 200.0f);
    EXPECT_EQ(r.dmge(), 0.0f);
    EXPECT_EQ(r.powr(), 100.0f);
    EXPECT_EQ(r.xvel(), 1000.0f);
    EXPECT_EQ(r.yvel(), -3.0f);
    EXPECT_EQ(value("SPEE"), 2.0f);
    EXPECT_EQ(lastkey, 0); // the ignored right side was still evaluated
    tronk("X 5");
    EXPECT_THROW(assignment(), recovery);
    EXPECT_NE(pc::take_transcript().find("equals sign expected"), std::string::npos);
}

TEST_F(Inter, AimCostsPowerOnlyWhenStored) {
    robot& r = tronk("AIM = 45 : AIM = 90");
    assignment();
    EXPECT_EQ(r.aim(), 45.0f);
    EXPECT_EQ(r.powr(), static_cast<float>(100.0f - 0.1));
    EXPECT_EQ(delay[0], 5);
    r.powr() = 0.05f;
    get_token();
    assignment();
    EXPECT_EQ(r.aim(), 45.0f);
    EXPECT_EQ(r.powr(), 0.05f);
    EXPECT_EQ(delay[0], 10);
}

TEST_F(Inter, ShotFiresOnlyWithPowerAndNoShellInFlight) {
    struct Case {
        float power, in_flight, range;
        float power_after, shot_after;
        bool fired;
    };
    const Case cases[] = {
        {100.0f, 0.0f, 100.0f, 95.0f, 100.0f, true}, {100.0f, 30.0f, 100.0f, 95.0f, 30.0f, false},
        {50.0f, 0.0f, 0.0f, 45.0f, 0.0f, false},     {50.0f, 0.0f, -20.0f, 45.0f, 0.0f, false},
        {4.9f, 0.0f, 100.0f, 4.9f, 0.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.power);
        robot& r = tronk("SHOT = " + std::to_string(c.range));
        r.powr() = c.power;
        r.shot() = c.in_flight;
        r.aim() = 90.0f;
        r.mr = -1.0f;
        assignment();
        EXPECT_EQ(delay[0], 3);
        EXPECT_FLOAT_EQ(r.powr(), c.power_after);
        EXPECT_EQ(r.shot(), c.shot_after);
        EXPECT_EQ(r.mr, c.fired ? c.range : -1.0f);
        if (c.fired) {
            EXPECT_EQ(r.mx, 100.0f);
            EXPECT_EQ(r.omy, 200.0f);
            EXPECT_EQ(r.ma, 90.0f);
            EXPECT_FLOAT_EQ(r.sinma, 1.0f);
            EXPECT_NEAR(r.cosma, 0.0f, 1e-6);
        }
        TearDown();
        SetUp();
    }
}

// FOR, NEXT and INPUT store into AIM and SHOT as an assignment does: a loop
// that fires or aims costs the turns and power of the assignments it makes, so
// each loop fights exactly as its honest twin (same statements, same turns).
TEST_F(Inter, LoopsFireAndAimAtTheCostOfAssignments) {
    const std::pair<const char*, const char*> twins[] = {
        {"10 FOR SHOT = 1 TO 0 : NEXT : PRINT TIME; \" \"; POWR; \" \"; SHOT : GOTO 10",
         "10 SHOT = 1 : PRINT TIME; \" \"; POWR; \" \"; SHOT : GOTO 10"},
        {"10 FOR AIM = 90 TO 90 : NEXT : PRINT TIME; \" \"; POWR; \" \"; AIM : GOTO 10",
         "10 AIM = 90 : AIM = 91 : PRINT TIME; \" \"; POWR; \" \"; AIM : GOTO 10"},
    };
    for (const auto& [loop, honest] : twins) {
        SCOPED_TRACE(loop);
        duration = 3;
        const std::string out = fight({loop, "END"});
        TearDown();
        SetUp();
        duration = 3;
        EXPECT_EQ(out, fight({honest, "END"}));
        EXPECT_GE(std::count(out.begin(), out.end(), '\n'), 2) << out;
        TearDown();
        SetUp();
    }
}

TEST_F(Inter, InputIntoAimAndShotCostsAsAnAssignment) {
    struct Case {
        const char* text;
        const char* typed;
        int delay;
        float power, aim, shot;
    };
    const Case cases[] = {
        {"INPUT AIM", "45\n", 5, 99.9f, 45.0f, 0.0f},
        {"INPUT SHOT", "120\n", 3, 95.0f, 0.0f, 120.0f},
        {"INPUT SHOT", "-4\n", 3, 95.0f, 0.0f, 0.0f},
        {"INPUT AIM", "abc\n", 0, 100.0f, 0.0f, 0.0f}, // nothing stored, nothing paid
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + c.typed);
        robot& r = tronk(c.text);
        r.mr = -1.0f;
        pc::feed_input(c.typed);
        keyword_then(input);
        EXPECT_EQ(delay[0], c.delay);
        EXPECT_FLOAT_EQ(r.powr(), c.power);
        EXPECT_EQ(r.aim(), c.aim);
        EXPECT_EQ(r.shot(), c.shot);
        EXPECT_EQ(r.mr, c.shot > 0.0f ? c.shot : -1.0f); // a shell left only when fired
        TearDown();
        SetUp();
    }
}

TEST_F(Inter, RepairLowersDamageAndCostsATurn) {
    const float cases[][3] = {{0.1f, 0.0f, 1}, {10.1f, 9.9f, 1}, {0.0f, 0.0f, 0}};
    for (auto& c : cases) {
        robot& r = tronk("REPAIR");
        r.dmge() = c[0];
        keyword_then([] { repair(); });
        EXPECT_FLOAT_EQ(r.dmge(), c[1]);
        EXPECT_EQ(delay[0], static_cast<int>(c[2]));
        TearDown();
        SetUp();
    }
}

// ---- Console statements ----------------------------------------------------------------

TEST_F(Inter, PrintFormatsItems) {
    const char* cases[][2] = {
        {"PRINT \"A=\"; 1/3", "A=0.333333\n"},
        {"PRINT 1E6; 100; 0.1", "1e+061000.1\n"},
        {"PRINT 1, 2", "1\t2\n"},
        {"PRINT 1;", "1"},
        {"PRINT 1,", "1\t"},
        {"PRINT", "\n"},
        {"PRINT \"50% %s %n\" : X", "50% %s %n\n"},
        {"PRINT -2.5 ;\"\"", "-2.5\n"},
        // White space right before the end of the text ends the list too.
        {"PRINT 1; ", "1"},
        {"PRINT \"a\",\t", "a\t"},
        {"PRINT ", "\n"},
    };
    for (auto& c : cases) {
        tronk(c[0]);
        keyword_then(print);
        EXPECT_EQ(pc::take_transcript(), c[1]) << c[0];
        TearDown();
        SetUp();
    }
    tronk("PRINT 1 2");
    EXPECT_THROW(keyword_then(print), recovery);
    EXPECT_NE(pc::take_transcript().find("syntax error"), std::string::npos);
}

TEST_F(Inter, InputReadsNumbersAndSurvivesGarbage) {
    tronk("INPUT X : INPUT \"How far\", D : INPUT A(2) : INPUT X : INPUT X");
    pc::feed_input("2.5\n-7\n3e2\nabc 12\n");
    run_inputs(5);
    EXPECT_EQ(value("D"), -7.0f);
    EXPECT_EQ(value("A2"), 300.0f);
    EXPECT_EQ(value("X"), 2.5f); // garbage, then end of input: kept
    std::string t = pc::take_transcript();
    EXPECT_NE(t.find("? "), std::string::npos);
    EXPECT_NE(t.find("How far"), std::string::npos);
    EXPECT_EQ(t.find("How far?"), std::string::npos);
    tronk("INPUT \"How far\"; D");
    EXPECT_THROW(keyword_then(input), recovery);
    EXPECT_NE(pc::take_transcript().find("unbalanced parentheses"), std::string::npos);
    tronk("INPUT 5");
    EXPECT_THROW(keyword_then(input), recovery);
    EXPECT_NE(pc::take_transcript().find("not a variable"), std::string::npos);
}

// What follows a number on the typed line is read by the next INPUT, without
// waiting for a new line; a line that begins with no number is dropped.
TEST_F(Inter, InputReadsOnFromTheRestOfTheTypedLine) {
    tronk("INPUT X : INPUT Y : INPUT Z : INPUT W");
    pc::feed_input("3 4\nabc\n6\n");
    run_inputs(4);
    EXPECT_EQ(value("X"), 3.0f);
    EXPECT_EQ(value("Y"), 4.0f);
    EXPECT_EQ(value("Z"), 0.0f);
    EXPECT_EQ(value("W"), 6.0f);
}

TEST_F(Inter, LocateMovesTheCursorColumnFirst) {
    tronk("LOCATE 5.9, 10.9");
    keyword_then([] { locate(); });
    EXPECT_EQ(pc::wherey(), 5);
    EXPECT_EQ(pc::wherex(), 10);
    tronk("LOCATE 5 10");
    EXPECT_THROW(keyword_then([] { locate(); }), recovery);
}

// ---- Start-up ---------------------------------------------------------------------------

// A whole run through the start-up, in folder `sub` of the working folder;
// the transcript and the score table it leaves.
std::pair<std::string, std::string> run_in(const std::string& sub, const run_options& o) {
    std::filesystem::create_directory(sub);
    EXPECT_EQ(chdir(sub.c_str()), 0);
    std::ofstream("a.tk") << "10 PRINT TIME; X\nX = X + 1 : AIM = X * 7 : SHOT = 50\nGOTO 10\n";
    std::ofstream("b.tk") << "XVEL = 3 : FOR I = 1 TO 30 : NEXT\nY = 1 / 0\n";
    pc::take_transcript();
    EXPECT_EQ(run_game(o), EXIT_FOUGHT);
    std::string transcript = pc::take_transcript();
    std::ifstream in("tkscore");
    std::string scores((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(chdir(".."), 0);
    return {transcript, scores};
}

// The second battle of a process starts from the state the first one found,
// whatever the first one left behind.
TEST_F(Inter, EveryBattleOfAProcessStartsAfresh) {
    run_options o;
    o.headless = o.seeded = o.game_clock = true;
    o.seed = 7;
    o.files = {"a.tk", "b.tk"};
    const auto first = run_in("one", o);
    const auto second = run_in("two", o);
    EXPECT_NE(first.first.find("End of battle"), std::string::npos) << first.first;
    EXPECT_NE(first.first.find("division by zero"), std::string::npos) << first.first;
    EXPECT_EQ(first.first, second.first);
    EXPECT_EQ(first.second, second.second);
    EXPECT_FALSE(first.second.empty());
}

TEST(Startup, AlteredIntroductionStopsTheRun) {
    title[100] ^= 0x20;
    run_options o;
    o.headless = true;
    o.files = {"a.tk", "b.tk"};
    try {
        run_game(o);
        ADD_FAILURE() << "the run went on";
    } catch (const refusal& r) {
        EXPECT_EQ(r.why, "the introduction text has been altered");
    }
    title[100] ^= 0x20;
}

} // namespace
