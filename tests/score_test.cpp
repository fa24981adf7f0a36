// The score table on disk and in memory: creation, lookup, ratings, order,
// damaged and full tables, odd file names, failed and interrupted writes.
#include "tronk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tk {}

namespace {

namespace fs = std::filesystem;
using namespace tk;

const std::string HEADER = "************* RIZOVA WITH THE TOP RATINGS  **************\r\n"
                           "Rating  Tronk-id        Battles-fought Battles-won Chksum\r\n"
                           "------  ------------    -------------- ----------- ------\r\n";

// One tronk line as it stands in the file, CR LF included.
std::string L(int rating, const char* id, int fought, int won, int chk) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "%3d%%    %-25s %4d        %4d    %3d\r\n", rating, id, fought,
                  won, chk);
    return buf;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Line i of scorebuf as text, or "" when it is empty.
std::string mem(int i) {
    const auto& l = scorebuf[i];
    return l[0] == 0 ? "" : std::string(l.data(), SCORE_WIDTH);
}

// The tronk lines of scorebuf in the file's form (CR LF).
std::vector<std::string> tronk_lines() {
    std::vector<std::string> v;
    for (int i = 3; i < SCORE_LINES && scorebuf[i][0] != 0; ++i)
        v.push_back(std::string(scorebuf[i].data(), SCORE_WIDTH - 1) + "\r\n");
    return v;
}

struct entrant {
    const char* name;
    int chk;
    bool wins; // still running when the battle ends
};

class Score : public ::testing::Test {
  protected:
    fs::path old_dir, dir;

    void SetUp() override {
        old_dir = fs::current_path();
        std::string t = (fs::temp_directory_path() / "tkscore-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        dir = t;
        fs::current_path(dir);
    }
    void TearDown() override {
        fs::current_path(old_dir);
        fs::remove_all(dir);
    }

    // Loads the entrants as the start-up does (name, checksum, get_score).
    void load(const std::vector<entrant>& es) {
        no_of_progs = static_cast<std::int16_t>(es.size());
        for (std::size_t s = 0; s < es.size(); ++s) {
            std::snprintf(robotdata[s].name, sizeof robotdata[s].name, "%s", es[s].name);
            robotdata[s].chksum = static_cast<std::int16_t>(es[s].chk);
            get_score(static_cast<std::int16_t>(s));
        }
    }
    // A whole battle that ends normally: read, load, fight, count.
    void battle(const std::vector<entrant>& es) {
        read_scores();
        load(es);
        for (std::size_t s = 0; s < es.size(); ++s)
            running[s] = es[s].wins ? 1 : 0;
        update_score();
    }
    std::vector<std::string> files() const {
        std::vector<std::string> v;
        for (auto& e : fs::directory_iterator(dir))
            v.push_back(e.path().filename().string());
        std::sort(v.begin(), v.end());
        return v;
    }
};

TEST_F(Score, FirstRunCreatesTheHeaderThenRecordsTheBattle) {
    read_scores();
    EXPECT_EQ(slurp("tkscore"), HEADER); // 3 lines, CR LF, nothing else
    EXPECT_EQ(slurp("tkscore").size(), 177u);

    battle({{"SEEKER.BAS", 201, true}, {"DUMMY.BAS", 7, false}});
    EXPECT_EQ(slurp("tkscore"),
              HEADER + "100%    SEEKER.BAS                   1           1    201\r\n"
                       "  0%    DUMMY.BAS                    1           0      7\r\n");
    EXPECT_EQ(mem(3), "100%    SEEKER.BAS                   1           1    201\n");
    EXPECT_EQ(robotdata[0].rating, 100);
    EXPECT_EQ(files(), std::vector<std::string>{"tkscore"}); // no temporary file left
}

// An aborted battle only reads the table: the file stays as it is, in either
// line-end style, and each tronk gets its record (none when its program changed).
TEST_F(Score, ReadingKeepsTheFileAndFillsTheRecords) {
    std::string lines = L(52, "HUNTER.BAS", 100, 53, 17) + L(66, "SEEKER.BAS", 3, 2, 201);
    std::string lf_only = HEADER + lines;
    for (std::size_t p; (p = lf_only.find("\r\n")) != std::string::npos;)
        lf_only.erase(p, 1);
    for (const std::string& content : {HEADER + lines, lf_only}) {
        put("tkscore", content);
        read_scores();
        load({{"HUNTER.BAS", 17, true}, {"SEEKER.BAS", 200, true}, {"SEEKER", 201, true}});
        EXPECT_EQ(slurp("tkscore"), content);
        EXPECT_EQ(robotdata[0].b_fought, 100);
        EXPECT_EQ(robotdata[0].b_won, 53);
        EXPECT_EQ(robotdata[0].rating, 52);  // 53 / 100 in long double, times 100, truncated
        EXPECT_EQ(robotdata[1].b_fought, 0); // checksum 200 is not 201: a changed program
        EXPECT_EQ(robotdata[1].rating, 0);
        EXPECT_EQ(robotdata[2].b_fought, 0); // SEEKER is not SEEKER.BAS
    }
}

TEST_F(Score, RatingsAreTruncatedWithTheQuotientFirst) {
    struct {
        int fought, won;
        bool wins;
        int rating;
    } cases[] = {{99, 52, true, 52}, {2, 1, true, 66},  {2, 1, false, 33},
                 {4, 0, false, 0},   {0, 0, true, 100}, {6, 6, false, 85}};
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.won << " of " << c.fought);
        put("tkscore", c.fought ? HEADER + L(0, "T.BAS", c.fought, c.won, 9) : HEADER);
        battle({{"T.BAS", 9, c.wins}});
        int won = c.won + (c.wins ? 1 : 0);
        EXPECT_EQ(slurp("tkscore"), HEADER + L(c.rating, "T.BAS", c.fought + 1, won, 9));
    }
}

