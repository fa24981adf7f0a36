// Worker processes of the PC: children that share the parent's state as it
// was when they started and report back through one pipe each.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "surface.h"

namespace pc {
namespace {

// Runs a worker's body in the child and ends it there; never returns.
[[noreturn]] void be_worker(unsigned w, int fd, const std::vector<Worker>& before,
                            const std::function<int(unsigned, int)>& body) {
    for (const Worker& other : before)
        ::close(other.fd);
    const int status = body(w, fd);
    ::close(fd);
    ::_exit(status);
}

} // namespace

std::vector<Worker> start_workers(unsigned count,
                                  const std::function<int(unsigned w, int fd)>& body) {
    std::vector<Worker> started;
    for (unsigned w = 0; w < count; ++w) {
        int ends[2];
        if (::pipe(ends) != 0) break;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ends[0]);
            be_worker(w, ends[1], started, body);
        }
        ::close(ends[1]);
        if (pid < 0) {
            ::close(ends[0]);
            break;
        }
        started.push_back({pid, ends[0]});
    }
    return started;
}

std::vector<std::size_t> wait_for_input(std::span<const int> fds) {
    std::vector<pollfd> waits;
    for (int fd : fds)
        waits.push_back({fd, POLLIN, 0});
    std::vector<std::size_t> ready;
    if (::poll(waits.data(), waits.size(), -1) < 0) return ready;
    for (std::size_t i = 0; i < waits.size(); ++i)
        if (waits[i].fd >= 0 && waits[i].revents != 0) ready.push_back(i);
    return ready;
}

int wait_worker(const Worker& w) {
    int status = 0;
    if (::waitpid(w.pid, &status, 0) != w.pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) != 0;
}

} // namespace pc
