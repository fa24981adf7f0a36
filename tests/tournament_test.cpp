// Measuring tronks with the built game: the summary after a battle, result
// lines, many battles on worker processes, duels, merging and replays. Every
// run is headless and seeded, in a fresh folder, with TKNOPAUSE set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"
#include "tronk.h"

namespace {

namespace fs = std::filesystem;

using tktest::Folder;
using tktest::has;
using tktest::lines_of;
using tktest::Result;
using tktest::slurp;
using tktest::spit;

const fs::path arena = fs::path(TK_SOURCE_DIR) / "tests" / "arena";

std::string in_arena(const char* name) {
    return (arena / name).string();
}

// Runs the game headless in `dir` with `args`, TKNOPAUSE and `env` set.
Result play(const Folder& dir, std::vector<std::string> args, const tktest::Settings& env = {},
            const std::string& keys = "") {
    args.insert(args.begin(), "--headless");
    tktest::Settings settings{{"TKNOPAUSE", ""}, {"SDL_AUDIODRIVER", "dummy"}};
    settings.insert(env.begin(), env.end());
    return tktest::run(
        dir.path,
        {.args = args, .env = settings, .input = tktest::past_title(keys), .alarm_seconds = 300});
}

// One tronk of the battle summary, its columns split at blanks: its row, and
// its damage taken (walls, ramming, shells) and dealt (ramming, shells).
struct Row {
    int place = 0;
    std::string name;
    double damage = 0, power = 0;
    long fired = 0, hits = 0, statements = 0;
    std::string ending;
    double walls = 0, rammed = 0, shelled = 0, dealt_ramming = 0, dealt_shells = 0;
    double dealt() const { return dealt_ramming + dealt_shells; }
};

// The summary's rows, in the order shown; an ending too long for its row's
// line stands on the next one. Every line fits the text screen.
std::vector<Row> summary_rows(const std::string& out) {
    std::vector<Row> rows;
    enum { before, places, causes } part = before;
    std::size_t cause = 0;
    for (const std::string& l : lines_of(out)) {
        if (part != before) {
            EXPECT_LE(l.size(), 79U) << l;
        }
        if (l.rfind("Place Tronk", 0) == 0 || l.rfind("Tronk ", 0) == 0) {
            part = part == before ? places : causes;
            continue;
        }
        if (part == before || l.empty() || l.find("---") != std::string::npos) continue;
        std::istringstream s(l);
        if (part == causes && cause < rows.size()) {
            Row& r = rows[cause++];
            std::string name;
            s >> name >> r.walls >> r.rammed >> r.shelled >> r.dealt_ramming >> r.dealt_shells;
            EXPECT_EQ(name, r.name);
        } else if (part == places && l.rfind("      ", 0) == 0 && !rows.empty()) {
            std::getline(s >> std::ws, rows.back().ending);
        } else if (part == places) {
            Row r;
            s >> r.place >> r.name >> r.damage >> r.power >> r.fired >> r.hits >> r.statements;
            std::getline(s >> std::ws, r.ending);
            rows.push_back(r);
        }
    }
    return rows;
}

// ---- Battle summary ----------------------------------------------------------------

// The hunter shells the sitter; the faulty tronk stops at its second line. The
// hunter keeps its own blast away and nobody moves, so the damage it dealt is
// all the damage the others took.
TEST(Summary, TellsHowEveryTronkEnded) {
    Folder dir;
    spit(dir.path / "faulty.tk", "X = 1\nY = X / 0\n10 GOTO 10\n");
    const Result r = play(dir, {"--seed", "1", in_arena("hunter.tk"), in_arena("sitter.tk"),
                                (dir.path / "faulty.tk").string()});
    ASSERT_EQ(r.code, tk::EXIT_FOUGHT) << r.err;
    ASSERT_TRUE(has(r.out, "\nBattle summary: End of battle after ")) << r.out;
    EXPECT_LT(r.out.find("End of battle."), r.out.find("Battle summary")) << "after the table";
    const std::vector<Row> rows = summary_rows(r.out);
    ASSERT_EQ(rows.size(), 3U) << r.out;
    EXPECT_EQ(rows[0].name, "HUNTER.TK");
    EXPECT_EQ(rows[0].place, 1);
    EXPECT_EQ(rows[0].ending, "running");
    EXPECT_GE(rows[0].fired, rows[0].hits);
    EXPECT_GT(rows[0].hits, 0);
    EXPECT_NEAR(rows[0].dealt(), rows[1].damage + rows[2].damage, 0.2);
    EXPECT_EQ(rows[0].dealt_ramming, 0.0);
    EXPECT_NEAR(rows[1].shelled, rows[1].damage, 0.1) << "all of it from shells";
    EXPECT_EQ(rows[1].name, "SITTER.TK");
    EXPECT_EQ(rows[1].place, 2);
    EXPECT_GT(rows[1].damage, 100.0);
    EXPECT_EQ(rows[1].ending.rfind("destroyed at pass ", 0), 0U) << rows[1].ending;
    EXPECT_EQ(rows[1].fired + rows[1].hits, 0);
    EXPECT_EQ(rows[2].name, "FAULTY.TK");
    EXPECT_EQ(rows[2].place, 3);
    EXPECT_EQ(rows[2].ending.rfind("error in line 2: division by zero", 0), 0U) << rows[2].ending;
    EXPECT_EQ(rows[2].statements, 2);
    EXPECT_EQ(rows[2].power, 100.0);
}

// A time-out leaves every tronk running: all share the first place. Headless,
// the limit counts the game clock unless asked otherwise, so it falls on a
// known pass.
TEST(Summary, TimeOutAndAbort) {
    Folder dir;
    const std::vector<std::string> two = {"--seed", "1", in_arena("sitter.tk"),
                                          in_arena("sitter.tk")};
    const Result t = play(dir, two, {{"TKTIME", "2"}});
    EXPECT_TRUE(has(t.out, "Battle summary: Time exceeded after 21 passes.")) << t.out;
    const std::vector<Row> rows = summary_rows(t.out);
    ASSERT_EQ(rows.size(), 2U);
    for (const Row& row : rows) {
        EXPECT_EQ(row.place, 1);
        EXPECT_EQ(row.ending, "running");
        EXPECT_EQ(row.statements, 20);
    }
    const Result a = play(dir, two, {}, std::string("\0\x44", 2));
    EXPECT_TRUE(has(a.out, "Battle aborted.")) << a.out;
    EXPECT_FALSE(has(a.out, "Battle summary")) << a.out;
}

// ---- Result lines -----------------------------------------------------------------

using nlohmann::json;

// Every line of a result file, parsed.
std::vector<json> result_lines(const fs::path& file) {
    std::vector<json> out;
    for (const std::string& l : lines_of(slurp(file)))
        out.push_back(json::parse(l));
    return out;
}

// Each battle appends one line that tells what shaped it and what every tronk
// did, as the summary showed it.
TEST(Results, OneLinePerBattle) {
    Folder dir;
    const std::vector<std::string> args = {
        "--results", "r.jsonl", "--seed", "7", in_arena("hunter.tk"), in_arena("sitter.tk")};
    const Result first = play(dir, args, {{"TKNOSOUND", ""}});
    const Result again = play(dir, args, {{"TKNOSOUND", ""}});
    ASSERT_EQ(first.code, tk::EXIT_FOUGHT) << first.err;
    const std::vector<json> lines = result_lines(dir.path / "r.jsonl");
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], lines[1]) << "the same seed fights the same battle";
    const json& j = lines[0];
    EXPECT_EQ(j["version"], tk::game_version);
    EXPECT_EQ(j["seed"], 7);
    EXPECT_EQ(j["settings"]["sound"], false);
    EXPECT_EQ(j["settings"]["adapter"], "vga");
    EXPECT_EQ(j["settings"]["clock"], "game");
    EXPECT_EQ(j["ending"], "destruction");
    ASSERT_EQ(j["programs"].size(), 2U);
    EXPECT_EQ(j["programs"][1]["name"], "SITTER.TK");
    EXPECT_EQ(j["programs"][1]["file"], in_arena("sitter.tk"));
    EXPECT_TRUE(has(first.out, "End of battle after " + std::to_string(j["passes"].get<int>())));
    const std::vector<Row> rows = summary_rows(first.out);
    ASSERT_EQ(j["tronks"].size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const json& t = j["tronks"][i];
        EXPECT_EQ(t["name"], rows[i].name);
        EXPECT_EQ(t["place"], rows[i].place);
        EXPECT_EQ(t["shells_fired"], rows[i].fired);
        EXPECT_EQ(t["statements"], rows[i].statements);
        EXPECT_NEAR(t["damage"].get<double>(), rows[i].damage, 0.05);
    }
    EXPECT_EQ(j["tronks"][0]["won"], true);
    EXPECT_EQ(j["tronks"][1]["won"], false);
}