TEST_F(Score, AChangedProgramStartsItsRecordAgain) {
    put("tkscore", HEADER + L(90, "KILLER.BAS", 10, 9, 50));
    battle({{"KILLER.BAS", 51, false}});
    EXPECT_EQ(slurp("tkscore"), HEADER + L(0, "KILLER.BAS", 1, 0, 51));
}

// Descending text order: 100 before 99 before 50 before 5 before 0, and
// equal ratings by id from Z to A.
TEST_F(Score, TheTableIsSortedByRatingThenIdDescending) {
    put("tkscore", HEADER + L(5, "FIVE.BAS", 20, 1, 1) + L(50, "ALPHA.BAS", 2, 1, 2) +
                       L(0, "ZAP.BAS", 1, 0, 3) + L(99, "NINETY.BAS", 100, 99, 4) +
                       L(0, "ZERO.BAS", 3, 0, 5) + L(100, "CHAMP.BAS", 4, 4, 6));
    battle({{"ZAP.BAS", 3, true}, {"LOSER.BAS", 7, false}});
    EXPECT_EQ(slurp("tkscore"), HEADER + L(100, "CHAMP.BAS", 4, 4, 6) +
                                    L(99, "NINETY.BAS", 100, 99, 4) + L(50, "ZAP.BAS", 2, 1, 3) +
                                    L(50, "ALPHA.BAS", 2, 1, 2) + L(5, "FIVE.BAS", 20, 1, 1) +
                                    L(0, "ZERO.BAS", 3, 0, 5) + L(0, "LOSER.BAS", 1, 0, 7));
}

