// Deterministic replay: on the virtual clock one thread of the run runs at a
// time, and which ready thread goes on is drawn from the run's seed.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tests/kernel/fixture.h"

namespace vx::host::test {
namespace {

RunOptions seeded(uint64_t seed) {
    RunOptions o = recorded();
    o.seed = seed;
    return o;
}

// Three threads step through kernel routines; the order in which their steps
// happen is the run's interleaving. Also notes whether two threads ever ran
// at the same moment.
struct Interleaving {
    std::string order;
    bool overlapped = false;
};

Interleaving Interleave(uint64_t seed) {
    HostRun run(seeded(seed));
    Interleaving out;
    std::mutex mu;
    std::atomic<bool> busy{false};
    volatile LONG counter = 0;
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    std::vector<Thread> threads;
    for (char name : {'a', 'b', 'c'}) {
        threads.push_back(spawn(std::string(1, name), [&, name] {
            for (int i = 0; i < 12; ++i) {
                if (busy.exchange(true)) out.overlapped = true;
                std::atomic<int> k{0};
                while (k.load(std::memory_order_relaxed) < 200) k.fetch_add(1, std::memory_order_relaxed);
                busy.store(false);
                InterlockedIncrement(&counter);
                {
                    std::lock_guard<std::mutex> g(mu);
                    out.order += name;
                }
                KIRQL old = KfAcquireSpinLock(&lock);
                InterlockedIncrement(&counter);  // the turn may pass while the lock is held
                KfReleaseSpinLock(&lock, old);
                KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
            }
        }));
    }
    for (Thread& t : threads) t.join();
    EXPECT_EQ(counter, 72);
    EXPECT_TRUE(violations().empty());
    return out;
}

TEST(Replay, TheSameSeedGivesTheSameInterleaving) {
    for (uint64_t seed : {1u, 2u, 77u, 123456789u}) {
        Interleaving first = Interleave(seed);
        Interleaving again = Interleave(seed);
        EXPECT_EQ(first.order, again.order) << "seed " << seed;
        EXPECT_FALSE(first.overlapped) << "seed " << seed;
        EXPECT_FALSE(again.overlapped) << "seed " << seed;
    }
}

TEST(Replay, SeedsExploreDifferentInterleavings) {
    std::vector<std::string> seen;
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        std::string order = Interleave(seed).order;
        bool known = false;
        for (const std::string& s : seen) known = known || s == order;
        if (!known) seen.push_back(order);
        // Not each thread run to its end in turn: the threads are interleaved.
        int changes = 0;
        for (size_t i = 1; i < order.size(); ++i) changes += order[i] != order[i - 1];
        EXPECT_GT(changes, 2) << order;
    }
    EXPECT_GE(seen.size(), 15u);
}

TEST(Replay, TheSeedComesFromTheOptionsOrTheEnvironment) {
    {
        HostRun run(seeded(42));
        EXPECT_EQ(runSeed(), 42u);
        EXPECT_TRUE(serialRun());
    }
    ::setenv("VORTANEX_SEED", "9001", 1);
    {
        HostRun run(recorded());
        EXPECT_EQ(runSeed(), 9001u);
    }
    ::unsetenv("VORTANEX_SEED");
    {
        HostRun run(recorded());
        EXPECT_EQ(runSeed(), 1u);
    }
    {
        HostRun run(recorded(ClockMode::Real));
        EXPECT_FALSE(serialRun());
    }
}

// The turn passes at a kernel routine, so a thread that holds a spin lock can
// be passed over; one that then finds the lock taken gives the turn back
// until the owner has released it, whatever the seed.
TEST(Replay, ASpinLockTakenByAThreadPassedOverIsWaitedFor) {
    for (uint64_t seed = 1; seed <= 200; ++seed) {
        HostRun run(seeded(seed));
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        volatile LONG inside = 0, most = 0, done = 0;
        auto body = [&] {
            for (int i = 0; i < 5; ++i) {
                KIRQL old = KfAcquireSpinLock(&lock);
                LONG n = InterlockedIncrement(&inside);
                if (n > most) most = n;
                InterlockedDecrement(&inside);
                KfReleaseSpinLock(&lock, old);
            }
            InterlockedIncrement(&done);
        };
        Thread a = spawn("a", body);
        Thread b = spawn("b", body);
        body();
        a.join();
        b.join();
        ASSERT_EQ(done, 3) << "seed " << seed;
        ASSERT_EQ(most, 1) << "seed " << seed;
        ASSERT_TRUE(violations().empty()) << "seed " << seed;
        if (seed == 200) {
            EXPECT_GT(preemptions(), 0u);
        }
    }
}

// Time moves only when nothing can run: a thread that is ready but passed
// over keeps the clock where it is.
TEST(Replay, VirtualTimeWaitsForReadyThreads) {
    for (uint64_t seed = 1; seed <= 50; ++seed) {
        HostRun run(seeded(seed));
        KEVENT e;
        KeInitializeEvent(&e, NotificationEvent, FALSE);
        Thread t = spawn("setter", [&] {
            volatile LONG n = 0;
            for (int i = 0; i < 20; ++i) InterlockedIncrement(&n);
            KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
        });
        LARGE_INTEGER limit;
        limit.QuadPart = -10 * 1000 * 1000;  // 1 s
        ASSERT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS) << "seed " << seed;
        EXPECT_EQ(nowUs(), 0u);
        t.join();
    }
}