// Headless, seconds count only when asked for, and not together with the game clock.
TEST(Results, WallClockOnRequest) {
    Folder dir;
    const std::vector<std::string> two = {in_arena("hunter.tk"), in_arena("sitter.tk")};
    // A second of real time at most, whatever the machine's speed or load.
    std::vector<std::string> args = {"--wall-clock", "--results", "r.jsonl", "--seed", "1"};
    args.insert(args.end(), two.begin(), two.end());
    ASSERT_EQ(play(dir, args, {{"TKTIME", "1"}}).code, tk::EXIT_FOUGHT);
    EXPECT_EQ(result_lines(dir.path / "r.jsonl").at(0)["settings"]["clock"], "wall");
    args[1] = "--game-clock";
    args.erase(args.begin() + 2);
    const Result both = play(dir, args);
    EXPECT_EQ(both.code, tk::EXIT_REFUSED);
    EXPECT_TRUE(has(both.err, "--game-clock and --wall-clock exclude each other")) << both.err;
}

// A result file that cannot be written is said, and told by the exit status;
// the battle still counts in the score table.
TEST(Results, UnwritableFile) {
    Folder dir;
    fs::create_directory(dir.path / "taken");
    const Result r = play(
        dir, {"--results", "taken", "--seed", "1", in_arena("hunter.tk"), in_arena("sitter.tk")});
    EXPECT_EQ(r.code, tk::EXIT_RESULTS_NOT_SAVED);
    EXPECT_TRUE(has(r.err, "cannot write the result line to taken")) << r.err;
    EXPECT_TRUE(has(slurp(dir.path / "tkscore"), "HUNTER.TK")) << "the battle counted";
}