// A time-out with three programs still running: each of them counts a win.
TEST_F(Score, EveryProgramStillRunningWins) {
    battle({{"A.BAS", 1, true}, {"B.BAS", 2, false}, {"C.BAS", 3, true}, {"D.BAS", 4, true}});
    EXPECT_EQ(slurp("tkscore"), HEADER + L(100, "D.BAS", 1, 1, 4) + L(100, "C.BAS", 1, 1, 3) +
                                    L(100, "A.BAS", 1, 1, 1) + L(0, "B.BAS", 1, 0, 2));
}

// Damaged files: the header comes back, lines that parse are kept, the rest
// is dropped, and one line on standard error says so.
TEST_F(Score, ADamagedFileKeepsTheLinesThatParse) {
    const std::string a = L(50, "A.BAS", 2, 1, 1), b = L(0, "B.BAS", 1, 0, 2);
    std::string bad_count = a, bad_chk = a, high = a;
    bad_count.replace(34, 4, "  x3");
    bad_chk.replace(54, 3, "25 ");
    high[0] = '\xE9';
    struct {
        const char* what;
        std::string content;
        std::vector<std::string> kept;
    } cases[] = {
        {"empty file", "", {}},
        {"one header line", HEADER.substr(0, 59), {}},
        {"no header", a + b, {a, b}},
        {"damaged header line", "garbage\r\n" + HEADER.substr(59) + a, {a}},
        {"count not a number", HEADER + bad_count + b, {b}},
        {"checksum not a number", HEADER + bad_chk + b, {b}},
        {"more won than fought", HEADER + L(100, "A.BAS", 1, 2, 1) + b, {b}},
        {"line cut short", HEADER + a.substr(0, 40) + "\r\n" + b, {b}},
        {"line too long", HEADER + a.substr(0, 57) + "xx\r\n" + b, {b}},
        {"text between the columns", HEADER + a.substr(0, 40) + "x" + a.substr(41) + b, {b}},
        {"high byte first", HEADER + high + b, {b}},
        {"same id twice", HEADER + a + L(100, "A.BAS", 5, 5, 1) + b, {a, b}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put("tkscore", c.content);
        testing::internal::CaptureStderr();
        read_scores();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("tkscore: damaged score table"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(mem(i), HEADER.substr(59 * i, 57) + "\n");
        EXPECT_EQ(tronk_lines(), c.kept);
        EXPECT_EQ(slurp("tkscore"), c.content); // repaired only when the table is written
    }
}

TEST_F(Score, ASoundFileReadsWithoutComplaint) {
    const std::string a = L(50, "A.BAS", 2, 1, 1), b = L(0, "B.BAS", 1, 0, 2);
    const std::string odd = L(0, "\x1B[2J\xE9.BAS", 1, 0, 3); // bytes no id of ours holds
    put("tkscore", HEADER + a + odd + b.substr(0, 57));       // the last line end is missing
    testing::internal::CaptureStderr();
    read_scores();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(tronk_lines(), (std::vector<std::string>{a, L(0, "?[2J?.BAS", 1, 0, 3), b}));
}

// The rewritten file holds the new table and nothing of the old, longer one.
TEST_F(Score, WritingRepairsTheFileAndLeavesNothingBehind) {
    std::string junk(3000, 'x');
    put("tkscore", "garbage\r\n" + HEADER.substr(59) + L(50, "A.BAS", 2, 1, 1) + junk + "\r\n");
    testing::internal::CaptureStderr();
    battle({{"B.BAS", 2, true}});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(slurp("tkscore"), HEADER + L(100, "B.BAS", 1, 1, 2) + L(50, "A.BAS", 2, 1, 1));
}

// The temporary file is made afresh: a link planted under its name is removed,
// not followed, so the file it points to stays as it was.
TEST_F(Score, ALinkUnderTheTemporaryNameIsNotFollowed) {
    put("victim", "keep me\n");
    const std::string tmp = "tkscore.tmp";
    ASSERT_EQ(symlink((dir / "victim").c_str(), tmp.c_str()), 0);
    battle({{"B.BAS", 2, true}});
    EXPECT_EQ(slurp("victim"), "keep me\n");
    EXPECT_EQ(slurp("tkscore"), HEADER + L(100, "B.BAS", 1, 1, 2));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
}

// 197 tronks: a newcomer takes the lowest-ranked line that belongs to none
// of this battle's tronks.
TEST_F(Score, AFullTableMakesRoomForANewTronk) {
    std::string content = HEADER;
    for (int k = 1; k <= 195; ++k) {
        char id[16];
        std::snprintf(id, sizeof id, "T%03d.BAS", k);
        content += L(50, id, 2, 1, k % 256);
    }
    content += L(0, "LOWEST.BAS", 1, 0, 8) + L(0, "AAA.BAS", 1, 0, 9);
    const entrant newcomer{"NEW.BAS", 3, false}, bottom{"AAA.BAS", 9, false};
    for (auto order : {std::vector{newcomer, bottom}, std::vector{bottom, newcomer}}) {
        SCOPED_TRACE(order[0].name);
        put("tkscore", content);
        battle(order);
        std::string out = slurp("tkscore");
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 200);
        EXPECT_EQ(out.find("LOWEST.BAS"), std::string::npos);
        EXPECT_NE(out.find(L(0, "NEW.BAS", 1, 0, 3)), std::string::npos);
        EXPECT_NE(out.find(L(0, "AAA.BAS", 2, 0, 9)), std::string::npos); // its record kept
        EXPECT_NE(out.find(L(50, "T195.BAS", 2, 1, 195)), std::string::npos);
    }
}

// Battles fought elsewhere and counted together under one lock leave the
// table, byte for byte, that counting them one by one leaves: new tronks
// filling the last free lines and then taking the lowest ones, a changed
// program starting again, counts at their columns' width, one program in two slots.
TEST_F(Score, ABatchOfBattlesCountsAsTheBattlesOneByOne) {
    std::string start = HEADER + L(100, "MAX.BAS", 9999, 9999, 1) + L(50, "OLD.BAS", 4, 2, 77);
    for (int k = 1; k <= 193; ++k) {
        char id[16];
        std::snprintf(id, sizeof id, "T%03d.BAS", k);
        start += L(50, id, 2, 1, k % 256);
    }
    const std::vector<std::vector<entrant>> battles = {
        {{"NEW1.BAS", 3, true}, {"OLD.BAS", 78, false}},
        {{"NEW2.BAS", 4, false}, {"MAX.BAS", 1, true}, {"NEW3.BAS", 5, true}},
        {{"NEW4.BAS", 6, false}, {"NEW4.BAS", 6, true}, {"T001.BAS", 1, false}},
        {{"NEW5.BAS", 7, true}, {"NEW1.BAS", 3, false}}};
    put("tkscore", start);
    for (const auto& b : battles)
        battle(b);
    const std::string one_by_one = slurp("tkscore");
    std::vector<std::vector<counted_tronk>> batch;
    for (const auto& b : battles) {
        batch.emplace_back();
        for (const entrant& e : b)
            batch.back().push_back({e.name, e.chk, e.wins});
    }
    put("tkscore", start);
    EXPECT_TRUE(count_battles(batch));
    EXPECT_EQ(slurp("tkscore"), one_by_one);
    EXPECT_NE(one_by_one.find(L(100, "NEW5.BAS", 1, 1, 7)), std::string::npos);
    EXPECT_EQ(std::count(one_by_one.begin(), one_by_one.end(), '\n'), 200);
    EXPECT_EQ(files(), std::vector<std::string>{"tkscore"});
}

TEST_F(Score, CountsStopAtTheWidthOfTheirColumns) {
    put("tkscore", HEADER + L(100, "MAX.BAS", 9999, 9999, 1) + L(50, "HALF.BAS", 9999, 5000, 2));
    battle({{"MAX.BAS", 1, true}, {"HALF.BAS", 2, true}});
    EXPECT_EQ(slurp("tkscore"),
              HEADER + L(100, "MAX.BAS", 9999, 9999, 1) + L(50, "HALF.BAS", 9999, 5001, 2));
}

// Names that 8.3 names never had are stored in a plain form that holds no
// space, and the tronk finds its line again in the next battle.
TEST_F(Score, OddNamesFindTheirLineAgain) {
    struct {
        const char* name;
        const char* stored;
    } cases[] = {
        {"SEEKER.BAS", "SEEKER.BAS"},
        {"A%B~[_].{}", "A%B~[_].{}"},
        {"ABCDEFGH.BAS", "ABCDEFGH.BAS"},
        {"MY BOT.BAS", "MY_BOT.BAS"},
        {" LEAD", "_LEAD"},
        {"\xC9T\xC9.BAS", "?T?.BAS"},
        {"\xFF\xFE", "??"},
        {"TAB\tX\x7F", "TAB?X?"},
        {"", "?"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.stored);
        fs::remove("tkscore");
        battle({{c.name, 42, true}});
        battle({{c.name, 42, true}});
        EXPECT_EQ(slurp("tkscore"), HEADER + L(100, c.stored, 2, 2, 42));
        EXPECT_EQ(robotdata[0].b_fought, 2);
        EXPECT_EQ(cmp(c.name, scorebuf[3].data()), 0);
    }
}

TEST_F(Score, LookupMatchesTheWholeId) {
    put("tkscore", HEADER + L(50, "AB.BAS", 2, 1, 1));
    read_scores();
    for (const char* other : {"AB.BA", "AB.BASX", "AB", "ab.bas"})
        EXPECT_NE(cmp(other, scorebuf[3].data()), 0) << other;
    EXPECT_EQ(cmp("AB.BAS", scorebuf[3].data()), 0);
    EXPECT_NE(cmp("AB.BAS", scorebuf[4].data()), 0); // an empty line never matches
}

// When the file cannot be read or written, the battle goes on with the table
// in memory, and standard error names the file and the reason.
TEST_F(Score, AFileThatCannotBeWrittenIsReported) {
    struct {
        const char* name;
        bool folder;
        int err;
    } cases[] = {{"missing/tkscore", false, ENOENT}, {"tkscore", true, EISDIR}};
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        if (c.folder) fs::create_directory(c.name);
        scorename = c.name;
        testing::internal::CaptureStderr();
        battle({{"A.BAS", 1, true}, {"B.BAS", 2, false}});
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.name), std::string::npos) << err;
        EXPECT_NE(err.find(std::strerror(c.err)), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err; // at start, at the end
        EXPECT_EQ(mem(3), "100%    A.BAS                        1           1      1\n");
        EXPECT_EQ(fs::is_directory("tkscore"), c.folder);
        scorename = "tkscore";
    }
    EXPECT_EQ(files(), std::vector<std::string>{"tkscore"}); // no temporary file left
}

