// Keeps the language reference and the example tronks honest by running them
// through the built game: every example program of docs/language.md must
// print exactly what the reference shows, the reference must name every error
// message and keyword the game has, and the example tronks must fight clean
// battles in which the fighters beat the sitting duck.
//
// Every battle runs headless in a fresh folder of its own (the score file
// "tkscore" is written to the current folder), with the time limit on the game
// clock, so it ends on the same turn on any machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"
#include "tronk.h"

namespace {

namespace fs = std::filesystem;

const fs::path source_dir = TK_SOURCE_DIR;

// ---- Running battles -----------------------------------------------------------

using tktest::Folder;
using tktest::lines_of;
using tktest::slurp;
using tktest::spit;

struct battle {
    int status = -1;        // exit code, or 128 + signal
    std::string transcript; // standard output: the console transcript
    std::string errors;     // standard error
    std::string score;      // the score file left in the folder
};

// Runs `run --headless --seed S --game-clock files...` in dir, standard input
// empty, with the game's own settings for a battle that ends by itself (the
// outer environment's settings must not leak in), and collects what it wrote.
// A battle that hangs is killed after a minute of real time and reported by
// its signal.
battle fight(const fs::path& dir, const std::vector<std::string>& files, unsigned seed,
             int time_limit) {
    std::vector<std::string> args = {"--headless", "--seed", std::to_string(seed), "--game-clock",
                                     "--"};
    args.insert(args.end(), files.begin(), files.end());
    const tktest::Settings settings{{"TKNOPAUSE", "1"},
                                    {"TKNOSOUND", "1"},
                                    {"TKTIME", std::to_string(time_limit)},
                                    {"SDL_AUDIODRIVER", "dummy"}};
    const tktest::Result r = tktest::run(dir, {.args = args, .env = settings});
    return {r.code, r.out, r.err, slurp(dir / "tkscore")};
}

bool starts_with(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// The line of the transcript that says how the battle ended, or "".
std::string ending_line(const std::string& transcript) {
    for (const auto& l : lines_of(transcript))
        if (starts_with(l, "End of battle.") || starts_with(l, "Time exceeded ") ||
            starts_with(l, "Battle aborted."))
            return l;
    return "";
}

// What the programs printed during the battle: the transcript lines after the
// loading messages and before the ending text.
std::vector<std::string> program_output(const std::string& transcript) {
    const std::vector<std::string> all = lines_of(transcript);
    const std::string end = ending_line(transcript);
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (starts_with(all[i], "Reading in program: ")) from = i + 1;
    for (std::size_t i = from; i < all.size() && all[i] != end; ++i)
        out.push_back(all[i]);
    return out;
}

// Battles won by each tronk, by name, read from a score file.
std::map<std::string, int> wins(const std::string& score) {
    std::map<std::string, int> won;
    const auto lines = lines_of(score);
    for (std::size_t i = 3; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.size() < 50) continue;
        std::string name = l.substr(8, 25);
        name.erase(name.find_last_not_of(' ') + 1);
        won[name] = std::atoi(l.substr(46, 4).c_str());
    }
    return won;
}

// ---- The language reference ----------------------------------------------------

struct doc_example {
    int line = 0;                     // line of the ```tronk fence in the reference
    std::vector<std::string> program; // the program's lines
    std::vector<std::string> printed; // the output block's lines
};

const fs::path reference = source_dir / "docs" / "language.md";

// Every ```tronk block with the ```output block that must follow it directly.
// A block without its output is reported as a failure.
std::vector<doc_example> doc_examples() {
    std::vector<doc_example> found;
    const auto lines = lines_of(slurp(reference));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != "```tronk") continue;
        doc_example ex;
        ex.line = static_cast<int>(i + 1);
        for (++i; i < lines.size() && lines[i] != "```"; ++i)
            ex.program.push_back(lines[i]);
        if (i + 1 >= lines.size() || lines[i + 1] != "```output") {
            ADD_FAILURE() << "language.md:" << ex.line << ": example without an output block";
            continue;
        }
        for (i += 2; i < lines.size() && lines[i] != "```"; ++i)
            ex.printed.push_back(lines[i]);
        found.push_back(ex);
    }
    return found;
}

std::string joined(const std::vector<std::string>& lines, const std::string& end = "\n") {
    std::string s;
    for (const auto& l : lines)
        s += l + end;
    return s;
}

// The three line ends a program may use, which must not change what it does.
const std::pair<std::string, std::string> line_ends[] = {
    {"LF", "\n"}, {"CR LF", "\r\n"}, {"CR", "\r"}};

TEST(LanguageReference, EveryExamplePrintsWhatTheReferenceShows) {
    const auto examples = doc_examples();
    ASSERT_FALSE(examples.empty()) << "no ```tronk blocks found in " << reference;
    for (const auto& ex : examples) {
        for (const auto& [name, end] : line_ends) {
            SCOPED_TRACE("language.md:" + std::to_string(ex.line) + ", line ends " + name);
            Folder dir;
            spit(dir.path / "ex.tk", joined(ex.program, end));
            spit(dir.path / "idle.tk", "END\n");
            const battle b = fight(dir.path, {"ex.tk", "idle.tk"}, 1, 100);
            ASSERT_EQ(b.status, 0) << b.transcript << b.errors;
            EXPECT_EQ(b.errors, "") << "standard error (a sanitizer report?)";
            EXPECT_NE(ending_line(b.transcript), "") << b.transcript;
            EXPECT_EQ(joined(program_output(b.transcript)), joined(ex.printed));
        }
    }
}

