// Watching and debugging a battle: the trace of executed statements, the
// single step while halted, and what the inspector shows of a tronk.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "pc.h"
#include "support.h"
#include "tronk.h"

namespace {

using tktest::Folder;
using tktest::Options;

const std::string counter = "A = 1\n"
                            "10 A = A + 1 : PRINT \"A is\"; A\n"
                            "IF A < 3 THEN 10\n"
                            "B = 1 / 0\n";
const std::string scanner = "R = SCAN(90)\n"
                            "END\n";

const std::string F5("\0\x3f", 2), F6("\0\x40", 2), F2("\0\x3c", 2), F10("\0\x44", 2),
    F12("\0\x86", 2);

struct Battle {
    Folder dir;
    tktest::Result result;
    std::vector<std::string> trace;
};

// The counter against the scanner, headless and seeded, traced into a file.
void fight(Battle& b, std::vector<std::string> extra, const std::string& keys = "") {
    tktest::spit(b.dir.path / "count.tk", counter);
    tktest::spit(b.dir.path / "scan.tk", scanner);
    Options o;
    o.args = {"--headless", "--seed", "1", "--game-clock", "--trace", "trace.txt"};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.args.insert(o.args.end(), {"count.tk", "scan.tk"});
    o.env = {{"TKTIME", "2"}};
    o.input = tktest::past_title(keys);
    b.result = tktest::run(b.dir.path, o);
    b.trace = tktest::lines_of(tktest::slurp(b.dir.path / "trace.txt"));
}

TEST(Trace, OneLinePerStatementWithWhatItChangedAndTheError) {
    Battle b;
    fight(b, {});
    EXPECT_EQ(b.result.code, tk::EXIT_FOUGHT) << b.result.err;
    const std::vector<std::string> expected = {
        "1\tA\tCOUNT.TK\t1\tA = 1\tA=1",
        "1\tB\tSCAN.TK\t1\tR = SCAN(90)\tR=318",
        "2\tA\tCOUNT.TK\t2\tA = A + 1\tA=2",
        "2\tB\tSCAN.TK\t2\tEND",
        "3\tA\tCOUNT.TK\t2\tPRINT \"A is\"; A",
        "3\tB\tSCAN.TK\t2\tEND",
        "4\tA\tCOUNT.TK\t3\tIF A < 3 THEN 10",
        "4\tB\tSCAN.TK\t2\tEND",
        "5\tA\tCOUNT.TK\t2\tA = A + 1\tA=3",
        "5\tB\tSCAN.TK\t2\tEND",
        "6\tA\tCOUNT.TK\t2\tPRINT \"A is\"; A",
        "6\tB\tSCAN.TK\t2\tEND",
        "7\tA\tCOUNT.TK\t3\tIF A < 3 THEN 10",
        "7\tB\tSCAN.TK\t2\tEND",
        "8\tA\tCOUNT.TK\t4\tB = 1 / 0\terror: division by zero",
    };
    EXPECT_EQ(b.trace, expected);

    Battle untraced_twin;
    tktest::spit(untraced_twin.dir.path / "count.tk", counter);
    tktest::spit(untraced_twin.dir.path / "scan.tk", scanner);
    Options o;
    o.args = {"--headless", "--seed", "1", "--game-clock", "count.tk", "scan.tk"};
    o.env = {{"TKTIME", "2"}};
    EXPECT_EQ(tktest::run(untraced_twin.dir.path, o).out, b.result.out)
        << "tracing changes nothing in the battle";
}

TEST(Trace, OneTronkOnlyAndAFileThatCannotBeWritten) {
    Battle b;
    fight(b, {"--trace-tronk", "scan"});
    ASSERT_FALSE(b.trace.empty());
    for (const std::string& line : b.trace)
        EXPECT_EQ(line.substr(0, line.find('\t', 2) + 1).substr(line.find('\t')), "\tB\t") << line;

    Battle refused;
    fight(refused, {"--trace", "no/such/folder/trace.txt"});
    EXPECT_EQ(refused.result.code, tk::EXIT_REFUSED);
    EXPECT_TRUE(tktest::has(refused.result.err, "cannot write the trace"));
}

// A tronk driving into the wall again and again is worn past 100 by the
// contact: each contact gets a line with its damage and the speed after it,
// the destruction one line with its cause, in the pass it happened, and the
// slot runs no statement after it.
TEST(Trace, WallContactsAndADestructionGetTheirLines) {
    Folder dir;
    tktest::spit(dir.path / "ram.tk", "10 XVEL = 200\nGOTO 10\n");
    tktest::spit(dir.path / "sit.tk", "10 GOTO 10\n");
    Options o;
    o.args = {"--headless", "--seed", "1", "--game-clock", "--trace", "-", "ram.tk", "sit.tk"};
    o.env = {{"TKTIME", "60"}};
    o.input = tktest::past_title("");
    tktest::Result r = tktest::run(dir.path, o);
    EXPECT_EQ(r.code, tk::EXIT_FOUGHT) << r.err;
    EXPECT_TRUE(tktest::has(r.out, "destroyed at pass 68")) << r.out;
    const std::vector<std::string> trace = tktest::lines_of(r.err);
    auto destroyed =
        std::find(trace.begin(), trace.end(), "68\tA\tRAM.TK\t1\tDESTROYED\tcause=walls");
    ASSERT_NE(destroyed, trace.end()) << r.err;
    ASSERT_GE(destroyed - trace.begin(), 2);
    EXPECT_EQ(destroyed[-1], "68\tA\tRAM.TK\t1\tWALL\tA=2\tspeed=8,0");
    EXPECT_EQ(destroyed[-2], "68\tA\tRAM.TK\t2\tGOTO 10") << "the turn that hit the wall";
    for (auto it = std::next(destroyed); it != trace.end(); ++it)
        EXPECT_FALSE(tktest::has(*it, "\tA\t")) << "after the destruction: " << *it;
}

// Shells in the trace: each shell fired with its range and aim, each burst
// with the tronks it damaged and where it fell, the destruction by whose
// shell. --trace-tronk keeps the lines of the tronk and those that damage it.
TEST(Trace, ShellsAndBurstsAndTheLinesThatConcernOneTronk) {
    struct Case {
        std::vector<std::string> only;
        bool hunter_statements, fire_lines;
    } cases[] = {{{}, true, true}, {{"--trace-tronk", "sitter"}, false, false}};
    for (const Case& c : cases) {
        Folder dir;
        Options o;
        o.args = {"--headless", "--seed", "1", "--game-clock", "--trace", "-"};
        o.args.insert(o.args.end(), c.only.begin(), c.only.end());
        for (const char* tronk : {"hunter.tk", "sitter.tk"})
            o.args.push_back(std::string(TK_SOURCE_DIR) + "/tests/arena/" + tronk);
        o.input = tktest::past_title("");
        const tktest::Result r = tktest::run(dir.path, o);
        SCOPED_TRACE(r.err.substr(0, 2000));
        int fires = 0, bursts = 0, hunter = 0, destroyed = 0;
        for (const std::string& l : tktest::lines_of(r.err)) {
            const bool by_hunter = tktest::has(l, "\tA\tHUNTER.TK\t");
            fires += by_hunter && tktest::has(l, "\tFIRE\trange=");
            bursts += by_hunter && tktest::has(l, "\tBURST\tB=");
            hunter += by_hunter && !tktest::has(l, "\tBURST\t");
            destroyed += tktest::has(l, "\tB\tSITTER.TK\t2\tDESTROYED\tcause=shell of A");
        }
        EXPECT_EQ(destroyed, 1);
        EXPECT_GT(bursts, 0);
        EXPECT_EQ(fires > 0, c.fire_lines);
        EXPECT_EQ(hunter > 0, c.hunter_statements);
    }
}

// A recorded battle replayed with a breakpoint is fought as it was: headless
// no key comes to the halt, which goes on at once.
TEST(SingleStep, ABreakpointInAReplayChangesNothing) {
    Battle b;
    fight(b, {"--record", "r.json"});
    ASSERT_EQ(b.result.code, tk::EXIT_FOUGHT) << b.result.err;
    Options o;
    o.args = {"--headless", "--replay", "r.json", "--break", "count:3", "--trace", "again.txt"};
    const tktest::Result again = tktest::run(b.dir.path, o);
    EXPECT_EQ(again.code, tk::EXIT_FOUGHT) << again.err;
    EXPECT_EQ(tktest::lines_of(tktest::slurp(b.dir.path / "again.txt")), b.trace);
}

// Each F6 while halted runs exactly one pass (one turn of every tronk, the
// game clock one tick on) and halts again; F2 while halted keeps the halt.
TEST(SingleStep, F6RunsOnePassAndBreakpointsHalt) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string keys;
        std::vector<std::string> first_columns; // pass and slot of each traced statement
    };
    const Case cases[] = {
        {"halted from the start", {"--halted"}, F6 + F2 + F6 + F10, {"1A", "1B", "2A", "2B"}},
        {"halted by F5 after the first turn", {}, F5 + F6 + F10, {"1A", "1B", "2A"}},
        {"halted from the start, aborted at once", {"--halted"}, F10, {}},
        // A breakpoint halts before its line's statement; F12 runs until the
        // inspected tronk (A) has run one statement, the other's turn between.
        {"breakpoints, F12 and F6 into the next one",
         {"--break", "count:1", "--break", "COUNT.TK:3"},
         F12 + F12 + F6 + F6 + F10,
         {"1A", "1B", "2A", "2B", "3A", "3B"}},
        {"a breakpoint on a line run every turn ends a step",
         {"--halted", "--break", "scan:2"},
         F6 + F6 + F12 + F10,
         {"1A", "1B", "2A", "2B", "3A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Battle b;
        fight(b, c.args, c.keys);
        EXPECT_EQ(b.result.code, tk::EXIT_FOUGHT);
        EXPECT_TRUE(tktest::has(b.result.out, "Battle aborted."));
        std::vector<std::string> got;
        for (const std::string& line : b.trace)
            got.push_back(line.substr(0, line.find('\t')) + line.substr(line.find('\t') + 1, 1));
        EXPECT_EQ(got, c.first_columns);
    }
}

// ---- The inspector, in process ----

std::vector<char> text_of_slot;

void load_slot0(const std::string& text) {
    using namespace tk;
    reset_battle();
    pausestatus = 0;
    game_clock = true;
    duration = 100;
    text_of_slot.assign(text.begin(), text.end());
    text_of_slot.resize(text.size() + 10, '\0');
    robot& r = robotdata[0];
    std::snprintf(r.name, sizeof r.name, "PROBE.TK");
    r.start = prog[0] = text_of_slot.data();
    running[0] = 1;
    curr_prog = 0;
    no_of_progs = 1;
    end_number = 0;
    scan_labels();
    bind_variables(r);
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines)
        all += l + "\n";
    return all;
}

