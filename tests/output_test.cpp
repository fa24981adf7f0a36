// Faults of standard output, end to end: the `run` binary writes its transcript
// into a pipe whose reader has gone before the battle begins, the way a reader
// like `grep -m1 -q` leaves it once it has seen what it wanted.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support.h"
#include "tronk.h"

namespace {

namespace fs = std::filesystem;

using tktest::Folder;
using tktest::has;
using tktest::slurp;

// Fights hunter against sniper in `dir` with standard output a pipe nobody
// reads; returns the exit status, or 128 + the signal that ended the game.
int fight_into_closed_pipe(const fs::path& dir) {
    const fs::path examples = fs::path(TK_SOURCE_DIR) / "examples";
    for (const char* name : {"hunter.tk", "sniper.tk"})
        fs::copy_file(examples / name, dir / name);
    int ends[2];
    if (pipe(ends) != 0) return -1;
    close(ends[0]);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int err = open((dir / ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(dir.c_str()) != 0 || in < 0 || err < 0) _exit(127);
        dup2(in, STDIN_FILENO);
        dup2(ends[1], STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        alarm(60);
        char* const argv[] = {const_cast<char*>(TK_RUN_BINARY),
                              const_cast<char*>("--headless"),
                              const_cast<char*>("--game-clock"),
                              const_cast<char*>("--seed"),
                              const_cast<char*>("1"),
                              const_cast<char*>("hunter.tk"),
                              const_cast<char*>("sniper.tk"),
                              nullptr};
        char* const envp[] = {const_cast<char*>("TKTIME=2"), const_cast<char*>("TKNOPAUSE=1"),
                              const_cast<char*>("SDL_AUDIODRIVER=dummy"), nullptr};
        execve(argv[0], argv, envp);
        _exit(127);
    }
    close(ends[1]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ClosedOutput, StopsTheTranscriptNeverTheBattleOrItsScores) {
    Folder d;
    EXPECT_EQ(fight_into_closed_pipe(d.path), tk::EXIT_FOUGHT) << slurp(d.path / ".stderr");
    const std::string scores = slurp(d.path / "tkscore");
    EXPECT_TRUE(has(scores, "HUNTER.TK") && has(scores, "SNIPER.TK")) << scores;
}

} // namespace