// ---- Many battles ----------------------------------------------------------------

// The output from the tournament's first line on.
std::string table_of(const std::string& out) {
    const std::size_t at = out.find("Tournament: ");
    return at == std::string::npos ? "" : out.substr(at);
}

// The table from its "N battles." line on.
std::string standings_of(const std::string& out) {
    const std::size_t at = out.find(" battles.\n");
    return at == std::string::npos ? "" : out.substr(out.rfind('\n', at) + 1);
}

std::vector<std::string> sorted_lines(const fs::path& file) {
    std::vector<std::string> l = lines_of(slurp(file));
    std::sort(l.begin(), l.end());
    return l;
}

const std::vector<std::string> three = {in_arena("hunter.tk"), in_arena("wanderer.tk"),
                                        in_arena("sitter.tk")};

// Seeds 3..8 on one worker and on three give the same table and the same
// result lines, each the line of a single run with that seed; one worker
// counts every battle in the score table.
TEST(Battles, SameBattlesWhateverTheWorkers) {
    std::map<std::string, std::string> tables;
    Folder single;
    for (int seed = 3; seed < 9; ++seed) {
        std::vector<std::string> args = {"--seed", std::to_string(seed), "--results", "r.jsonl"};
        args.insert(args.end(), three.begin(), three.end());
        ASSERT_EQ(play(single, args).code, tk::EXIT_FOUGHT);
    }
    for (const char* jobs : {"1", "3"}) {
        Folder dir;
        std::vector<std::string> args = {"--battles", "6",  "--seed",    "3",
                                         "--jobs",    jobs, "--results", "r.jsonl"};
        args.insert(args.end(), three.begin(), three.end());
        const Result r = play(dir, args);
        ASSERT_EQ(r.code, tk::EXIT_FOUGHT) << r.err;
        EXPECT_TRUE(has(r.out, "Tournament: 6 battles, seeds 3 to 8")) << r.out;
        tables[jobs] = table_of(r.out);
        EXPECT_EQ(sorted_lines(dir.path / "r.jsonl"), sorted_lines(single.path / "r.jsonl"))
            << jobs << " workers";
        if (std::string(jobs) == "1") {
            EXPECT_TRUE(has(slurp(dir.path / "tkscore"), "HUNTER.TK                    6"));
        }
    }
    EXPECT_EQ(tables["1"], tables["3"]);
    EXPECT_TRUE(has(tables["1"], "\n6 battles.\n")) << tables["1"];
}

// Eight workers send their battles to the parent, which counts them in the
// score table in batches: the table is, byte for byte, the one that the same
// battles leave when each is fought by a run of its own.
TEST(Battles, WorkersBattlesCountAsSingleRunsWould) {
    Folder singles, tournament;
    for (int seed = 20; seed < 60; ++seed) {
        std::vector<std::string> args = {"--seed", std::to_string(seed)};
        args.insert(args.end(), three.begin(), three.end());
        ASSERT_EQ(play(singles, args).code, tk::EXIT_FOUGHT);
    }
    std::vector<std::string> args = {"--battles", "40", "--seed", "20", "--jobs", "8"};
    args.insert(args.end(), three.begin(), three.end());
    const Result r = play(tournament, args);
    ASSERT_EQ(r.code, tk::EXIT_FOUGHT) << r.err;
    EXPECT_TRUE(has(slurp(tournament.path / "tkscore"), "HUNTER.TK                   40"));
    EXPECT_EQ(slurp(tournament.path / "tkscore"), slurp(singles.path / "tkscore"));
}

