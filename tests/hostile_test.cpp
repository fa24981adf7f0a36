// Hostile input, end to end through the built `run` binary: every run is
// headless with --game-clock --seed 1 and TKNOPAUSE, in a fresh folder, with
// standard input from a file, so nothing waits and a time-out falls on the same
// turn on any machine. A crash, a hang (SIGALRM after two minutes) or a
// sanitizer report shows as a wrong exit code.
//
// - The corpus of tests/hostile: the programs there with their outcomes in
//   tests/hostile/cases.txt (its head explains the format).
// - Generated programs at the limits of size, labels and nesting.
// - Damaged, odd and full score files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"
#include "tronk.h"

namespace {

namespace fs = std::filesystem;

const fs::path hostile = fs::path(TK_SOURCE_DIR) / "tests" / "hostile";
const fs::path idle = fs::path(TK_SOURCE_DIR) / "tests" / "programs" / "partners" / "idle.tk";

using tktest::Folder;
using tktest::has;
using tktest::Result;
using tktest::slurp;
using tktest::spit;
using tktest::unescape;

// How the game fights `files` headless, two minutes at most; `keys` wait past
// the title. Settings: TKNOPAUSE, TKTIME=2, then `env`.
tktest::Options headless(const std::vector<std::string>& files,
                         const std::map<std::string, std::string>& env = {},
                         const std::string& keys = "") {
    tktest::Options how{.args = {"--headless", "--game-clock", "--seed", "1"},
                        .env = {{"TKNOPAUSE", ""}, {"TKTIME", "2"}},
                        .input = tktest::past_title(keys),
                        .alarm_seconds = 120};
    how.args.insert(how.args.end(), files.begin(), files.end());
    for (const auto& [k, v] : env)
        how.env[k] = v;
    return how;
}

// Fights `files` headless in `dir`, as above.
Result fight_headless(const fs::path& dir, const std::vector<std::string>& files,
                      const std::map<std::string, std::string>& env = {},
                      const std::string& keys = "") {
    return tktest::run(dir, headless(files, env, keys));
}

// One battle and what it must show.
struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> programs; // file name, bytes
    std::map<std::string, std::string> env;
    std::string keys;
    int code = 0;
    std::vector<std::string> out, not_out, err;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

void check(const Case& c) {
    Folder d;
    std::vector<std::string> files;
    for (const auto& [name, bytes] : c.programs) {
        spit(d.path / name, bytes);
        files.push_back(name);
    }
    if (files.size() == 1) files.push_back(idle.string());
    Result r = fight_headless(d.path, files, c.env, c.keys);
    const std::string shown = "stdout:\n" + r.out + "\nstderr:\n" + r.err;
    EXPECT_EQ(r.code, c.code) << shown;
    for (const auto& t : c.out)
        EXPECT_TRUE(has(r.out, t)) << "missing in stdout: " << t << "\n" << shown;
    for (const auto& t : c.not_out)
        EXPECT_FALSE(has(r.out, t)) << "unexpected in stdout: " << t << "\n" << shown;
    for (const auto& t : c.err)
        EXPECT_TRUE(has(r.err, t)) << "missing in stderr: " << t << "\n" << shown;
    EXPECT_FALSE(has(r.err, "Sanitizer")) << shown;
    EXPECT_FALSE(has(r.err, "runtime error")) << shown;
}

// ---- The corpus of tests/hostile -------------------------------------------------

std::vector<Case> corpus_cases() {
    std::vector<Case> cases;
    std::ifstream f(hostile / "cases.txt");
    for (std::string line; std::getline(f, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            Case c;
            std::istringstream names(line.substr(1, line.find(']') - 1));
            for (std::string n; names >> n;) {
                c.programs.emplace_back(n, slurp(hostile / n));
                c.name += (c.name.empty() ? "" : "_") + n.substr(0, n.find('.'));
            }
            cases.push_back(c);
            continue;
        }
        Case& c = cases.back();
        const std::string key = line.substr(0, line.find(' '));
        const std::string text = unescape(line.substr(key.size() + 1));
        if (key == "env")
            c.env[text.substr(0, text.find('='))] = text.substr(text.find('=') + 1);
        else if (key == "keys")
            c.keys = text;
        else if (key == "exit")
            c.code = std::stoi(text);
        else if (key == "out")
            c.out.push_back(text);
        else if (key == "!out")
            c.not_out.push_back(text);
        else if (key == "err")
            c.err.push_back(text);
        else
            ADD_FAILURE() << "cases.txt: unknown line " << line;
    }
    return cases;
}

class Corpus : public ::testing::TestWithParam<Case> {};

TEST_P(Corpus, EndsAsItsCaseSays) {
    check(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Hostile, Corpus, ::testing::ValuesIn(corpus_cases()),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             std::string n =
                                 i.param.name.size() > 60 ? "ten_programs" : i.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// ---- Generated programs at the limits ----------------------------------------------

// A program of exactly `size` bytes that prints "big" and ends, padded with comments.
std::string program_of_size(std::size_t size) {
    std::string p = "PRINT \"big\"\nEND\n";
    while (p.size() < size) {
        std::size_t room = size - p.size();
        std::size_t n = std::min<std::size_t>(room, 1000);
        p += n >= 5 ? "REM " + std::string(n - 5, 'x') + "\n" : std::string(n, '\n');
    }
    return p;
}

// A jump to label n, lines "1 PRINT 1" to "n PRINT n", then END.
std::string labels(int n) {
    std::string p = "GOTO " + std::to_string(n) + "\n";
    for (int i = 1; i <= n; ++i)
        p += std::to_string(i) + " PRINT " + std::to_string(i) + "\n";
    return p + "END\n";
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

Case generated(const char* name, const std::string& text, int code, std::vector<std::string> out,
               std::vector<std::string> not_out = {}) {
    Case c;
    c.name = name;
    c.programs = {{"gen.tk", text}};
    c.code = code;
    c.out = std::move(out);
    c.not_out = std::move(not_out);
    return c;
}

TEST(Limits, SizeLabelsAndNesting) {
    const std::string deep = "expression too deeply nested";
    const Case cases[] = {
        generated("65525 bytes", program_of_size(65525), 0, {"big\n"}),
        generated("65526 bytes", program_of_size(65526), 1,
                  {"Program gen.tk is too long: 65526 bytes, at most 65525 are allowed"}, {"big"}),
        generated("100 labels", labels(100), 0, {"\n100\nTime exceeded"}),
        generated("101 labels", labels(101), 1,
                  {"program \"GEN.TK\":label table full in line 102\n101 PRINT 101\n"},
                  {"Time exceeded"}),
        generated("200 parentheses", "PRINT " + repeat("(", 200) + "7" + repeat(")", 200) + "\n", 0,
                  {"\n7\n"}, {deep}),
        generated("201 parentheses", "PRINT " + repeat("(", 201) + "7" + repeat(")", 201) + "\n", 0,
                  {deep}),
        generated("30000 parentheses",
                  "A = " + repeat("(", 30000) + "1" + repeat(")", 30000) + "\n", 0, {deep}),
        // 100000 levels do not fit in a program at all.
        generated("100000 parentheses",
                  "A = " + repeat("(", 100000) + "1" + repeat(")", 100000) + "\n", 1,
                  {"Program gen.tk is too long: 200006 bytes"}),
        generated("shallow subscripts", "A(0) = 5 : A5 = 3\nPRINT A(A(A(0) - 5))\nEND\n", 0,
                  {"\n3\n"}, {deep}),
        generated("20000 subscripts", "PRINT " + repeat("A(", 20000) + "1" + repeat(")", 20000), 0,
                  {deep}),
        generated("10000 calls", "PRINT " + repeat("ABS(", 10000) + "1" + repeat(")", 10000), 0,
                  {deep}),
        generated("30000 powers", "PRINT " + repeat("2^", 30000) + "1\n", 0, {deep}),
        generated("many signs", "PRINT " + repeat("-", 30000) + "1\n", 0, {"syntax error"}),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

// A program of any legal size (up to 65525 bytes) is recorded, replayed and
// fought in tournaments as in a single battle.
TEST(Limits, BigProgramsAreRecordedReplayedAndFoughtInTournaments) {
    for (std::size_t size : {32758u, 40000u, 65525u}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        Folder d;
        spit(d.path / "big.tk", program_of_size(size));
        const std::vector<std::vector<std::string>> runs = {
            {"--record", "big.json", "big.tk", idle.string()},
            {"--replay", "big.json"},
            {"--battles", "2", "--jobs", "1", "big.tk", idle.string()},
            {"--duels", "1", "--jobs", "1", "big.tk", idle.string()},
        };
        for (const auto& args : runs) {
            tktest::Options how = headless({});
            how.args = args;
            how.args.insert(how.args.begin(), "--headless");
            const Result r = tktest::run(d.path, how);
            EXPECT_EQ(r.code, tk::EXIT_FOUGHT) << args[0] << "\n" << r.err;
        }
        EXPECT_TRUE(has(slurp(d.path / "big.json"), "REM xxx")) << "the record holds the text";
    }
}

// A write that fails (here a file size limit, ulimit -f, as a full disk would)
// never kills the game: it is reported with its own exit status, and no part
// of a file is left. A result line cut short is taken back, so the next
// battle's line follows the last whole one.
TEST(Limits, AFailedWriteIsReportedAndLeavesNoPartOfAFile) {
    Folder d;
    const tktest::Options with_results = headless({"--results", "r.jsonl", idle, idle});
    ASSERT_EQ(tktest::run(d.path, with_results).code, 0);
    const std::string one_line = slurp(d.path / "r.jsonl");
    const auto limit = static_cast<rlim_t>(one_line.size() + 100);
    const struct {
        const char* name;
        std::vector<std::string> args;
        rlim_t limit;
        int code;
        const char* err;
    } cases[] = {
        {"a result line",
         {"--results", "r.jsonl"},
         limit,
         tk::EXIT_RESULTS_NOT_SAVED,
         "cannot write the result line to r.jsonl: File too large"},
        {"a record",
         {"--record", "rec.json"},
         500,
         tk::EXIT_RECORD_NOT_SAVED,
         "cannot write the record rec.json: File too large"},
        {"a screenshot",
         {"--screenshot", "shot.png"},
         500,
         tk::EXIT_SCREENSHOT_FAILED,
         "cannot save the screenshot shot.png: File too large"},
        {"a trace",
         {"--trace", "t.txt"},
         500,
         tk::EXIT_TRACE_NOT_SAVED,
         "cannot write the trace t.txt: File too large"},
        {"a trace to a full disk",
         {"--trace", "/dev/full"},
         RLIM_INFINITY,
         tk::EXIT_TRACE_NOT_SAVED,
         "cannot write the trace /dev/full: No space left on device"},
        {"the score table",
         {},
         100,
         tk::EXIT_SCORES_NOT_SAVED,
         "tkscore: scores not saved: File too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(d.path / "tkscore");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {idle.string(), idle.string()});
        tktest::Options how = headless(args);
        how.limits = {{RLIMIT_FSIZE, c.limit}};
        const Result r = tktest::run(d.path, how);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_TRUE(has(r.err, c.err)) << r.err;
        for (const char* left : {"rec.json", "shot.png", "tkscore.tmp", "tkscore.lock"})
            EXPECT_FALSE(fs::exists(d.path / left)) << left;
    }
    EXPECT_EQ(slurp(d.path / "r.jsonl"), one_line);
    ASSERT_EQ(tktest::run(d.path, with_results).code, 0);
    // Both lines are whole, and of the same battle, which is counted once.
    const Result merged = tktest::run(d.path, {.args = {"--merge", "r.jsonl"}});
    EXPECT_TRUE(has(merged.out, "\n1 battle.\n")) << merged.out << merged.err;
    EXPECT_EQ(merged.err, "run: 1 duplicate battle counted once\n");
}

// Under small limits of the address space and the stack (ulimit -v, ulimit -s)
// the game either fights as always, nesting bound and all, or refuses to start
// and says why: it never crashes. AddressSanitizer cannot run under a limit of
// the address space at all, so its builds leave this out.
TEST(Limits, SmallStackAndAddressSpace) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs an unlimited address space";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer needs an unlimited address space";
#endif
#endif
    const std::string deep = "PRINT " + repeat("(", 200) + "7" + repeat(")", 200) + "\nPRINT " +
                             repeat("A(", 201) + "1" + repeat(")", 201) + "\n";
    for (rlim_t kib : {12000, 16000, 24000, 40000, 100000}) {
        SCOPED_TRACE(std::to_string(kib) + " KiB of address space, 64 KiB of stack");
        Folder d;
        spit(d.path / "deep.tk", deep);
        tktest::Options how = headless({"deep.tk", idle.string()});
        how.limits = {{RLIMIT_AS, kib << 10}, {RLIMIT_STACK, rlim_t{64} << 10}};
        Result r = tktest::run(d.path, how);
        if (r.code == tk::EXIT_REFUSED) {
            EXPECT_TRUE(has(r.err, "run: no stack of 8 MiB for the game could be had")) << r.err;
        } else {
            EXPECT_EQ(r.code, tk::EXIT_FOUGHT) << r.out << r.err;
            EXPECT_TRUE(has(r.out, "\n7\n")) << r.out;
            EXPECT_TRUE(has(r.out, "expression too deeply nested")) << r.out;
        }
    }
}

// ---- The score file ---------------------------------------------------------------------

const std::string header = "************* RIZOVA WITH THE TOP RATINGS  **************\r\n"
                           "Rating  Tronk-id        Battles-fought Battles-won Chksum\r\n"
                           "------  ------------    -------------- ----------- ------\r\n";

// A tronk line as the game writes it.
std::string score_line(int rating, const std::string& id, int fought, int won, int chk) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "%3d%%    %-25s %4d        %4d    %3d\r\n", rating, id.c_str(),
                  fought, won, chk);
    return buf;
}

// Two idle tronks fight in `d`; the run must end cleanly, with `code`.
Result fight_idle(const Folder& d, int code = tk::EXIT_FOUGHT) {
    spit(d.path / "a.tk", "END\n");
    spit(d.path / "b.tk", "END\n");
    Result r = fight_headless(d.path, {"a.tk", "b.tk"});
    EXPECT_EQ(r.code, code) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Time exceeded 2 seconds.")) << r.out;
    return r;
}

// The lines of the score file, CR LF cut.
std::vector<std::string> score_lines(const fs::path& p) {
    std::vector<std::string> lines;
    std::istringstream s(slurp(p));
    for (std::string l; std::getline(s, l);)
        lines.push_back(l.substr(0, l.find('\r')));
    return lines;
}

// Every line that parses is kept wherever it stands, the lines dropped are
// counted exactly, and a table that lost lines is kept as tkscore.damaged
// before the repaired one is written over it.
TEST(ScoreFile, DamagedFilesAreReportedAndRepaired) {
    const std::string old = score_line(50, "OLD.TK", 4, 2, 7),
                      late = score_line(0, "LATE.TK", 1, 0, 9);
    const std::string good = header + old;
    std::string cut_by_ctrl_z = old;
    cut_by_ctrl_z[36] = '\x1a';
    std::string cr_only = good + late;
    cr_only.erase(std::remove(cr_only.begin(), cr_only.end(), '\n'), cr_only.end());
    const struct {
        const char* name;
        std::string bytes;
        const char* err; // "" for a table read without complaint
        std::vector<std::string> kept;
    } cases[] = {
        {"truncated in the header", good.substr(0, 100), "header restored, 1 line(s) dropped", {}},
        {"truncated in a line", good.substr(0, good.size() - 10), "1 line(s) dropped", {}},
        {"binary garbage",
         std::string("\x01\xff\x00\x1a garbage\n\x80\x81", 14),
         "header restored, 2 line(s) dropped",
         {}},
        {"first bytes outside space to Z",
         good + "a00%    LOW.TK                       1           1     72\r\n" +
             "\x7f"
             "00%    DEL.TK                       1           1     72\r\n" +
             "~ 0%    TILDE.TK                     1           0     72\r\n" + late,
         "damaged score table: 3 line(s) dropped",
         {"OLD.TK", "LATE.TK"}},
        {"a line of 300 characters",
         good + std::string(300, '9') + "\r\n" + late,
         "damaged score table: 1 line(s) dropped",
         {"OLD.TK", "LATE.TK"}},
        {"no line ends", std::string(5000, 'x'), "header restored, 1 line(s) dropped", {}},
        {"a Ctrl-Z inside a line",
         header + cut_by_ctrl_z + late,
         "damaged score table: 1 line(s) dropped",
         {"LATE.TK"}},
        {"a line of only Ctrl-Z",
         good + "\x1a\r\n" + late,
         "damaged score table: 1 line(s) dropped",
         {"OLD.TK", "LATE.TK"}},
        {"junk of 2 MB before the table",
         std::string(2 << 20, 'j') + "\r\n" + good + late,
         "header restored, 1 line(s) dropped",
         {"OLD.TK", "LATE.TK"}},
        {"CR-only line ends", cr_only, "", {"OLD.TK", "LATE.TK"}},
        {"the old end mark after the last line", good + late + "\x1a", "", {"OLD.TK", "LATE.TK"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder d;
        spit(d.path / "tkscore", c.bytes);
        Result r = fight_idle(d);
        const bool damaged = *c.err != 0;
        EXPECT_TRUE(damaged ? has(r.err, c.err) : r.err.empty()) << r.err;
        EXPECT_EQ(fs::exists(d.path / "tkscore.damaged"), damaged);
        EXPECT_TRUE(!damaged || slurp(d.path / "tkscore.damaged") == c.bytes);
        const std::string after = slurp(d.path / "tkscore");
        EXPECT_EQ(after.rfind(header, 0), 0u) << after;
        EXPECT_TRUE(has(after, "100%    A.TK ")) << after;
        std::vector<std::string> kept;
        for (const auto& l : score_lines(d.path / "tkscore")) {
            EXPECT_EQ(l.size(), 57u) << l;
            const std::string id = l.substr(8, l.find(' ', 8) - 8);
            if (l.size() == 57 && id != "A.TK" && id != "B.TK" && l[3] == '%') kept.push_back(id);
        }
        std::sort(kept.begin(), kept.end());
        std::vector<std::string> expected = c.kept;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(kept, expected);
    }
}

// A folder where the file should be: reported, left as it is, the battle runs.
TEST(ScoreFile, FolderNamedTkscore) {
    Folder d;
    fs::create_directory(d.path / "tkscore");
    Result r = fight_idle(d, tk::EXIT_SCORES_NOT_SAVED);
    EXPECT_TRUE(has(r.err, "tkscore: score table not read: Is a directory")) << r.err;
    EXPECT_TRUE(has(r.err, "scores not saved")) << r.err;
    EXPECT_TRUE(fs::is_directory(d.path / "tkscore"));
    EXPECT_TRUE(fs::is_empty(d.path / "tkscore"));
}

// A pipe where the file should be would block the start for ever: it is
// reported and left as it is, and the battle runs.
TEST(ScoreFile, PipeNamedTkscore) {
    Folder d;
    ASSERT_EQ(mkfifo((d.path / "tkscore").c_str(), 0644), 0);
    Result r = fight_idle(d, tk::EXIT_SCORES_NOT_SAVED);
    EXPECT_TRUE(has(r.err, "tkscore: score table not read: not a regular file")) << r.err;
    EXPECT_TRUE(has(r.err, "scores not saved")) << r.err;
    EXPECT_TRUE(fs::is_fifo(d.path / "tkscore"));
}

// In a folder anyone may write that has the sticky bit (like /tmp), a
// "tkscore" link is followed only when the player or the folder's owner made
// it, as the kernel's rule for such folders has it: a link another user
// planted there would turn any file of the player's into a score table. The
// other user is "nobody", so the test needs root to give the link away.
TEST(ScoreFile, APlantedLinkInASharedFolderIsNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    const uid_t nobody = 65534, me = geteuid();
    const std::string victim_text = "the player's own file\n";
    struct {
        const char* name;
        fs::perms folder;
        uid_t folder_owner, link_owner;
        bool dangling; // the link names a file that is not there
        bool followed;
    } cases[] = {
        {"another user's link, sticky shared folder", fs::perms(01777), me, nobody, false, false},
        {"another user's dangling link", fs::perms(01777), me, nobody, true, false},
        {"the player's own link", fs::perms(01777), me, me, false, true},
        {"the folder owner's link", fs::perms(01777), nobody, nobody, false, true},
        {"another user's link, folder not sticky", fs::perms(0777), me, nobody, false, true},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        Folder d, home;
        const fs::path victim = home.path / "config";
        if (!c.dangling) spit(victim, victim_text);
        fs::create_symlink(victim, d.path / "tkscore");
        ASSERT_EQ(lchown((d.path / "tkscore").c_str(), c.link_owner, c.link_owner), 0);
        ASSERT_EQ(chown(d.path.c_str(), c.folder_owner, c.folder_owner), 0);
        fs::permissions(d.path, c.folder);
        Result r = fight_idle(d, c.followed ? tk::EXIT_FOUGHT : tk::EXIT_SCORES_NOT_SAVED);
        if (c.followed) {
            EXPECT_TRUE(has(slurp(victim), "RIZOVA")) << slurp(victim);
        } else {
            EXPECT_TRUE(has(r.err, "tkscore: scores not saved: a link that another user made in "
                                   "a folder anyone may write is not followed"))
                << r.err;
            EXPECT_EQ(fs::exists(victim), !c.dangling);
            if (!c.dangling) {
                EXPECT_EQ(slurp(victim), victim_text);
            }
            EXPECT_EQ(std::distance(fs::directory_iterator(home.path), fs::directory_iterator()),
                      c.dangling ? 0 : 1);
        }
    }
}

// A folder that cannot be written: the old table stays, no temporary file is
// left. Root writes into any folder, so as root the game runs as "nobody",
// from a copy that "nobody" can reach wherever the build tree is.
TEST(ScoreFile, UnwritableFolder) {
    Folder d, bin;
    const std::string old = header + score_line(50, "OLD.TK", 4, 2, 7);
    spit(d.path / "tkscore", old);
    spit(d.path / "a.tk", "END\n");
    spit(d.path / "b.tk", "END\n");
    spit(d.path / ".stdin", "");
    for (const char* f : {".stdout", ".stderr"})
        spit(d.path / f, "");
    const auto rx = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    const auto rw = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                    fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
    for (const char* f : {".stdout", ".stderr"})
        fs::permissions(d.path / f, rw);
    fs::permissions(d.path, rx);
    const int nobody = geteuid() == 0 ? 65534 : -1;
    const fs::path game = nobody < 0 ? fs::path(TK_RUN_BINARY) : tktest::game_for_everyone(bin);
    if (nobody >= 0 && !tktest::reachable_as(nobody, d.path, game)) {
        GTEST_SKIP() << "user nobody cannot reach " << d.path << " and " << game
                     << ": a folder on the way is closed to others (set TMPDIR to one that is not)";
    }
    tktest::Options how = headless({"a.tk", "b.tk"});
    how.uid = nobody;
    how.binary = game;
    Result r = tktest::run(d.path, how);
    fs::permissions(d.path, fs::perms::owner_all);
    ASSERT_NE(r.code, 126) << "cannot become nobody";
    EXPECT_EQ(r.code, tk::EXIT_SCORES_NOT_SAVED) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "tkscore: scores not saved: Permission denied")) << r.err;
    EXPECT_EQ(slurp(d.path / "tkscore"), old);
    EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 6);
}

// Scores not saved look like it: a table locked by another game for too
// long, or one its mode keeps from being written. The battle's end is still
// shown, the table is left as it was.
TEST(ScoreFile, ScoresNotSavedExitTwo) {
    const std::string old = header + score_line(50, "OLD.TK", 4, 2, 7);
    struct {
        const char* name;
        bool locked; // else read-only
        const char* err;
    } cases[] = {
        {"locked by another game", true, "scores not saved: another game kept the table locked"},
        {"read-only table", false, "tkscore: scores not saved: Permission denied"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        Folder d;
        spit(d.path / "tkscore", old);
        int lock = open((d.path / "tkscore.lock").c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(lock, 0);
        if (c.locked) {
            ASSERT_EQ(flock(lock, LOCK_EX), 0);
        } else {
            fs::permissions(d.path / "tkscore", fs::perms(0444));
        }
        Result r = fight_idle(d, tk::EXIT_SCORES_NOT_SAVED);
        close(lock);
        EXPECT_TRUE(has(r.err, c.err)) << r.err;
        EXPECT_TRUE(has(r.out, "OLD.TK")) << r.out; // the table is still shown
        EXPECT_EQ(slurp(d.path / "tkscore"), old);
    }
}

// Games that end together in one folder each count their battle: eight
// players fight five short battles each at the same time.
TEST(ScoreFile, ConcurrentBattlesAreAllCounted) {
    constexpr int players = 8, battles = 5;
    Folder d;
    spit(d.path / "a.tk", "END\n");
    spit(d.path / "b.tk", "END\n");
    std::vector<pid_t> pids;
    for (int p = 0; p < players; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int fought = 0;
            for (int b = 0; b < battles; ++b)
                fought += fight_headless(d.path, {"a.tk", "b.tk"}, {{"TKTIME", "1"}}).code ==
                          tk::EXIT_FOUGHT;
            _exit(fought == battles ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::vector<std::string> lines = score_lines(d.path / "tkscore");
    ASSERT_EQ(lines.size(), 5u);
    for (const char* id : {"A.TK", "B.TK"})
        EXPECT_TRUE(has(lines[3] + lines[4], score_line(100, id, 40, 40, 0).substr(0, 50)));
    for (const char* left : {"tkscore.tmp", "tkscore.lock"})
        EXPECT_FALSE(fs::exists(d.path / left)) << left;
}

// 197 tronks fill the table; newcomers take the lowest-ranked lines.
TEST(ScoreFile, FullTable) {
    Folder d;
    std::string full = header;
    for (int i = 0; i < 197; ++i)
        full += score_line(i % 90 + 10, "T" + std::to_string(1000 + i) + ".TK", 100, i % 90 + 10,
                           i % 256);
    spit(d.path / "tkscore", full);
    Result r = fight_idle(d);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = score_lines(d.path / "tkscore");
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines[3].substr(0, 16), "100%    B.TK    ");
    EXPECT_EQ(lines[4].substr(0, 16), "100%    A.TK    ");
    // The two lowest-ranked, rated 10%, are gone; the next ones stay.
    EXPECT_FALSE(has(slurp(d.path / "tkscore"), "T1000.TK"));
    EXPECT_FALSE(has(slurp(d.path / "tkscore"), "T1090.TK"));
    EXPECT_TRUE(has(slurp(d.path / "tkscore"), "T1180.TK"));
    EXPECT_TRUE(has(slurp(d.path / "tkscore"), " 11%    T1001.TK"));
}

} // namespace