// The message table of the reference, number to text, from its "| n | text |" rows.
std::map<int, std::string> documented_messages() {
    std::map<int, std::string> rows;
    for (const auto& l : lines_of(slurp(reference))) {
        int n = -1;
        char text[100] = {};
        if (std::sscanf(l.c_str(), "| %d | %99[^|]|", &n, text) == 2) {
            std::string t = text;
            t.erase(t.find_last_not_of(' ') + 1);
            rows[n] = t;
        }
    }
    return rows;
}

TEST(LanguageReference, NamesEveryErrorMessageAndKeyword) {
    const auto rows = documented_messages();
    for (int i = 0; i <= 18; ++i) {
        ASSERT_TRUE(rows.count(i)) << "message " << i << " is not in the table";
        EXPECT_EQ(rows.at(i), tk::e[i]) << "message " << i;
    }
    const std::string text = slurp(reference);
    for (const auto& k : tk::table) {
        if (k.command[0] == '\0') continue;
        EXPECT_NE(text.find(std::string("`") + k.command), std::string::npos)
            << k.command << " is not described";
    }
}

// ---- The example tronks --------------------------------------------------------

fs::path example(const std::string& name) {
    return source_dir / "examples" / (name + ".tk");
}

// Tronk name of an example, as the game forms it from the file name.
std::string tronk_name(const std::string& name) {
    std::string n = name + ".TK";
    for (char& c : n)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return n;
}

// Fights one battle of examples; checks that it ended by itself, cleanly and
// with nothing on standard error, that no example made an error, and returns
// the wins of the score table.
std::map<std::string, int> clean_battle(const std::vector<std::string>& names, unsigned seed) {
    Folder dir;
    std::vector<std::string> files;
    for (const auto& n : names)
        files.push_back(example(n).string());
    // 1000 passes: time enough for the slowest fighter to finish off the duck.
    const battle b = fight(dir.path, files, seed, 100);
    EXPECT_EQ(b.status, 0) << b.transcript << b.errors;
    EXPECT_EQ(b.errors, "") << "standard error (a sanitizer report?)";
    EXPECT_NE(ending_line(b.transcript), "") << b.transcript;
    EXPECT_EQ(b.transcript.find("program \""), std::string::npos)
        << "an example stopped with an error:\n"
        << b.transcript;
    return wins(b.score);
}

class FighterVersusDuck : public testing::TestWithParam<const char*> {};

// Over three seeds each fighter wins more battles against the duck than the
// duck wins against it; a battle that runs out of time counts for both.
TEST_P(FighterVersusDuck, WinsMoreOftenThanTheDuck) {
    const std::string fighter = GetParam();
    int fighter_wins = 0, duck_wins = 0;
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        auto won = clean_battle({fighter, "duck"}, seed);
        fighter_wins += won[tronk_name(fighter)];
        duck_wins += won[tronk_name("duck")];
    }
    EXPECT_GT(fighter_wins, duck_wins);
}

INSTANTIATE_TEST_SUITE_P(Examples, FighterVersusDuck,
                         testing::Values("sniper", "hunter", "runner", "dodger", "turret"));

// Fighters against each other and all six at once: every battle ends cleanly.
TEST(ExampleTronks, MixedBattlesEndCleanly) {
    const std::vector<std::vector<std::string>> battles = {
        {"hunter", "sniper"},
        {"runner", "dodger"},
        {"turret", "hunter"},
        {"sniper", "hunter", "runner", "dodger", "turret", "duck"}};
    for (const auto& names : battles) {
        SCOPED_TRACE(names.front() + " and others");
        clean_battle(names, 7);
    }
}

} // namespace

// The first tronk of the README, fought as a new player would fight it: it
// runs without an error and beats the sitting duck.
TEST(ReadmeTronk, BeatsTheDuck) {
    const auto lines = lines_of(slurp(source_dir / "README.md"));
    std::vector<std::string> program;
    auto fence = std::find(lines.begin(), lines.end(), "```tronk");
    ASSERT_NE(fence, lines.end()) << "no ```tronk block in the README";
    for (auto l = fence + 1; l != lines.end() && *l != "```"; ++l)
        program.push_back(*l);
    int first_wins = 0, duck_wins = 0;
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Folder dir;
        spit(dir.path / "first.tk", joined(program));
        const battle b = fight(dir.path, {"first.tk", example("duck").string()}, seed, 100);
        ASSERT_EQ(b.status, 0) << b.transcript << b.errors;
        EXPECT_EQ(b.transcript.find("program \""), std::string::npos) << b.transcript;
        auto won = wins(b.score);
        first_wins += won["FIRST.TK"];
        duck_wins += won["DUCK.TK"];
    }
    EXPECT_GT(first_wins, duck_wins);
}