// A program that cannot be loaded stops the tournament before its first battle.
TEST(Battles, FaultyProgramStopsAll) {
    Folder dir;
    spit(dir.path / "twice.tk", "10 GOTO 10\n10 END\n");
    const Result r = play(dir, {"--battles", "5", "twice.tk", in_arena("sitter.tk")});
    EXPECT_EQ(r.code, tk::EXIT_REFUSED);
    EXPECT_TRUE(has(r.err, "twice.tk: duplicate label in line 2")) << r.err;
    EXPECT_FALSE(has(r.out, "Tournament")) << r.out;
    EXPECT_FALSE(has(slurp(dir.path / "tkscore"), "SITTER.TK")) << "no battle counted";
}

// Points of a tronk in a battle by place: 1 alone in the first place, 1/2
// sharing it, 0 behind.
double points_of(const json& battle, const json& tronk) {
    int first = 0;
    for (const json& t : battle["tronks"])
        first += t["place"] == 1;
    return tronk["place"] != 1 ? 0 : first == 1 ? 1 : 0.5;
}

// Every pair fights four battles, each of two seeds in both slot orders; the
// cross table gives each row's score against each column as the result lines
// count it, and the two cells of a pair add up to 100%.
TEST(Battles, DuelsInBothSlotOrders) {
    Folder dir;
    std::vector<std::string> args = {"--duels", "4", "--seed", "1", "--results", "r.jsonl"};
    args.insert(args.end(), three.begin(), three.end());
    const Result r = play(dir, args);
    ASSERT_EQ(r.code, tk::EXIT_FOUGHT) << r.err;
    EXPECT_TRUE(has(r.out, "Tournament: 12 duels, 4 of each pair, seeds 1 to 2, each in both slot "
                           "orders\n"))
        << r.out;
    std::map<std::pair<std::string, std::string>, double> points;
    std::map<std::pair<std::string, std::string>, int> fights;
    std::map<std::string, int> orders; // "A B seed" of every duel fought
    for (const json& j : result_lines(dir.path / "r.jsonl")) {
        ASSERT_EQ(j["tronks"].size(), 2U);
        ++orders[j["programs"][0]["name"].get<std::string>() + " " +
                 j["programs"][1]["name"].get<std::string>() + " " + j["seed"].dump()];
        for (int i = 0; i < 2; ++i) {
            const auto key = std::make_pair(j["tronks"][i]["name"].get<std::string>(),
                                            j["tronks"][1 - i]["name"].get<std::string>());
            ++fights[key];
            points[key] += points_of(j, j["tronks"][i]);
        }
    }
    EXPECT_EQ(orders.size(), 12U); // no duel twice in one order
    for (const auto& [fought, n] : orders) {
        std::istringstream words(fought);
        std::string a, b, seed;
        words >> a >> b >> seed;
        EXPECT_EQ(orders.count(b + " " + a + " " + seed), 1U) << fought;
    }
    const std::vector<std::string> l = lines_of(table_of(r.out));
    const auto cross = std::find(l.begin(), l.end(), "Score, row against column:");
    ASSERT_NE(cross, l.end()) << r.out;
    std::vector<std::string> ranked; // names in rank order, from the cross table's rows
    std::vector<std::vector<std::string>> cells;
    for (auto row = cross + 2; row != l.end() && !row->empty(); ++row) {
        std::istringstream words(*row);
        std::string rank, name;
        words >> rank >> name;
        ranked.push_back(name);
        cells.emplace_back(std::istream_iterator<std::string>(words),
                           std::istream_iterator<std::string>());
    }
    ASSERT_EQ(ranked.size(), 3U) << r.out;
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t k = 0; k < 3; ++k) {
            if (k == i) {
                EXPECT_EQ(cells[i][k], "-");
                continue;
            }
            const auto key = std::make_pair(ranked[i], ranked[k]);
            ASSERT_EQ(fights[key], 4);
            char expect[16];
            std::snprintf(expect, sizeof expect, "%.1f%%", 100.0 * points[key] / 4);
            EXPECT_EQ(cells[i][k], expect) << ranked[i] << " against " << ranked[k];
            EXPECT_DOUBLE_EQ(std::stod(cells[i][k]) + std::stod(cells[k][i]), 100.0);
        }
}

const std::string runner = (fs::path(TK_SOURCE_DIR) / "examples" / "runner.tk").string();
const std::string example_hunter = (fs::path(TK_SOURCE_DIR) / "examples" / "hunter.tk").string();

