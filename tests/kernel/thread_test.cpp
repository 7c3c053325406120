// Threads of a run: each starts as a new thread would, whatever OS thread
// carries it (the host keeps OS threads for the next thread, of the same run
// or a later one).
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "tests/kernel/fixture.h"

namespace vx::host::test {
namespace {

// What the thread's function holds is let go before join() returns, as when
// the OS thread ended with it: here an object whose destructor takes a while
// (it runs after the thread has left the run, so the pause costs the run no
// virtual time) and then says it is done.
TEST(RunThreads, WhatAThreadHeldIsReleasedWhenItIsJoined) {
    struct Slow {
        explicit Slow(std::atomic<bool>* g) : gone(g) {}
        std::atomic<bool>* gone;
        ~Slow() {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            gone->store(true);
        }
    };
    for (int round = 0; round < 2; ++round) {
        HostRun run(recorded());
        std::atomic<bool> gone{false};
        auto held = std::make_shared<Slow>(&gone);
        Thread t = spawn("holder", [held] { EXPECT_FALSE(held->gone->load()); });
        held.reset();
        t.join();
        EXPECT_TRUE(gone.load()) << "round " << round;
    }
}

// Each thread starts at PASSIVE_LEVEL with no spin lock held and with the
// signal mask of the thread that started it, also after an earlier thread on
// the same OS thread ended otherwise.
TEST(RunThreads, EachThreadStartsAfreshWithItsStartersSignalMask) {
    struct Case {
        const char* name;
        bool blockUsr1;
    };
    const Case cases[] = {{"blocked", true}, {"deliverable", false}, {"blocked again", true}};
    for (const Case& c : cases) {
        HostRun run(recorded());
        sigset_t usr1, before;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(c.blockUsr1 ? SIG_BLOCK : SIG_UNBLOCK, &usr1, &before);
        KIRQL atStart = DISPATCH_LEVEL;
        bool usr1Blocked = !c.blockUsr1;
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        Thread t = spawn(c.name, [&] {
            atStart = KeGetCurrentIrql();
            sigset_t now;
            pthread_sigmask(SIG_SETMASK, nullptr, &now);
            usr1Blocked = sigismember(&now, SIGUSR1) == 1;
            // Taken and given back: nothing of it may remain for the next thread.
            KIRQL old = KfAcquireSpinLock(&lock);
            KfReleaseSpinLock(&lock, old);
            // Leave the OS thread with SIGUSR1 the other way round.
            pthread_sigmask(c.blockUsr1 ? SIG_UNBLOCK : SIG_BLOCK, &usr1, nullptr);
        });
        t.join();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        EXPECT_EQ(atStart, PASSIVE_LEVEL) << c.name;
        EXPECT_EQ(usr1Blocked, c.blockUsr1) << c.name;
        EXPECT_TRUE(violations().empty()) << c.name << ": " << violations().front().report;
    }
}

// An event a thread of an earlier run initialised, at the same address, is
// not known to a thread of a later run that never initialised it.
TEST(RunThreads, AnEarlierRunsObjectsAreUnknownToALaterRunsThread) {
    {
        HostRun run(recorded());
        Thread t = spawn("first", [] {
            KEVENT e;
            KeInitializeEvent(&e, NotificationEvent, FALSE);
            KeSetEvent(&e, 0, FALSE);
        });
        t.join();
        EXPECT_TRUE(violations().empty());
    }
    HostRun run(recorded());
    Thread t = spawn("second", [] {
        KEVENT e;
        e.Header.Type = NotificationEvent;
        KeSetEvent(&e, 0, FALSE);
    });
    t.join();
    EXPECT_TRUE(hasViolation("uninitialised object"));
}

}  // namespace
}  // namespace vx::host::test
