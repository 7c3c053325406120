// Cancellation racing completion: exactly one of them finishes the request.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/kernel/fixture.h"

namespace vx::host::test {
namespace {

std::atomic<PIRP> g_held{nullptr};

void cancelRoutine(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

TEST(CancelRace, ExactlyOneOfCancelAndCompletionWins) {
    HostRun run(recorded());
    TestDriver drv;
    TestDriver::onDispatch = [](PDEVICE_OBJECT, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        }
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, cancelRoutine);
        g_held.store(irp);
        return STATUS_PENDING;
    };
    Handle h;
    ASSERT_EQ(openDevice("\\Device\\Test0", &h), STATUS_SUCCESS);
    int cancelled = 0, completed = 0;
    for (int i = 0; i < 300; ++i) {
        Request r = h.deviceControl(0x310028, {}, 0);
        PIRP irp = g_held.exchange(nullptr);
        ASSERT_NE(irp, nullptr);
        std::atomic<bool> go{false};
        Thread completer = spawn("completer", [&] {
            while (!go.load()) std::this_thread::yield();
            // The completer owns the IRP only if it takes the cancel routine back.
            if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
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
        ASSERT_TRUE(r.wait(0));
        if (r.status() == STATUS_CANCELLED) ++cancelled;
        else if (r.status() == STATUS_SUCCESS) ++completed;
        else ADD_FAILURE() << "unexpected status " << r.status();
    }
    EXPECT_EQ(cancelled + completed, 300);
    EXPECT_TRUE(violations().empty()) << violations()[0].report;
    EXPECT_EQ(h.close(), STATUS_SUCCESS);
    EXPECT_EQ(outstandingIrps(), 0u);
}

}  // namespace
}  // namespace vx::host::test