// A game killed while it writes the table leaves the old table whole.
TEST_F(Score, AKillDuringTheWriteLeavesTheOldTable) {
    const std::string old = HEADER + L(50, "A.BAS", 2, 1, 1) + L(0, "B.BAS", 1, 0, 2);
    put("tkscore", old);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        score_write_hook = [](int lines) {
            if (lines == 4) raise(SIGSTOP);
        };
        battle({{"A.BAS", 1, true}, {"C.BAS", 3, false}});
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    // The half-written temporary file and the lock file beside the table.
    EXPECT_EQ(files().size(), 3u);
    EXPECT_EQ(slurp("tkscore"), old);
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(slurp("tkscore"), old);
    // The next game takes the lock the kill freed and cleans up behind the dead one.
    battle({{"A.BAS", 1, true}});
    EXPECT_EQ(slurp("tkscore"), HEADER + L(66, "A.BAS", 3, 2, 1) + L(0, "B.BAS", 1, 0, 2));
    EXPECT_EQ(files(), std::vector<std::string>{"tkscore"});
}

// The table is read again under the lock at the end: a battle that ended
// meanwhile keeps its count, and what is shown is the table as written.
TEST_F(Score, AnUpdateAddsToWhatAnotherGameWroteMeanwhile) {
    put("tkscore", HEADER + L(50, "A.BAS", 2, 1, 1));
    read_scores();
    load({{"A.BAS", 1, true}, {"B.BAS", 2, false}});
    put("tkscore", HEADER + L(66, "A.BAS", 3, 2, 1) + L(0, "OTHER.BAS", 1, 0, 5));
    for (std::size_t s = 0; s < 2; ++s)
        running[s] = s == 0 ? 1 : 0;
    EXPECT_TRUE(update_score());
    const std::string table =
        HEADER + L(75, "A.BAS", 4, 3, 1) + L(0, "OTHER.BAS", 1, 0, 5) + L(0, "B.BAS", 1, 0, 2);
    EXPECT_EQ(slurp("tkscore"), table);
    std::string shown;
    for (int i = 0; i < SCORE_LINES && scorebuf[i][0] != 0; ++i)
        shown += std::string(scorebuf[i].data(), SCORE_WIDTH - 1) + "\r\n";
    EXPECT_EQ(shown, table);
    EXPECT_EQ(files(), std::vector<std::string>{"tkscore"});
}

