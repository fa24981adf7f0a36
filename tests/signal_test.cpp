// Ctrl-C, a kill or a hang-up while a battle runs or while the score table is
// written: the game ends at once with the signal's status, a terminal on
// standard input gets its settings back, and "tkscore" is the old table or the
// new one, never a broken one, with no temporary file left beside it.
// The PC's header first: the system's open flags are macros under its names.
#include "pc.h"
#include "support.h"
#include "tronk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace tk {}

namespace {

namespace fs = std::filesystem;

const std::string header = "************* RIZOVA WITH THE TOP RATINGS  **************\r\n"
                           "Rating  Tronk-id        Battles-fought Battles-won Chksum\r\n"
                           "------  ------------    -------------- ----------- ------\r\n";
const std::string old_table = header +
                              " 50%    OLD.TK                       4           2      7\r\n" +
                              "  0%    LOOP.TK                      3           0     99\r\n";

using tktest::Folder;
using tktest::slurp;
using tktest::spit;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A pseudo-terminal whose slave side the game gets as standard input and output.
struct Pty {
    int master = -1, slave = -1;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    }
    ~Pty() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    bool line_mode() const {
        termios t{};
        return tcgetattr(slave, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
    }
};

// Reads the master side until `text` has come, at most two minutes; false on
// time-out or when the game has gone.
bool wait_for(int fd, const std::string& text, std::string& seen) {
    for (int waited = 0; seen.find(text) == std::string::npos;) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 1000);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 && ++waited > 120) return false;
        if (r <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// Reads what the master side has within a tenth of a second.
void drain(int fd) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    if (poll(&p, 1, 100) > 0 && read(fd, buf, sizeof buf) < 0) usleep(1000);
}

// Starts the game on a terminal in `dir` on a program that announces itself
// and then loops for ever, against a copy of itself.
pid_t start_endless_battle(const fs::path& dir, const Pty& tty) {
    spit(dir / "loop.tk", "PRINT \"looping\"\n10 GOTO 10\n");
    spit(dir / "loop2.tk", "10 GOTO 10\n");
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        if (chdir(dir.c_str()) != 0) _exit(127);
        dup2(tty.slave, 0);
        dup2(tty.slave, 1);
        dup2(open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        close(tty.master);
        setenv("TKNOPAUSE", "", 1);
        setenv("TKTIME", "2000000000", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        alarm(120);
        execl(TK_RUN_BINARY, TK_RUN_BINARY, "--headless", "--game-clock", "--seed", "1", "loop.tk",
              "loop2.tk", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

TEST(Signals, StopARunningBattleCleanly) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Folder d;
        spit(d.path / "tkscore", old_table);
        Pty tty;
        ASSERT_GE(tty.slave, 0) << "no pseudo-terminal";
        pid_t pid = start_endless_battle(d.path, tty);
        ASSERT_GT(pid, 0);
        std::string seen;
        bool started = wait_for(tty.master, "looping", seen);
        EXPECT_TRUE(started) << seen;
        EXPECT_FALSE(tty.line_mode()) << "the game should have the terminal unbuffered";
        kill(pid, sig);
        int status = 0;
        // The game may be blocked writing to the terminal: keep reading while it ends.
        while (waitpid(pid, &status, WNOHANG) == 0)
            drain(tty.master);
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << seen;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_TRUE(tty.line_mode()) << "terminal settings not restored";
        EXPECT_EQ(slurp(d.path / "tkscore"), old_table);
        EXPECT_EQ(names_in(d.path),
                  (std::vector<std::string>{".stderr", "loop.tk", "loop2.tk", "tkscore"}));
        EXPECT_EQ(slurp(d.path / ".stderr"), "");
    }
}

// ---- While the table is written ---------------------------------------------------------

// The update of write_scores_with_signal, for the game's own thread.
void count_and_write(void*) {
    tk::update_score();
}

// In a child: the PC started (its signal handlers installed), the old table
// read, a battle of two tronks counted and written, and `sig` sent after
// `line` lines of the temporary file. On the game's thread (as a run has
// it, the first thread waiting for it) the signal goes to the whole process,
// as a kill or Ctrl-C does, and any thread may take it; else it is raised in
// the writing thread. Returns the child's wait status.
int write_scores_with_signal(const fs::path& dir, int sig, int line, bool game_thread) {
    static int signal_to_raise = 0, at_line = 0;
    static bool to_process = false;
    signal_to_raise = sig;
    at_line = line;
    to_process = game_thread;
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        if (chdir(dir.c_str()) != 0) _exit(127);
        pc::detach_stdin();
        pc::capture_transcript(true);
        pc::Config cfg;
        cfg.headless = true;
        pc::start(cfg);
        tk::read_scores();
        tk::no_of_progs = 2;
        std::strcpy(tk::robotdata[0].name, "LOOP.TK");
        std::strcpy(tk::robotdata[1].name, "NEW.TK");
        tk::robotdata[0].chksum = 99;
        tk::robotdata[1].chksum = 5;
        tk::get_score(0);
        tk::get_score(1);
        tk::running[0] = 1;
        tk::score_write_hook = [](int lines) {
            if (lines != at_line) return;
            if (to_process)
                kill(getpid(), signal_to_raise);
            else
                raise(signal_to_raise);
        };
        if (!game_thread)
            count_and_write(nullptr);
        else if (!pc::run_on_stack(std::size_t{8} << 20, count_and_write, nullptr))
            _exit(126);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(Signals, DuringTheScoreWriteTheTableIsOldOrNew) {
    const std::string new_table = header +
                                  " 50%    OLD.TK                       4           2      7\r\n" +
                                  " 25%    LOOP.TK                      4           1     99\r\n" +
                                  "  0%    NEW.TK                       1           0      5\r\n";
    for (bool game_thread : {false, true})
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            for (int line : {1, 3, 5}) {
                SCOPED_TRACE(std::string(strsignal(sig)) + " after line " + std::to_string(line) +
                             (game_thread ? ", to the process" : ", to the writing thread"));
                Folder d;
                spit(d.path / "tkscore", old_table);
                int status = write_scores_with_signal(d.path, sig, line, game_thread);
                ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
                EXPECT_EQ(WTERMSIG(status), sig);
                const std::string after = slurp(d.path / "tkscore");
                EXPECT_TRUE(after == new_table) << after;
                EXPECT_EQ(names_in(d.path), std::vector<std::string>{"tkscore"});
            }
}

} // namespace
