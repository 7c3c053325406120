// Virtual and real time, waits, timers, idle, the IRQL check and the hang report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "tests/kernel/fixture.h"

namespace vx::host::test {
namespace {

constexpr ULONG kOther = 0x74736554u;  // "Test"

LARGE_INTEGER relativeMs(int64_t ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

TEST(VirtualClock, FiftySecondWaitTimesOutWithoutWallTime) {
    HostRun run(recorded());
    auto wall = std::chrono::steady_clock::now();
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    LARGE_INTEGER t = relativeMs(50000);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    EXPECT_EQ(nowUs(), 50000u * 1000);
    EXPECT_LT(std::chrono::steady_clock::now() - wall, std::chrono::milliseconds(500));
    EXPECT_TRUE(violations().empty());
}

TEST(VirtualClock, WaitEndsAtTheSignalFromATimer) {
    HostRun run(recorded());
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    schedule(20000, [&] { KeSetEvent(&e, IO_NO_INCREMENT, FALSE); });
    LARGE_INTEGER t = relativeMs(50000);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t), STATUS_SUCCESS);
    EXPECT_EQ(nowUs(), 20000u);
    // A synchronization event is consumed by the wait it satisfies.
    EXPECT_EQ(KeReadStateEvent(&e), 0);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(nowUs(), 20000u);
}

TEST(VirtualClock, AdvanceRunsWhatIsDueAndWaitIdleDoesNotMoveTime) {
    HostRun run(recorded());
    std::vector<std::pair<int, uint64_t>> ran;
    schedule(10000, [&] { ran.push_back({2, nowUs()}); });
    schedule(5000, [&] { ran.push_back({1, nowUs()}); });
    TimerId gone = schedule(6000, [&] { ran.push_back({9, nowUs()}); });
    schedule(7000, [&] { ran.push_back({3, nowUs()}); });  // exactly at the end of the advance
    EXPECT_TRUE(cancelTimer(gone));
    EXPECT_FALSE(cancelTimer(gone));
    waitIdle();
    EXPECT_EQ(nowUs(), 0u);
    EXPECT_TRUE(ran.empty());
    advance(7);
    EXPECT_EQ(nowUs(), 7000u);
    EXPECT_EQ(ran, (std::vector<std::pair<int, uint64_t>>{{1, 5000}, {3, 7000}}));
    advance(10);
    EXPECT_EQ(ran.size(), 3u);
    EXPECT_EQ(ran.back(), (std::pair<int, uint64_t>{2, 10000}));
}

TEST(VirtualClock, DelaysOfSeveralThreadsInterleaveByDeadline) {
    HostRun run(recorded());
    std::vector<int> order;
    std::mutex m;
    auto note = [&](int k) {
        std::lock_guard<std::mutex> l(m);
        order.push_back(k);
    };
    Thread a = spawn("a", [&] {
        LARGE_INTEGER t = relativeMs(30);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        note(30);
    });
    Thread b = spawn("b", [&] {
        LARGE_INTEGER t = relativeMs(10);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        note(10);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        note(20);
    });
    a.join();
    b.join();
    EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
    EXPECT_EQ(nowUs(), 30000u);
}

// The worker and the timer thread can block inside what they run. New work
// or a new timer must not end such a wait: it ends only as it would for any
// thread, and the new work runs after the routine returns.
TEST(VirtualClock, WaitInsideAWorkItemIsNotEndedByNewWork) {
    HostRun run(recorded());
    TestDriver drv;
    struct Ctx {
        KEVENT release;
        NTSTATUS waited = STATUS_PENDING;
        uint64_t endedAtUs = 0;
        bool secondRan = false;
        bool secondRanBeforeTheFirstEnded = false;
    } ctx;
    KeInitializeEvent(&ctx.release, NotificationEvent, FALSE);
    PIO_WORKITEM first = IoAllocateWorkItem(drv.device);
    PIO_WORKITEM second = IoAllocateWorkItem(drv.device);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    IoQueueWorkItem(
        first,
        [](PDEVICE_OBJECT, PVOID p) {
            auto* c = static_cast<Ctx*>(p);
            c->waited = KeWaitForSingleObject(&c->release, Executive, KernelMode, FALSE, nullptr);
            c->endedAtUs = nowUs();
        },
        DelayedWorkQueue, &ctx);
    waitIdle();  // the first item is waiting
    IoQueueWorkItem(
        second,
        [](PDEVICE_OBJECT, PVOID p) {
            auto* c = static_cast<Ctx*>(p);
            c->secondRan = true;
            c->secondRanBeforeTheFirstEnded = c->waited == STATUS_PENDING;
        },
        DelayedWorkQueue, &ctx);
    advance(5);
    EXPECT_EQ(ctx.waited, STATUS_PENDING);
    EXPECT_FALSE(ctx.secondRan);
    KeSetEvent(&ctx.release, IO_NO_INCREMENT, FALSE);
    waitIdle();
    EXPECT_EQ(ctx.waited, STATUS_SUCCESS);
    EXPECT_EQ(ctx.endedAtUs, 5000u);
    EXPECT_TRUE(ctx.secondRan);
    EXPECT_FALSE(ctx.secondRanBeforeTheFirstEnded);
    IoFreeWorkItem(first);
    IoFreeWorkItem(second);
    EXPECT_TRUE(violations().empty());
}

TEST(VirtualClock, DelayInsideATimerIsNotCutShortByANewTimer) {
    HostRun run(recorded());
    uint64_t delayEndedAtUs = 0, laterRanAtUs = 0;
    schedule(1000, [&] {
        LARGE_INTEGER t = relativeMs(10);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        delayEndedAtUs = nowUs();
    });
    advance(2);  // the first timer is in its delay
    schedule(1000, [&] { laterRanAtUs = nowUs(); });  // due at 3 ms
    advance(20);
    EXPECT_EQ(delayEndedAtUs, 11000u);
    // Timers run one at a time: the one due meanwhile runs when the delay is over.
    EXPECT_EQ(laterRanAtUs, 11000u);
    EXPECT_TRUE(violations().empty());
}

TEST(RealClock, TimeOutUsesTheWallClock) {
    HostRun run(recorded(ClockMode::Real));
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    auto wall = std::chrono::steady_clock::now();
    LARGE_INTEGER t = relativeMs(30);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - wall, std::chrono::milliseconds(29));
    EXPECT_GE(nowUs(), 29000u);
}