// Each damage is kept once, under the first free name, before the repaired
// table replaces it; a sound table is never copied.
TEST_F(Score, EachDamagedTableIsKeptUnderAFreeName) {
    const std::string first = HEADER + "junk\r\n" + L(50, "A.BAS", 2, 1, 1);
    const std::string second = HEADER + L(0, "B.BAS", 1, 0, 2) + "\x1a\x1a\r\n";
    testing::internal::CaptureStderr();
    put("tkscore", first);
    battle({{"A.BAS", 1, true}});
    battle({{"A.BAS", 1, true}});
    put("tkscore", second);
    battle({{"B.BAS", 2, true}});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(slurp("tkscore.damaged"), first);
    EXPECT_EQ(slurp("tkscore.damaged.1"), second);
    EXPECT_EQ(slurp("tkscore"), HEADER + L(50, "B.BAS", 2, 1, 2));
    EXPECT_NE(err.find("kept as tkscore.damaged.1"), std::string::npos) << err;
    EXPECT_EQ(files(),
              (std::vector<std::string>{"tkscore", "tkscore.damaged", "tkscore.damaged.1"}));
}

// Runs killed while they repair a damaged table leave it damaged as it was,
// and the copy one of them kept is not made again by the next: one copy of
// each damage. A copy's name planted as a link is never written through.
TEST_F(Score, EachDamageIsKeptOnceHoweverOftenItsRepairIsKilled) {
    const std::string damaged = HEADER + "junk\r\n" + L(50, "A.BAS", 2, 1, 1);
    put("tkscore", damaged);
    put("victim", "not a table");
    fs::create_symlink("victim", "tkscore.damaged");
    testing::internal::CaptureStderr();
    for (int kill = 0; kill < 5; ++kill) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            score_write_hook = [](int lines) {
                if (lines == 2) raise(SIGKILL);
            };
            battle({{"A.BAS", 1, true}});
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_EQ(slurp("tkscore"), damaged);
    }
    battle({{"A.BAS", 1, true}});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(slurp("tkscore.damaged.1"), damaged);
    EXPECT_EQ(slurp("victim"), "not a table");
    EXPECT_EQ(slurp("tkscore"), HEADER + L(66, "A.BAS", 3, 2, 1));
    EXPECT_EQ(files(), (std::vector<std::string>{"tkscore", "tkscore.damaged", "tkscore.damaged.1",
                                                 "victim"}));
}