// Seed 30 of RUNNER against HUNTER ends with both destroyed in the same pass:
// the summary and the result line say it is a draw, the score table counts
// it as a battle neither won, and the tournament's table as a draw for each.
TEST(Battles, DestroyedInTheSamePassIsADraw) {
    Folder dir;
    const Result one = play(dir, {"--seed", "30", "--results", "r.jsonl", runner, example_hunter});
    ASSERT_EQ(one.code, tk::EXIT_FOUGHT) << one.err;
    const std::vector<Row> rows = summary_rows(one.out);
    ASSERT_EQ(rows.size(), 2U) << one.out;
    for (const Row& row : rows) {
        EXPECT_EQ(row.place, 1);
        EXPECT_TRUE(has(row.ending, "destroyed at pass 1211, a draw")) << row.ending;
    }
    const std::vector<json> lines = result_lines(dir.path / "r.jsonl");
    for (const json& t : lines.at(0)["tronks"]) {
        EXPECT_FALSE(t["won"].get<bool>());
        EXPECT_TRUE(t["draw"].get<bool>());
    }
    EXPECT_TRUE(
        has(slurp(dir.path / "tkscore"), "  0%    RUNNER.TK                    1           0"));
    const Result table = play(dir, {"--battles", "1", "--seed", "30", runner, example_hunter});
    EXPECT_TRUE(has(table.out, " RUNNER.TK              1      0      1      0   50.0% "))
        << table.out;
}

// ---- Merging ----------------------------------------------------------------------

// The README's recipe on this machine alone: GNU parallel fights three seed
// ranges, and their merged lines make the table of one 30-battle tournament.
TEST(Merge, ParallelSeedRanges) {
    if (std::system("parallel --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "GNU parallel is not installed (scripts/deps.sh installs it)";
    Folder dir;
    std::string programs;
    for (const std::string& p : three)
        programs += " " + p;
    const std::string script =
        "seq 0 2 | parallel --will-cite -S : \"$RUN --headless --battles 10 --seed {}0 --jobs 2"
        " --results part{}.jsonl" +
        programs + " > /dev/null\" && $RUN --merge part*.jsonl";
    const Result merged = tktest::run(dir.path, {.args = {"-c", script},
                                                 .env = {{"RUN", TK_RUN_BINARY}, {"TKNOPAUSE", ""}},
                                                 .alarm_seconds = 300,
                                                 .binary = "/bin/sh"});
    ASSERT_EQ(merged.code, 0) << merged.out << merged.err;
    std::vector<std::string> args = {"--battles", "30", "--seed", "0"};
    args.insert(args.end(), three.begin(), three.end());
    const Result whole = play(dir, args);
    ASSERT_TRUE(has(whole.out, "\n30 battles.\n")) << whole.out;
    EXPECT_EQ(standings_of(merged.out), standings_of(whole.out));
}

// Lines that are no result lines are left out and said; a missing file stops the run.
// Duels of many tronks: each is found again at once, and a cross table too
// wide to read is not printed, which the table says.
TEST(Merge, ManyTronksMakeNoCrossTable) {
    Folder dir;
    ASSERT_EQ(play(dir, {"--duels", "1", "--seed", "2", "--results", "r.jsonl",
                         in_arena("hunter.tk"), in_arena("wanderer.tk")})
                  .code,
              tk::EXIT_FOUGHT);
    const nlohmann::json duel = nlohmann::json::parse(lines_of(slurp(dir.path / "r.jsonl"))[0]);
    std::string lines;
    for (int i = 0; i < 2000; ++i) {
        nlohmann::json j = duel;
        j["seed"] = i; // each another battle
        j["tronks"][0]["name"] = "A" + std::to_string(i) + ".TK";
        j["tronks"][1]["name"] = "B" + std::to_string(i) + ".TK";
        lines += j.dump() + "\n";
    }
    spit(dir.path / "many.jsonl", lines);
    const Result r = play(dir, {"--merge", "many.jsonl"});
    EXPECT_EQ(r.code, tk::EXIT_FOUGHT) << r.err;
    EXPECT_TRUE(has(r.out, "\n2000 battles.\n")) << r.out.substr(0, 300);
    EXPECT_TRUE(has(r.out, "No cross table: 4000 tronks are more than the 30 it shows."))
        << r.out.substr(r.out.size() - 300);
}

// Tells when a file of a folder is written, so that a test can wait for a
// worker's result lines without polling the clock.
struct folder_watch {
    int fd;
    explicit folder_watch(const fs::path& folder) : fd(inotify_init1(IN_CLOEXEC)) {
        inotify_add_watch(fd, folder.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
    }
    ~folder_watch() { close(fd); }
    folder_watch(const folder_watch&) = delete;
    folder_watch& operator=(const folder_watch&) = delete;
};

// Waits until `file` holds n lines; false if no write comes for two minutes.
bool wait_for_lines(const folder_watch& w, const fs::path& file, std::size_t n) {
    char events[4096];
    while (lines_of(slurp(file)).size() < n) {
        pollfd p{w.fd, POLLIN, 0};
        if (poll(&p, 1, 120000) <= 0 || read(w.fd, events, sizeof events) <= 0) return false;
    }
    return true;
}

// Ctrl-C, a kill or a hang-up stops a tournament cleanly: no worker fights on,
// every battle counted in tkscore has its result line, and the status says it
// was stopped, by what.
TEST(Battles, AKillStopsTheWorkersAndKeepsEveryCountedBattle) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Folder dir;
        const folder_watch watch(dir.path);
        spit(dir.path / "loop.tk", "10 GOTO 10\n");
        spit(dir.path / "idle.tk", "10 GOTO 10\n\n");
        const std::string run = TK_RUN_BINARY;
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.path.c_str()) != 0) _exit(127);
            const int out = open("/dev/null", O_WRONLY);
            const int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            setenv("TKTIME", "20", 1);
            setenv("TKNOPAUSE", "", 1);
            execl(run.c_str(), run.c_str(), "--battles", "100000", "--jobs", "3", "--seed", "1",
                  "--results", "r.jsonl", "loop.tk", "idle.tk", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_for_lines(watch, dir.path / "r.jsonl", 3)) << "no battle ended";
        ASSERT_EQ(kill(pid, sig), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), tk::EXIT_INTERRUPTED);
        const std::string err = slurp(dir.path / "err.txt");
        EXPECT_TRUE(has(err, std::string("run: stopped by ") + strsignal(sig) + ": ")) << err;
        const std::size_t lines = lines_of(slurp(dir.path / "r.jsonl")).size();
        EXPECT_TRUE(has(err, ": " + std::to_string(lines) + " of 100000 battles were fought"))
            << err;
        int fought = -1;
        for (const std::string& l : lines_of(slurp(dir.path / "tkscore")))
            if (l.find("LOOP.TK") != std::string::npos) fought = std::stoi(l.substr(34, 4));
        EXPECT_EQ(fought, static_cast<int>(lines));
        EXPECT_FALSE(fs::exists(dir.path / "tkscore.lock"));
    }
}

