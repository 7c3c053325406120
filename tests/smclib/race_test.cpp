// Requests from several threads: one reader function at a time, and a card
// event racing the cancellation of the pending tracking request.
#include <atomic>
#include <thread>

#include "tests/smclib/fake_reader.h"

using namespace smclib_test;
using vx::host::Request;

namespace {

// Drives the library from several threads through the fake reader. One test holds a reader
// function at a gate and checks that other requests wait; the others set card events against
// cancellation, many tracking requests against one slot, and state reads against a writing
// listener. Tracking functions make the stored request cancellable and return pending, after which
// CardEvent or a cancel completes it. Threads are joined before their results are checked.
class Race : public FakeReaderTest {};

TEST_F(Race, SecondRequestWaitsForTheReaderFunctionInProgress) {
    KEVENT gate;
    // A notification event stays signaled, so one KeSetEvent releases the power function and also
    // the vendor function that arrives later.
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    std::atomic<int> inside{0}, most{0}, powerDone{0};
    auto body = [&](NTSTATUS result) {
        return [&, result](PSMARTCARD_EXTENSION) {
            int now = ++inside;
            int m = most.load();
            // Raises the maximum without losing another thread's update: a failed exchange reloads
            // m, and the loop ends once the maximum is at least now.
            while (now > m && !most.compare_exchange_weak(m, now)) {
            }
            // Waiting while counted in inside means that an overlapping second function would push
            // the maximum to 2.
            KeWaitForSingleObject(&gate, Executive, KernelMode, FALSE, nullptr);
            --inside;
            return result;
        };
    };
    reader->Install(RDF_CARD_POWER, body(STATUS_SUCCESS));
    reader->Install(RDF_IOCTL_VENDOR, body(STATUS_SUCCESS));
    ext->ReaderCapabilities.CurrentState = SCARD_PRESENT;

    // Starts as pending, so a thread that never stored its result fails the checks at the end.
    NTSTATUS powerStatus = STATUS_PENDING, vendorStatus = STATUS_PENDING, stateStatus = STATUS_PENDING;
    vx::host::Thread a = vx::host::spawn("power", [&] {
        powerStatus = reader->Control(IOCTL_SMARTCARD_POWER, FakeReader::Ulong(SCARD_POWER_DOWN), 0).status;
        ++powerDone;
    });
    vx::host::waitIdle();  // the power request is inside its reader function
    ASSERT_EQ(inside.load(), 1);
    vx::host::Thread b = vx::host::spawn("vendor", [&] {
        vendorStatus = reader->Control(SCARD_CTL_CODE(2048), {}, 0).status;
    });
    // This request has no reader function behind it, yet it is started here to run while the power
    // function holds the gate.
    vx::host::Thread c = vx::host::spawn("state", [&] {
        stateStatus = reader->Control(IOCTL_SMARTCARD_GET_STATE, {}, 4).status;
    });
    vx::host::waitIdle();  // both wait for their turn
    EXPECT_EQ(inside.load(), 1);
    // Trampolines log a call before running it, so a count of 1 shows that the vendor function has
    // not been entered.
    EXPECT_EQ(reader->Calls().size(), 1u);
    EXPECT_EQ(powerDone.load(), 0);
    KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(powerStatus, STATUS_SUCCESS);
    EXPECT_EQ(vendorStatus, STATUS_SUCCESS);
    EXPECT_EQ(stateStatus, STATUS_SUCCESS);
    // Power and vendor make two calls; the state request adds none.
    EXPECT_EQ(reader->Calls().size(), 2u);
}

TEST_F(Race, CardEventAgainstCancellationCompletesExactlyOnce) {
    reader->Install(RDF_CARD_TRACKING, [](PSMARTCARD_EXTENSION e) {
        FakeReader::MakeCancellable(e);
        return STATUS_PENDING;
    });
    int cancelled = 0, succeeded = 0;
    for (int i = 0; i < 200; ++i) {
        // The previous round's event left the card present, and a tracking request stays pending
        // only while the card is absent.
        ext->ReaderCapabilities.CurrentState = SCARD_ABSENT;
        Request r = reader->handle.deviceControl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
        ASSERT_FALSE(r.done());
        // Both threads spin on this flag, so the event and the cancel start as close together as
        // possible.
        std::atomic<bool> go{false};
        vx::host::Thread event = vx::host::spawn("event", [&] {
            while (!go.load()) std::this_thread::yield();
            // The return value is ignored because either side may win; false means the cancel
            // routine took the request first.
            FakeReader::CardEvent(ext, SCARD_PRESENT);
        });
        vx::host::Thread cancel = vx::host::spawn("cancel", [&] {
            while (!go.load()) std::this_thread::yield();
            r.cancel();
        });
        go.store(true);
        event.join();
        cancel.join();
        // Whichever thread took the request completed it before it was joined, so no waiting time
        // is allowed.
        ASSERT_TRUE(r.wait(0));
        // A cancelled status does not prove that the cancel routine ran, since CardEvent also
        // reports it when it finds the cancel flag set.
        if (r.status() == STATUS_CANCELLED) ++cancelled;
        else if (r.status() == STATUS_SUCCESS) ++succeeded;
        else ADD_FAILURE() << "status " << r.status();
        ASSERT_EQ(ext->OsData->NotificationIrp, nullptr);
    }
    // Only the sum is fixed; the split between the two outcomes depends on scheduling.
    EXPECT_EQ(cancelled + succeeded, 200);
    EXPECT_TRUE(vx::host::violations().empty());
}

TEST_F(Race, TrackingRequestsFromManyThreads) {
    // Several threads ask at once: one is stored, the others are busy or find the state.
    reader->Install(RDF_CARD_TRACKING, [](PSMARTCARD_EXTENSION e) {
        FakeReader::MakeCancellable(e);
        return STATUS_PENDING;
    });
    // With the card absent, the first request is stored instead of completing at once.
    ext->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    std::vector<Request> requests;
    std::mutex mu;
    std::vector<vx::host::Thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.push_back(vx::host::spawn("track", [&] {
            Request r = reader->handle.deviceControl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
            // Protects the vector only; the requests themselves are sent outside this lock and can
            // overlap.
            std::lock_guard<std::mutex> g(mu);
            requests.push_back(r);
        }));
    for (auto& t : threads) t.join();
    int pending = 0, busy = 0;
    for (Request& r : requests) {
        if (!r.done()) ++pending;
        else if (r.status() == STATUS_DEVICE_BUSY) ++busy;
    }
    // Six requests share one notification slot: one occupies it and five are turned away. A
    // request ending with another status would be counted in neither total.
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(busy, 5);
    // True confirms that a request was still stored. After it, the pending one is complete and the
    // five busy ones already were, so no wait is needed.
    EXPECT_TRUE(FakeReader::CardEvent(ext, SCARD_PRESENT));
    for (Request& r : requests) EXPECT_TRUE(r.wait(0));
}

// The reader driver's status listener records card events in CurrentState
// from the bus's threads, without the library's locks, while requests read
// it: the state each request reports is one the listener wrote.
TEST_F(Race, CardStateWrittenByTheListenerWhileRequestsReadIt) {
    reader->Install(RDF_CARD_TRACKING, [](PSMARTCARD_EXTENSION e) {
        FakeReader::MakeCancellable(e);
        return STATUS_PENDING;
    });
    std::atomic<bool> stop{false};
    // A thread outside the run, so that it runs alongside the requests
    // instead of taking turns with them in the host's waits.
    std::thread listener([&] {
        for (int i = 0; !stop.load(); ++i) {
            // Even rounds write absent and odd rounds present, so the state keeps flipping while
            // requests read it.
            const ULONG state = (i & 1) ? SCARD_PRESENT : SCARD_ABSENT;
            __atomic_store_n(&ext->ReaderCapabilities.CurrentState, state, __ATOMIC_SEQ_CST);
            if (i % 16 == 0) std::this_thread::yield();
        }
    });
    for (int i = 0; i < 300; ++i) {
        vx::host::IoResult state = reader->Control(IOCTL_SMARTCARD_GET_STATE, {}, 4);
        ASSERT_EQ(state.status, STATUS_SUCCESS);
        const ULONG seen = smclib::GetUlong(state.output.data());
        EXPECT_TRUE(seen == SCARD_PRESENT || seen == SCARD_ABSENT) << seen;
        vx::host::IoResult presence =
            reader->Control(IOCTL_SMARTCARD_GET_ATTRIBUTE, FakeReader::Ulong(SCARD_ATTR_ICC_PRESENCE), 4);
        EXPECT_EQ(presence.status, STATUS_SUCCESS);
        // The listener may write either state just before this, so the request can finish at once
        // or be stored.
        Request track = reader->handle.deviceControl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
        // A stored request needs an event to finish, because the listener changes the state
        // without completing anything.
        if (!track.done()) FakeReader::CardEvent(ext, SCARD_PRESENT);
        ASSERT_TRUE(track.wait());
    }
    // The thread uses stop and the record by reference, so it has to end before the test body
    // returns and the reader is destroyed.
    stop.store(true);
    listener.join();
}

}  // namespace