// A first run that finds the table locked at its start (another game is
// creating it) says that the table is not made yet, not that its scores are
// lost: its battle is counted at the end, once the lock is free.
TEST_F(Score, ALockedStartWithoutATableSaysWhatItDid) {
    int held = open("tkscore.lock", O_RDWR | O_CREAT, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    testing::internal::CaptureStderr();
    read_scores();
    close(held);
    load({{"A.BAS", 1, true}});
    running[0] = 1;
    EXPECT_TRUE(update_score());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "tkscore: score table not created yet: another game kept the table locked "
                   "for 10 s\n");
    EXPECT_EQ(slurp("tkscore"), HEADER + L(100, "A.BAS", 1, 1, 1));
}

// A link is written through to the file it names, in that file's folder; the
// table keeps its mode; one its mode keeps from being written is left alone.
TEST_F(Score, LinksAndModesOfTheTableAreHonoured) {
    struct {
        const char* what;
        const char* link; // what "tkscore" points to, or nullptr: a plain file
        fs::perms mode;
        bool saved;
    } cases[] = {
        {"a link to another folder", "shared/table", fs::perms(0644), true},
        {"a link to a link", "shared/hop", fs::perms(0644), true},
        {"private to its owner", nullptr, fs::perms(0600), true},
        {"group may write", nullptr, fs::perms(0664), true},
        {"read-only", nullptr, fs::perms(0444), false},
        {"read-only through a link", "shared/table", fs::perms(0444), false},
    };
    const std::string old = HEADER + L(50, "A.BAS", 2, 1, 1);
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directory("shared");
        const fs::path table = c.link ? "shared/table" : "tkscore";
        put(table, old);
        fs::permissions(table, c.mode);
        if (c.link) fs::create_symlink("table", "shared/hop");
        if (c.link) fs::create_symlink(c.link, "tkscore");
        read_scores();
        load({{"A.BAS", 1, true}});
        running[0] = 1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(update_score(), c.saved);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(slurp(table), c.saved ? HEADER + L(66, "A.BAS", 3, 2, 1) : old);
        EXPECT_EQ(fs::status(table).permissions(), c.mode);
        EXPECT_EQ(fs::is_symlink("tkscore"), c.link != nullptr);
        EXPECT_EQ(err.empty(), c.saved) << err;
        EXPECT_EQ(fs::exists("shared/table.tmp") || fs::exists("tkscore.tmp"), false);
        fs::remove("tkscore");
        fs::remove_all("shared");
    }
}