// A request on an open handle and the deletion of its device, in every order
// the seeds give: the request is refused before it is built (STATUS_DELETE_PENDING),
// or it reaches the driver, even when the device was deleted between the I/O
// manager's check and its call (the handle keeps the device object, as a file
// object does). Neither order is a violation.
TEST(Replay, ARequestOnAnOpenHandleRacesTheDeletionOfItsDevice) {
    int refused = 0, reachedDeleted = 0;
    for (uint64_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        HostRun run(seeded(seed));
        TestDriver drv;
        std::atomic<bool> deletedBeforeDispatch{false};
        TestDriver::onDispatch = [&](PDEVICE_OBJECT d, PIRP irp) {
            if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL && !deviceAlive(d))
                deletedBeforeDispatch = true;
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        };
        Handle h;
        ASSERT_EQ(openDevice("\\Device\\Test0", &h), STATUS_SUCCESS);
        NTSTATUS status = STATUS_PENDING;
        Thread requester = spawn("requester", [&] { status = h.deviceControlSync(0x310008, {}, 0).status; });
        Thread remover = spawn("remover", [&] { IoDeleteDevice(drv.device); });
        requester.join();
        remover.join();
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_DELETE_PENDING) << std::hex << (unsigned)status;
        if (status == STATUS_DELETE_PENDING) ++refused;
        if (deletedBeforeDispatch) ++reachedDeleted;
        h.close();
        EXPECT_TRUE(violations().empty()) << (violations().empty() ? "" : violations().front().report);
    }
    // The seeds reach both orders and the narrow one between them.
    EXPECT_GT(refused, 0);
    EXPECT_GT(reachedDeleted, 0);
}

// A request on a handle that another thread closes, after which the device
// is deleted (an unplug with the handle's owner gone): the request's dispatch
// holds the file object and the device until it returns, so the device is
// never freed under a running dispatch, and the close ends once it has.
TEST(Replay, AHandleClosedWhileItsRequestIsOnItsWayInKeepsTheDeviceForIt) {
    int closedDuringDispatch = 0;
    for (uint64_t seed = 1; seed <= 80; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        HostRun run(seeded(seed));
        TestDriver drv;
        Handle h;
        ASSERT_EQ(openDevice("\\Device\\Test0", &h), STATUS_SUCCESS);
        std::atomic<bool> sawClosed{false};
        TestDriver::onDispatch = [&](PDEVICE_OBJECT, PIRP irp) {
            if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
                // The turn may pass at each kernel routine, to the closing
                // thread and back.
                LARGE_INTEGER t;
                for (int i = 0; i < 4; ++i) KeQuerySystemTime(&t);
                if (!h.valid()) sawClosed = true;
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        };
        NTSTATUS status = STATUS_PENDING;
        Thread requester = spawn("requester", [&] { status = h.deviceControlSync(0x310008, {}, 0).status; });
        Thread unplug = spawn("unplug", [&] {
            h.close();
            IoDeleteDevice(drv.device);
        });
        requester.join();
        unplug.join();
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INVALID_HANDLE || status == STATUS_DELETE_PENDING)
            << std::hex << (unsigned)status;
        if (sawClosed) ++closedDuringDispatch;
        EXPECT_FALSE(h.valid());
        EXPECT_TRUE(violations().empty()) << (violations().empty() ? "" : violations().front().report);
    }
    // The seeds reach the order where the close comes while the dispatch runs.
    EXPECT_GT(closedDuringDispatch, 0);
}

}  // namespace
}  // namespace vx::host::test