// A tournament whose battles could not all be held is refused before it starts.
TEST(Battles, AHugePlanIsRefused) {
    Folder dir;
    const Result r = play(dir, {"--duels", "10000000", in_arena("hunter.tk"),
                                in_arena("wanderer.tk"), in_arena("hunter.tk")});
    EXPECT_EQ(r.code, tk::EXIT_REFUSED);
    EXPECT_TRUE(
        has(r.err, "a tournament of 30000000 battles: at most 10000000 are fought in one run"))
        << r.err;
}

TEST(Merge, BadInput) {
    Folder dir;
    std::vector<std::string> args = {"--seed", "2", "--results", "r.jsonl"};
    args.insert(args.end(), three.begin(), three.end());
    ASSERT_EQ(play(dir, args).code, tk::EXIT_FOUGHT);
    spit(dir.path / "r.jsonl", slurp(dir.path / "r.jsonl") + "{\"half\": \n");
    const Result r = play(dir, {"--merge", "r.jsonl"});
    EXPECT_EQ(r.code, tk::EXIT_FOUGHT);
    EXPECT_TRUE(has(r.out, "\n1 battle.\n")) << r.out;
    EXPECT_TRUE(has(r.err, "r.jsonl line 2 is no result line, left out")) << r.err;
    // Numbers no tronk can have are no result line either: nothing is made of them.
    const nlohmann::json good = nlohmann::json::parse(lines_of(slurp(dir.path / "r.jsonl"))[0]);
    const std::pair<const char*, nlohmann::json> wild[] = {
        {"place", 1e308},  {"place", -2147483648.0}, {"place", 11},           {"checksum", 256},
        {"damage", 1e300}, {"statements", -1},       {"passes_survived", 3.5}};
    std::string lines = slurp(dir.path / "r.jsonl");
    for (const auto& [key, value] : wild) {
        nlohmann::json j = good;
        j["tronks"][0][key] = value;
        lines += j.dump() + "\n";
    }
    nlohmann::json none = good;
    none["tronks"] = nlohmann::json::array();
    lines += none.dump() + "\n" + R"({"ending":"abort","passes":1e308,"tronks":[]})" + "\n";
    spit(dir.path / "wild.jsonl", lines);
    const Result w = play(dir, {"--merge", "wild.jsonl"});
    EXPECT_EQ(w.code, tk::EXIT_FOUGHT);
    EXPECT_TRUE(has(w.out, "\n1 battle.\n")) << w.out;
    EXPECT_TRUE(has(w.err, "wild.jsonl line 11 is no result line, left out")) << w.err;
    EXPECT_FALSE(has(w.out, "-2147483648")) << w.out;
    // No file but a plain one is read: a pipe would block, a device never end.
    ASSERT_EQ(mkfifo((dir.path / "fifo").c_str(), 0644), 0);
    for (const char* odd : {"fifo", "/dev/zero"}) {
        const Result o = play(dir, {"--merge", odd});
        EXPECT_EQ(o.code, tk::EXIT_REFUSED) << odd;
        EXPECT_TRUE(
            has(o.err, std::string("cannot read the result file ") + odd + ": not a regular file"))
            << o.err;
    }
    // A line far longer than any result line is left out, not held whole, and
    // one nested far deeper than a result line before a deep value is built.
    const std::string line = lines_of(slurp(dir.path / "r.jsonl"))[0];
    const std::string deep =
        "{\"extra\":" + std::string(100000, '[') + std::string(100000, ']') + "," + line.substr(1);
    spit(dir.path / "long.jsonl", std::string(3 << 20, '[') + "\n" + deep + "\n" + line + "\n");
    const Result l = play(dir, {"--merge", "long.jsonl"});
    EXPECT_TRUE(has(l.out, "\n1 battle.\n")) << l.out;
    for (const char* n : {"1", "2"})
        EXPECT_TRUE(
            has(l.err, std::string("long.jsonl line ") + n + " is no result line, left out"))
            << l.err;
    const Result missing = play(dir, {"--merge", "r.jsonl", "none.jsonl"});
    EXPECT_EQ(missing.code, tk::EXIT_REFUSED);
    EXPECT_TRUE(has(missing.err, "cannot read the result file none.jsonl")) << missing.err;
}