TEST(Inspector, NamesTheLineToRunAndTheValues) {
    pc::detach_stdin();
    pc::capture_transcript(true);
    pc::srand(1);
    load_slot0("A = 5\n"
               "B(2) = A * 2 : PRINT \"hello\"; B(2)\n"
               "R = SCAN(45)\n"
               "GOSUB 100\n"
               "END\n"
               "100 C = 1 / 0\n");
    tk::curr_prog = -1;
    tk::battle_turns(3); // A, B(2), PRINT: the scan is next
    const std::vector<std::string> before = tk::inspector_lines(0);
    const std::string text = joined(before);
    EXPECT_EQ(before[0], "A PROBE.TK  running");
    EXPECT_TRUE(tktest::has(text, ">   3 R = SCAN(45)\n      ^\n")) << text;
    EXPECT_TRUE(tktest::has(text, "    2 B(2) = A * 2")) << text;
    EXPECT_TRUE(tktest::has(text, "POWR 100")) << text;
    EXPECT_TRUE(tktest::has(text, "GOSUB 0  FOR 0")) << text;
    EXPECT_TRUE(tktest::has(text, "no SCAN yet")) << text;
    EXPECT_TRUE(tktest::has(text, "A 5  B2 10")) << text;
    EXPECT_TRUE(tktest::has(text, "Printed:\nhello10\n")) << text;
    EXPECT_EQ(tk::inspector_lines(0), before) << "looking changes nothing";

    tk::battle_turns(3); // the scan, the GOSUB, the failing line
    const std::string after = joined(tk::inspector_lines(0));
    EXPECT_TRUE(tktest::has(after, "stopped: division by zero in line 6")) << after;
    EXPECT_TRUE(tktest::has(after, "GOSUB 1")) << after;
    EXPECT_TRUE(tktest::has(after, "SCAN(45) ")) << after;
    EXPECT_TRUE(tk::inspector_lines(3).empty()) << "no such slot";
    tk::reset_battle();
}