// Steps close behind each other share a clock read; a step after a while
// without one (no wait in between, the thread busy elsewhere) reads it again.
TEST(RealClock, ARecordAfterAPauseCarriesTheTimeOfItsOwnStep) {
    HostRun run(recorded(ClockMode::Real));
    auto timeOfBlock = [](size_t bytes) {
        for (const PoolBlock& p : outstandingPool())
            if (p.bytes == bytes) return p.atUs;
        return uint64_t{0};
    };
    void* first = ExAllocatePoolWithTag(NonPagedPool, 8, kOther);
    const uint64_t busyUntil = nowUs() + 200;
    while (nowUs() < busyUntil) {
    }
    void* second = ExAllocatePoolWithTag(NonPagedPool, 16, kOther);
    EXPECT_GE(timeOfBlock(16), timeOfBlock(8) + 200);
    EXPECT_GE(timeOfBlock(16), busyUntil);
    ExFreePool(second);
    ExFreePool(first);
}

TEST(Irql, SpinLocksRaiseAndWaitsAtDispatchAreViolations) {
    HostRun run(recorded());
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old = KfAcquireSpinLock(&lock);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    // Testing the state is allowed at DISPATCH_LEVEL.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_TRUE(violations().empty());
    LARGE_INTEGER t = relativeMs(10);
    KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
    EXPECT_TRUE(hasViolation("wait at DISPATCH_LEVEL"));
    EXPECT_EQ(violations().size(), 1u);
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, kOther), nullptr);
    EXPECT_TRUE(hasViolation("pool misuse"));
    KfReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(Irql, WaitAtDispatchStopsTheRunWhenViolationsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            HostRun run;
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KEVENT e;
            KeInitializeEvent(&e, NotificationEvent, FALSE);
            LARGE_INTEGER t = relativeMs(10);
            KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
        },
        "wait at DISPATCH_LEVEL");
}

// A hang ends the run: the report, then the process stops. No waiting thread
// is woken with a time-out to go on with state nothing can mend.
TEST(Hang, EveryThreadWaitingWithoutLimitEndsTheRunWithTheReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            RunOptions o = recorded();
            o.onStop = [](const std::string& kind, const std::string& report) {
                std::fprintf(stderr, "stop hook: %s, %zu bytes\n", kind.c_str(), report.size());
            };
            HostRun run(o);
            KEVENT e;
            KeInitializeEvent(&e, NotificationEvent, FALSE);
            Thread t = spawn("stuck reader", [&] {
                KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
                std::fprintf(stderr, "the reader went on after the hang\n");
            });
            // The main thread waits too: nothing can ever signal.
            KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
            std::fprintf(stderr, "the main thread went on after the hang\n");
            t.join();
        },
        ::testing::ExitedWithCode(kStoppedExitCode),
        ::testing::AllOf(::testing::HasSubstr("vortanex host: hang"),
                         ::testing::HasSubstr("stuck reader: KeWaitForSingleObject on event"),
                         ::testing::HasSubstr("no time limit"), ::testing::HasSubstr("(seed 1)"),
                         ::testing::HasSubstr("stop hook: hang"),
                         ::testing::Not(::testing::HasSubstr("went on after the hang"))));
}

TEST(Hang, FatalHangStopsTheRunWithTheReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            HostRun run;
            KEVENT e;
            KeInitializeEvent(&e, NotificationEvent, FALSE);
            KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
        },
        "hang");
}

}  // namespace
}  // namespace vx::host::test

namespace vx::host::test {
namespace {

// A device answering each request after a modelled delay, thousands of times:
// the host's overhead per wait and timer stays small.
TEST(VirtualClock, ThousandsOfTimedHandOversRunFast) {
    HostRun run(recorded());
    auto wall = std::chrono::steady_clock::now();
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    const int n = 5000;
    for (int i = 0; i < n; ++i) {
        schedule(100, [&] { KeSetEvent(&e, IO_NO_INCREMENT, FALSE); });
        LARGE_INTEGER t = relativeMs(1000);
        ASSERT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t), STATUS_SUCCESS);
    }
    EXPECT_EQ(nowUs(), 100u * n);
    EXPECT_LT(std::chrono::steady_clock::now() - wall, std::chrono::seconds(2));
}

}  // namespace
}  // namespace vx::host::test
