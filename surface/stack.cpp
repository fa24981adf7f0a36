// The thread the game runs on: a stack of the size the game asks for, whatever
// stack limit the process was started with, and the one thread that takes
// Ctrl-C, a kill and a hang-up, so that holding them there (SignalsHeld)
// holds them for the whole process.
#include <pthread.h>

#include <csignal>

#include "surface.h"

namespace pc {
namespace {

struct call {
    void (*fn)(void*);
    void* arg;
    sigset_t mask; // the signal mask of the thread that started this one
};

void* run_call(void* p) {
    auto* c = static_cast<call*>(p);
    pthread_sigmask(SIG_SETMASK, &c->mask, nullptr);
    c->fn(c->arg);
    return nullptr;
}

} // namespace

bool run_on_stack(std::size_t bytes, void (*fn)(void*), void* arg) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    call c{fn, arg, {}};
    // Blocked here before the thread starts, so that no signal of the three
    // ever reaches this waiting thread; the new one unblocks them at once.
    sigset_t held = detail::held_signal_set();
    pthread_sigmask(SIG_BLOCK, &held, &c.mask);
    pthread_t t;
    bool started = pthread_attr_setstacksize(&attr, bytes) == 0 &&
                   pthread_create(&t, &attr, run_call, &c) == 0;
    pthread_attr_destroy(&attr);
    bool joined = started && pthread_join(t, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &c.mask, nullptr);
    return joined;
}

} // namespace pc