// The pointer stands on the statement that runs next, past the comments and
// the label a GOSUB lands on; a current line longer than the pane is shown
// whole, the `^` under the part that holds the statement.
TEST(Inspector, PointsAtTheStatementThatRunsNextAndShowsItWhole) {
    pc::detach_stdin();
    pc::capture_transcript(true);
    pc::srand(1);
    load_slot0("GOSUB 100\n"
               "END\n"
               "100 REM the subroutine\n"
               "rem and what it does\n"
               "X = 1 : REM a note long enough to run past the pane : Y = 2 : Z = 3\n"
               "RETURN\n");
    tk::curr_prog = -1;
    tk::battle_turns(1); // the GOSUB
    std::string text = joined(tk::inspector_lines(0));
    EXPECT_TRUE(tktest::has(text, ">   5 X = 1 : REM")) << text;
    EXPECT_TRUE(tktest::has(text, "\n      ^\n")) << text;
    EXPECT_TRUE(tktest::has(text, "delay: turns left before its next statement")) << text;
    for (const std::string& line : tk::inspector_lines(0))
        EXPECT_LE(line.size(), 46U) << line;
    tk::battle_turns(1); // X = 1: the rest of the line is a comment
    text = joined(tk::inspector_lines(0));
    EXPECT_TRUE(tktest::has(text, ">   6 RETURN\n      ^\n")) << text;
    tk::reset_battle();
}

TEST(Inspector, ADestroyedTronkIsOffTheArena) {
    pc::detach_stdin();
    pc::capture_transcript(true);
    pc::srand(1);
    load_slot0("10 XVEL = 200\nGOTO 10\n");
    tk::curr_prog = -1;
    tk::battle_turns(1000); // into the wall until it is destroyed
    const std::string text = joined(tk::inspector_lines(0));
    EXPECT_TRUE(tktest::has(text, "A PROBE.TK  destroyed\n")) << text;
    EXPECT_TRUE(tktest::has(text, "off the arena  DMGE ")) << text;
    EXPECT_FALSE(tktest::has(text, "XPOS")) << text;
    tk::reset_battle();
}

} // namespace
