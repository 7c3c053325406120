// Threads the handler starts inside pcscd. pcscd takes its signals (SIGINT,
// SIGTERM, SIGUSR1 ...) in its own threads: its main loop learns of a Ctrl-C
// only when the signal interrupts it there. A thread of ours that took such a
// signal would keep pcscd from stopping, so every thread the handler starts
// (and every thread those start, the host run's included) blocks them.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace vx::pcsc {

template <typename Fn>
std::thread StartQuietThread(Fn&& fn) {
    sigset_t all, before;
    sigfillset(&all);
    // Faults stay deliverable where they happen.
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&all, s);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    std::thread t(std::forward<Fn>(fn));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return t;
}

}  // namespace vx::pcsc
