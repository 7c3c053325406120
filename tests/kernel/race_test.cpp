// Cancellation racing completion: exactly one of them finishes the request.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/kernel/fixture.h"

namespace vx::host::test {
namespace {

// The driver's queue of one: the pending IRP under the driver's own lock,
// which both the completer and the cancel routine take.
KSPIN_LOCK g_lock;
PIRP g_pending = nullptr;

// Entered with the cancel spin lock held, so it gives that lock back first, at the IRQL saved in
// the IRP, and only then takes g_lock; the two are never nested here. Completion comes last, with
// neither lock held, because the IRP must not be touched afterwards.
void cancelRoutine(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL old = KfAcquireSpinLock(&g_lock);
    if (g_pending == irp) g_pending = nullptr;
    KfReleaseSpinLock(&g_lock, old);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

TEST(CancelRace, ExactlyOneOfCancelAndCompletionWins) {
    HostRun run(recorded());
    TestDriver drv;
    KeInitializeSpinLock(&g_lock);
    TestDriver::onDispatch = [](PDEVICE_OBJECT, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        }
        IoMarkIrpPending(irp);
        KIRQL old = KfAcquireSpinLock(&g_lock);
        // The cancel routine and g_pending are set under one hold of g_lock, so the completer
        // can't find the IRP before its routine is in place.
        IoSetCancelRoutine(irp, cancelRoutine);
        g_pending = irp;
        KfReleaseSpinLock(&g_lock, old);
        return STATUS_PENDING;
    };
    Handle h;
    ASSERT_EQ(openDevice("\\Device\\Test0", &h), STATUS_SUCCESS);
    int cancelled = 0, completed = 0;
    for (int i = 0; i < 300; ++i) {
        Request r = h.deviceControl(0x310028, {}, 0);
        ASSERT_NE(g_pending, nullptr);
        std::atomic<bool> go{false};
        Thread completer = spawn("completer", [&] {
            while (!go.load()) std::this_thread::yield();
            // The completer owns the IRP only if it takes the cancel routine back.
            KIRQL old = KfAcquireSpinLock(&g_lock);
            PIRP irp = g_pending;
            // IoSetCancelRoutine swaps atomically and returns the previous routine. Non-null means
            // cancellation has not claimed the IRP, so the completer may finish it; null means the
            // cancel routine was already taken to be called, so g_pending is left for that routine
            // to clear.
            if (irp && IoSetCancelRoutine(irp, nullptr) != nullptr) {
                g_pending = nullptr;
            } else {
                irp = nullptr;  // the cancel routine has it
            }
            KfReleaseSpinLock(&g_lock, old);
            if (irp) {
                irp->IoStatus.Status = STATUS_SUCCESS;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
            }
        });
        Thread canceller = spawn("canceller", [&] {
            while (!go.load()) std::this_thread::yield();
            r.cancel();
        });
        go.store(true);
        completer.join();
        canceller.join();
        // Both threads are joined, so whichever won has already completed the request and a zero
        // timeout is enough.
        ASSERT_TRUE(r.wait(0));
        if (r.status() == STATUS_CANCELLED) ++cancelled;
        else if (r.status() == STATUS_SUCCESS) ++completed;
        else ADD_FAILURE() << "unexpected status " << r.status();
    }
    // Only the sum is fixed: 300 and 0 passes as well as an even split.
    EXPECT_EQ(cancelled + completed, 300);
    EXPECT_TRUE(violations().empty()) << violations()[0].report;
    EXPECT_EQ(h.close(), STATUS_SUCCESS);
    EXPECT_EQ(outstandingIrps(), 0u);
}

}  // namespace
}  // namespace vx::host::test