// What a results file names reaches the terminal as the transcript's glyphs:
// the tronks' names, and their files where two tronks share a name.
TEST(Merge, TextsOfAResultFileCannotDriveTheTerminal) {
    Folder dir;
    std::vector<std::string> args = {"--seed", "2", "--results", "r.jsonl"};
    args.insert(args.end(), three.begin(), three.end());
    ASSERT_EQ(play(dir, args).code, tk::EXIT_FOUGHT);
    nlohmann::json j = nlohmann::json::parse(lines_of(slurp(dir.path / "r.jsonl"))[0]);
    for (int i : {0, 1}) {
        j["tronks"][i]["name"] = j["programs"][i]["name"] = "\x1b[2J\x1b]0;PW\x07.TK";
        j["tronks"][i]["checksum"] = j["programs"][i]["checksum"] = i; // two tronks, one name
        j["programs"][i]["file"] = std::string(i == 0 ? "\x1b[2J" : "\x1b]0;PW\x07") + ".tk";
    }
    spit(dir.path / "escape.jsonl", j.dump() + "\n");
    const Result r = play(dir, {"--merge", "escape.jsonl"});
    EXPECT_EQ(r.code, tk::EXIT_FOUGHT) << r.err;
    EXPECT_TRUE(has(r.out, "\u2190[2J.tk")) << r.out;
    EXPECT_FALSE(has(r.out + r.err, "\x1b")) << r.out << r.err;
}

// A tronk of a result line made for a test: its name, place and passes survived.
struct Made {
    std::string name;
    int place = 1, passes = 100;
};

// A result line of a duel or melee of `tronks` (every program's checksum 1),
// fought with time limit `time_limit`.
std::string made_line(unsigned seed, const std::vector<Made>& tronks, int time_limit = 300) {
    json j = {{"version", tk::game_version},
              {"seed", seed},
              {"settings",
               {{"adapter", "vga"},
                {"time_limit", time_limit},
                {"end_number", 1},
                {"sound", true},
                {"clock", "game"}}},
              {"programs", json::array()},
              {"ending", "destruction"},
              {"passes", 100},
              {"tronks", json::array()}};
    for (const Made& t : tronks) {
        j["programs"].push_back({{"file", t.name}, {"name", t.name}, {"checksum", 1}});
        j["tronks"].push_back({{"name", t.name},
                               {"checksum", 1},
                               {"place", t.place},
                               {"won", t.passes == 100},
                               {"destroyed_at", 0},
                               {"error", nullptr},
                               {"damage", 0},
                               {"power", 0},
                               {"shells_fired", 0},
                               {"shells_hit", 0},
                               {"damage_dealt", 0},
                               {"statements", 0},
                               {"passes_survived", t.passes}});
    }
    return j.dump() + "\n";
}

// The names of the table's rows, in rank order.
std::vector<std::string> ranked_names(const std::string& out) {
    std::vector<std::string> names;
    const std::vector<std::string> l = lines_of(standings_of(out));
    for (std::size_t i = 3; i < l.size() && !l[i].empty(); ++i) {
        std::istringstream words(l[i]);
        std::string rank, name;
        words >> rank >> name;
        names.push_back(name);
    }
    return names;
}

