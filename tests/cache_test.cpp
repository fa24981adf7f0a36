// The kept tokens, compiled expressions, kept statements, their compact forms,
// the plain battle loop and the arena's shortcuts change nothing a player can
// see: every battle of a table (the examples across many seeds, a crowd of
// ten tronks that shoot on the move, the hostile corpus, the error and
// console fixtures, expressions and statements that fail late, tournaments
// with result lines) is fought twice through the built `run` binary, once with
// all of it and once reading the text every time on the steps of every turn
// (TK_NO_CACHE), and both runs must give the same exit code, transcript,
// standard error, score file, final screen and result lines, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support.h"
#include "tronk.h"

namespace {

namespace fs = std::filesystem;

const fs::path source = TK_SOURCE_DIR;
const fs::path idle = source / "tests" / "programs" / "partners" / "idle.tk";

// One battle: its programs (paths), seed, time limit and standard input.
struct Battle {
    std::string name;
    std::vector<fs::path> programs;
    unsigned seed = 1;
    std::string tktime = "2";
    std::string keys;
    unsigned battles = 0; // a tournament of this many battles, with result lines
};

void PrintTo(const Battle& b, std::ostream* os) {
    *os << b.name;
}

// What a run leaves behind that must not depend on the kept tokens.
struct Outcome {
    int code = -1;
    std::string out, err, scores, screen, results;
};

Outcome fight(const Battle& b, bool plain) {
    tktest::Folder d;
    tktest::Options how{.args = {"--headless", "--game-clock", "--seed", std::to_string(b.seed),
                                 "--screenshot", "end.png"},
                        .env = {{"TKNOPAUSE", ""}, {"TKTIME", b.tktime}},
                        .input = tktest::past_title(b.keys),
                        .alarm_seconds = 120};
    if (plain) how.env["TK_NO_CACHE"] = "1";
    if (b.battles > 0) {
        how.args = {"--headless", "--game-clock",
                    "--seed",     std::to_string(b.seed),
                    "--battles",  std::to_string(b.battles),
                    "--jobs",     "1",
                    "--results",  "results.jsonl"};
    }
    for (std::size_t i = 0; i < b.programs.size(); ++i) {
        // Numbered copies, so that one program can fight itself under distinct names.
        const std::string name = std::to_string(i) + b.programs[i].filename().string();
        fs::copy_file(b.programs[i], d.path / name);
        how.args.push_back(name);
    }
    const tktest::Result r = tktest::run(d.path, how);
    return {r.code,
            r.out,
            r.err,
            tktest::slurp(d.path / "tkscore"),
            tktest::slurp(d.path / "end.png"),
            tktest::slurp(d.path / "results.jsonl")};
}

// The .tk files of `dir`, in name order.
std::vector<fs::path> programs_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".tk") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// A test name from a file name: letters and digits only.
std::string label(const std::string& s) {
    std::string out;
    for (char c : s)
        if (std::isalnum(static_cast<unsigned char>(c))) out += c;
    return out;
}

std::vector<Battle> battles() {
    std::vector<Battle> out;
    const std::vector<fs::path> examples = programs_in(source / "examples");
    for (unsigned seed = 1; seed <= 12; ++seed) {
        out.push_back({"melee_seed" + std::to_string(seed), examples, seed, "60", ""});
        out.push_back({"duel_seed" + std::to_string(seed),
                       {examples.front(), examples.back()},
                       seed,
                       "120",
                       ""});
    }
    // Ten shooters that keep moving through one another's shell marks.
    const std::vector<fs::path> crowd(10, source / "bench" / "melee.tk");
    for (unsigned seed = 1; seed <= 3; ++seed)
        out.push_back({"crowd_seed" + std::to_string(seed), crowd, seed, "100", ""});
    out.push_back({"tournament", examples, 40, "40", "", 8});
    out.push_back({"tournament_duel", {examples[1], examples[2]}, 7, "90", "", 6});
    for (const fs::path& p : programs_in(source / "tests" / "hostile"))
        out.push_back({"hostile_" + label(p.stem().string()), {p, idle}, 1, "2", ""});
    // Numbers and key presses for the programs that read them.
    for (const fs::path& p : programs_in(source / "tests" / "programs"))
        out.push_back({"fixture_" + label(p.stem().string()), {p, idle}, 1, "5", "12\r7\r"});
    // Expressions that hold for a while and then fail, or whose operands change.
    for (const fs::path& p : programs_in(source / "tests" / "compiled"))
        out.push_back({"compiled_" + label(p.stem().string()), {p, idle}, 1, "5", ""});
    return out;
}

class KeptTokens : public testing::TestWithParam<Battle> {};

TEST_P(KeptTokens, FightAsTheTextReadEveryTime) {
    const Battle& b = GetParam();
    const Outcome kept = fight(b, false), plain = fight(b, true);
    EXPECT_EQ(kept.code, plain.code);
    EXPECT_EQ(kept.out, plain.out);
    EXPECT_EQ(kept.err, plain.err);
    EXPECT_EQ(kept.scores, plain.scores);
    EXPECT_EQ(kept.results, plain.results);
    if (b.battles > 0) {
        EXPECT_FALSE(kept.results.empty()) << kept.err;
    } else if (kept.code != tk::EXIT_REFUSED) {
        EXPECT_FALSE(kept.screen.empty()) << kept.err;
    }
    EXPECT_TRUE(kept.screen == plain.screen) << "the final screens differ";
}

INSTANTIATE_TEST_SUITE_P(Battles, KeptTokens, testing::ValuesIn(battles()),
                         [](const auto& battle) { return battle.param.name; });

} // namespace
