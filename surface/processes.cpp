// Worker processes of the PC: children that share the parent's state as it
// was when they started and report back through one pipe each.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "surface.h"

#include <atomic>
#include <new>

namespace pc {
namespace {

// The pipe by which the parent tells its workers to stop: each worker holds
// its reading end, the parent its writing end, which it closes to ask (or
// which closes when the parent has gone).
int stop_pipe[2] = {-1, -1};

// Runs a worker's body in the child and ends it there; never returns. Ctrl-C,
// a kill and a hang-up are held back: the parent decides when its workers stop.
[[noreturn]] void be_worker(unsigned w, int fd, const std::vector<Worker>& before,
                            const std::function<int(unsigned, int)>& body) {
    const sigset_t held = detail::held_signal_set();
    ::sigprocmask(SIG_BLOCK, &held, nullptr);
    ::close(stop_pipe[1]);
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
    if (stop_pipe[0] < 0 && ::pipe2(stop_pipe, O_CLOEXEC) != 0) return started;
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

bool stop_asked() {
    pollfd p{stop_pipe[0], POLLIN, 0};
    return stop_pipe[0] >= 0 && ::poll(&p, 1, 0) > 0;
}

void stop_workers() {
    if (stop_pipe[1] >= 0) ::close(stop_pipe[1]);
    stop_pipe[1] = -1;
}

void end_workers() {
    stop_workers();
    if (stop_pipe[0] >= 0) ::close(stop_pipe[0]);
    stop_pipe[0] = -1;
}

int interrupt_fd() {
#ifdef __EMSCRIPTEN__
    return -1; // the page has neither signals nor workers
#else
    const sigset_t held = detail::held_signal_set();
    ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
    return ::signalfd(-1, &held, SFD_CLOEXEC);
#endif
}

int interrupt_signal(int fd) {
    signalfd_siginfo info{};
    if (::read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
    return static_cast<int>(info.ssi_signo);
}

void release_interrupts(int fd) {
    if (fd >= 0) ::close(fd);
    const sigset_t held = detail::held_signal_set();
    ::pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
}

static_assert(std::atomic<std::size_t>::is_always_lock_free, "shared between processes");

SharedCount::SharedCount() {
    void* p = ::mmap(nullptr, sizeof(std::atomic<std::size_t>), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    at_ = new (p) std::atomic<std::size_t>(0);
    shared_ = true;
}

SharedCount::~SharedCount() {
    if (shared_) ::munmap(at_, sizeof(std::atomic<std::size_t>));
}

std::size_t SharedCount::take() {
    if (!shared_) return own_++;
    return static_cast<std::atomic<std::size_t>*>(at_)->fetch_add(1);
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