// A dangling link: the table is created where it points.
TEST_F(Score, ADanglingLinkGetsItsTable) {
    fs::create_directory("shared");
    fs::create_symlink("shared/table", "tkscore");
    battle({{"A.BAS", 1, true}});
    EXPECT_EQ(slurp("shared/table"), HEADER + L(100, "A.BAS", 1, 1, 1));
    EXPECT_TRUE(fs::is_symlink("tkscore"));
}

// A write that fails half-way (here a file size limit, as a full disk would)
// is reported, leaves the old table and no temporary file.
TEST_F(Score, AFailedWriteIsNotSaved) {
    const std::string old = HEADER + L(50, "A.BAS", 2, 1, 1);
    put("tkscore", old);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit small{200, 200};
        setrlimit(RLIMIT_FSIZE, &small);
        read_scores();
        load({{"A.BAS", 1, true}});
        _exit(update_score() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(slurp("tkscore"), old);
    EXPECT_EQ(files(), std::vector<std::string>{"tkscore"});
}

TEST(ScoreChecksum, SumsTheBytesModulo256) {
    const char text[] = "\xFF\xFF\x03\x00\x00";
    EXPECT_EQ(calc_chksum(text, 5), (255 + 255 + 3) % 256);
    EXPECT_EQ(calc_chksum(text, 0), 0);
    std::string big(70000, '\x01');
    EXPECT_EQ(calc_chksum(big.data(), 65535), 65535 % 256);
}

} // namespace