// Equal scores rank by mean place, then by mean passes, whatever the order
// the tronks came in: LATE (two draws) above EARLY (a win and a loss), and of
// two with a win and a loss each, the one that lasted longer in its loss.
TEST(Merge, EqualScoresRankByPlaceThenPasses) {
    Folder dir;
    spit(dir.path / "r.jsonl",
         made_line(1, {{"EARLY", 1}, {"X", 2, 40}}) + made_line(2, {{"EARLY", 2, 40}, {"X", 1}}) +
             made_line(3, {{"LATE", 1, 99}, {"X", 1, 99}}) +
             made_line(4, {{"LATE", 1, 99}, {"X", 1, 99}}) +
             made_line(5, {{"SHORT", 1}, {"Y", 2, 10}}) +
             made_line(6, {{"SHORT", 2, 10}, {"Y", 1}}) +
             made_line(7, {{"LONG", 1}, {"Y", 2, 90}}) + made_line(8, {{"LONG", 2, 90}, {"Y", 1}}));
    const Result r = play(dir, {"--merge", "r.jsonl"});
    ASSERT_EQ(r.code, tk::EXIT_FOUGHT) << r.err;
    const std::vector<std::string> names = ranked_names(r.out);
    const auto rank = [&](const char* n) { return std::find(names.begin(), names.end(), n); };
    EXPECT_LT(rank("LATE"), rank("EARLY")) << r.out;
    EXPECT_LT(rank("LONG"), rank("SHORT")) << r.out;
    EXPECT_TRUE(has(r.out, "Settings: version " + std::string(tk::game_version) +
                               ", adapter vga, time limit 300, end number 1, sound on, clock "
                               "game.\n"))
        << r.out;
}

// A battle given twice is counted once, and said; battles of other settings
// are refused, naming the difference, unless --mixed, which lists both.
TEST(Merge, DuplicatesOnceMixedSettingsOnRequest) {
    Folder dir;
    spit(dir.path / "a.jsonl", made_line(1, {{"A", 1}, {"B", 2, 50}}) +
                                   made_line(2, {{"A", 2, 50}, {"B", 1}}) +
                                   made_line(3, {{"A", 1}, {"B", 2, 50}}));
    spit(dir.path / "b.jsonl", made_line(1, {{"A", 1}, {"B", 2, 50}}, 30));
    const Result once = play(dir, {"--merge", "a.jsonl"});
    const Result twice = play(dir, {"--merge", "a.jsonl", "a.jsonl"});
    ASSERT_EQ(twice.code, tk::EXIT_FOUGHT) << twice.err;
    EXPECT_EQ(standings_of(twice.out), standings_of(once.out));
    EXPECT_TRUE(has(twice.out, "\n3 battles.\n")) << twice.out;
    EXPECT_TRUE(has(twice.err, "run: 3 duplicate battles counted once")) << twice.err;
    EXPECT_FALSE(has(once.err, "duplicate")) << once.err;

    const Result mixed = play(dir, {"--merge", "a.jsonl", "b.jsonl"});
    EXPECT_EQ(mixed.code, tk::EXIT_REFUSED);
    EXPECT_TRUE(has(mixed.err, "the battles differ in their settings: time limit 300 (a.jsonl "
                               "line 1), time limit 30 (b.jsonl line 1)"))
        << mixed.err;
    EXPECT_FALSE(has(mixed.out, "battles.")) << mixed.out;
    const Result meant = play(dir, {"--merge", "--mixed", "a.jsonl", "b.jsonl"});
    EXPECT_EQ(meant.code, tk::EXIT_FOUGHT) << meant.err;
    EXPECT_TRUE(has(meant.out, "\n4 battles.\n")) << meant.out;
    EXPECT_TRUE(has(meant.out, "time limit 300 or 30, ")) << meant.out;
}

// Two programs of one name are told apart by the paths they came from.
TEST(Battles, CollidingNamesShowTheirPaths) {
    Folder dir;
    const Result r =
        play(dir, {"--battles", "2", "--seed", "1", example_hunter, in_arena("hunter.tk")});
    ASSERT_EQ(r.code, tk::EXIT_FOUGHT) << r.err;
    const std::vector<std::string> names = ranked_names(r.out);
    ASSERT_EQ(names.size(), 2U) << r.out;
    EXPECT_NE(std::find(names.begin(), names.end(), example_hunter), names.end()) << r.out;
    EXPECT_NE(std::find(names.begin(), names.end(), in_arena("hunter.tk")), names.end()) << r.out;
}

} // namespace
