// IRPs: the completion walk, STATUS_MORE_PROCESSING_REQUIRED, pending and
// completion from another thread, and the ownership violations.
#include <gtest/gtest.h>

#include <vector>

#include "tests/kernel/fixture.h"

namespace vx::host::test {
namespace {

// Three stack locations: the test owns the IRP, the test driver handles it
// at locations 3, 2 and 1 (calling itself downwards), location 1 completes it.
struct Walk {
    // Holds the number of each routine that ran, in the order of the calls; devices and irqls grow
    // in step with it.
    std::vector<int> called;
    std::vector<PDEVICE_OBJECT> devices;
    std::vector<KIRQL> irqls;
    // Indexed by stack location, so entry 0 is filler. Entry 3 stops the walk at the top, which
    // leaves the IRP with the test so that it can still read and free it.
    NTSTATUS returns[4] = {STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS, STATUS_MORE_PROCESSING_REQUIRED};
    UCHAR flags[4] = {0, 7, 7, 7};  // bit 0 success, 1 error, 2 cancel
    NTSTATUS finalStatus = STATUS_SUCCESS;
    bool cancelFlag = false;
};
// Lets the plain function routine and the captureless dispatch lambda reach the fixture's walk, as
// neither can carry state of its own.
Walk* w;

NTSTATUS routine(PDEVICE_OBJECT d, PIRP, PVOID ctx) {
    int k = (int)(intptr_t)ctx;
    w->called.push_back(k);
    w->devices.push_back(d);
    w->irqls.push_back(KeGetCurrentIrql());
    return w->returns[k];
}

// IoSetCompletionRoutine writes to the next lower location, so k must be the caller's
// CurrentLocation minus 1 for routine k to sit in location k.
void setRoutine(PIRP irp, int k) {
    IoSetCompletionRoutine(irp, routine, (PVOID)(intptr_t)k, w->flags[k] & 1, (w->flags[k] & 2) != 0,
                           (w->flags[k] & 4) != 0);
}

struct WalkTest : ::testing::Test {
    HostRun run{recorded()};
    TestDriver drv;
    Walk walk;
    void SetUp() override {
        w = &walk;
        TestDriver::onDispatch = [](PDEVICE_OBJECT d, PIRP irp) {
            // With CurrentLocation 3 this registers routine 2 and calls down; at 2 it registers
            // routine 1; at 1 it falls through and completes.
            if (irp->CurrentLocation > 1) {
                setRoutine(irp, irp->CurrentLocation - 1);
                return IoCallDriver(d, irp);
            }
            // Cancel and the status must be in place before IoCompleteRequest, because the walk
            // picks the routines to run from them.
            irp->Cancel = w->cancelFlag;
            irp->IoStatus.Status = w->finalStatus;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            // Taken from w and not from the IRP, which a driver must not touch once it has
            // completed it.
            return w->finalStatus;
        };
    }
    // Runs the whole walk before it returns, since the dispatch completes the IRP inside
    // IoCallDriver. The caller must free the returned IRP.
    PIRP send() {
        PIRP irp = IoAllocateIrp(3, FALSE);
        EXPECT_NE(irp, nullptr);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        setRoutine(irp, 3);
        IoCallDriver(drv.device, irp);
        return irp;
    }
};

struct WalkCase {
    const char* name;
    NTSTATUS status;
    bool cancel;
    // Applies to routine 2 only; routines 1 and 3 keep all flags and so appear in each expected
    // list.
    UCHAR middleFlags;
    std::vector<int> expected;
};

TEST_F(WalkTest, RoutinesRunBottomUpByTheirInvokeFlags) {
    // Example: STATUS_UNSUCCESSFUL with flags 1 fails the success test and has no error or cancel
    // bit to match, so routine 2 is skipped and the walk goes on from 1 to 3.
    const WalkCase cases[] = {
        {"success, all flags", STATUS_SUCCESS, false, 7, {1, 2, 3}},
        {"error skips a success-only routine", STATUS_UNSUCCESSFUL, false, 1, {1, 3}},
        {"success skips an error-only routine", STATUS_SUCCESS, false, 2, {1, 3}},
        {"error reaches an error-only routine", STATUS_IO_TIMEOUT, false, 2, {1, 2, 3}},
        {"cancel reaches a cancel-only routine", STATUS_CANCELLED, true, 4, {1, 2, 3}},
        {"a cancelled error without the cancel flag is skipped", STATUS_CANCELLED, true, 1, {1, 3}},
        {"warning status counts as error", STATUS_BUFFER_OVERFLOW, false, 1, {1, 3}},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigns into the same object, so w stays valid. It also resets the flags and results, so
        // the case's settings must come after it.
        walk = Walk{};
        walk.finalStatus = c.status;
        walk.cancelFlag = c.cancel;
        walk.flags[2] = c.middleFlags;
        PIRP irp = send();
        EXPECT_EQ(walk.called, c.expected);
        // Each routine sees the device of the location above it; the top one none.
        ASSERT_FALSE(walk.devices.empty());
        // Routine 3 was registered by the test, which has no stack location and therefore no
        // device to pass.
        EXPECT_EQ(walk.devices.back(), nullptr);
        // Stops short of the last entry, which holds for two calls as well as for three.
        for (size_t i = 0; i + 1 < walk.devices.size(); ++i) EXPECT_EQ(walk.devices[i], drv.device);
        for (KIRQL k : walk.irqls) EXPECT_EQ(k, DISPATCH_LEVEL);
        EXPECT_EQ(irp->IoStatus.Status, c.status);
        // One past the top of three locations: the walk has left the last one, as in a newly
        // allocated IRP.
        EXPECT_EQ(irp->CurrentLocation, 4);
        IoFreeIrp(irp);
    }
    EXPECT_TRUE(violations().empty());
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(WalkTest, MoreProcessingRequiredStopsTheWalkUntilTheOwnerCompletesAgain) {
    // Routine 2 now ends the walk after location 3 has become current again, so routine 3 must not
    // have run yet.
    walk.returns[2] = STATUS_MORE_PROCESSING_REQUIRED;
    PIRP irp = send();
    EXPECT_EQ(walk.called, (std::vector<int>{1, 2}));
    // The driver at location 3 owns the IRP again and completes it itself.
    EXPECT_EQ(irp->CurrentLocation, 3);
    // Resumes from location 3, so only routine 3 is added and routines 1 and 2 are not repeated.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(walk.called, (std::vector<int>{1, 2, 3}));
    IoFreeIrp(irp);
    EXPECT_TRUE(violations().empty());
}

TEST_F(WalkTest, PendingReturnedPropagatesToTheRoutinesAbove) {
    PIRP held = nullptr;
    // Replaces the fixture's dispatch, so no routine is registered below location 3. The copy to
    // the next location leaves the completion routine out.
    TestDriver::onDispatch = [&](PDEVICE_OBJECT d, PIRP irp) {
        if (irp->CurrentLocation > 1) {
            // Levels without a routine pass the pending state up by themselves.
            IoCopyCurrentIrpStackLocationToNext(irp);
            return IoCallDriver(d, irp);
        }
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    };
    bool pendingSeen = false;
    // A lambda with a capture can't become a completion routine pointer; a static needs no
    // capture, so it carries the address of the local flag.
    static bool* seen;
    seen = &pendingSeen;
    PIRP irp = IoAllocateIrp(3, FALSE);
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP i, PVOID) -> NTSTATUS {
            *seen = i->PendingReturned;
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        nullptr, TRUE, TRUE, TRUE);
    // The pending status from location 1 is returned unchanged through the nested calls.
    EXPECT_EQ(IoCallDriver(drv.device, irp), STATUS_PENDING);
    ASSERT_NE(held, nullptr);
    // Completed from another thread of the run.
    Thread t = spawn("completer", [&] {
        sleepUs(500);
        held->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(held, IO_NO_INCREMENT);
    });
    // The routine runs inside the completer's IoCompleteRequest, so the flag may be read and the
    // IRP freed only after the join.
    t.join();
    EXPECT_TRUE(pendingSeen);
    IoFreeIrp(irp);
    EXPECT_TRUE(violations().empty());
}

// Ownership faults stop the run with a report naming the IRP's history.
TEST(IrpViolations, EachFaultIsReportedWithTheIrpHistory) {
    struct Case {
        const char* kind;
        // Both arguments point to the same IRP: held is the driver's view of it, allocated the
        // test's.
        std::function<void(PIRP held, PIRP allocated)> fault;
    };
    const Case cases[] = {
        {"double completion",
         [](PIRP held, PIRP) {
             held->IoStatus.Status = STATUS_SUCCESS;
             IoCompleteRequest(held, IO_NO_INCREMENT);
             // The first completion ended in a routine that keeps the IRP, so its memory still
             // exists for this second call.
             IoCompleteRequest(held, IO_NO_INCREMENT);
         }},
        {"IRP freed while owned below", [](PIRP, PIRP allocated) { IoFreeIrp(allocated); }},
        {"IRP completed with a cancel routine",
         [](PIRP held, PIRP) {
             // A driver must clear its cancel routine before it completes the IRP; here it is left
             // set on purpose.
             IoSetCancelRoutine(held, [](PDEVICE_OBJECT, PIRP) {});
             held->IoStatus.Status = STATUS_SUCCESS;
             IoCompleteRequest(held, IO_NO_INCREMENT);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        RunOptions o = recorded();
        // The IRP is left as the fault left it, so the check at the end of the run is turned off.
        o.checkAtEnd = false;
        HostRun run(o);
        TestDriver drv;
        PIRP held = nullptr;
        TestDriver::onDispatch = [&](PDEVICE_OBJECT, PIRP irp) {
            IoMarkIrpPending(irp);
            held = irp;
            return STATUS_PENDING;
        };
        PIRP irp = IoAllocateIrp(1, FALSE);
        // IRP_MJ_READ is 3, which the report must show as major 0x03.
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        IoSetCompletionRoutine(
            irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr,
            TRUE, TRUE, TRUE);
        IoCallDriver(drv.device, irp);
        c.fault(held, irp);
        std::vector<Violation> v = violations();
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].kind, c.kind);
        EXPECT_NE(v[0].report.find("sent to \\Device\\Test0 major 0x03"), std::string::npos) << v[0].report;
        EXPECT_NE(v[0].report.find("allocated"), std::string::npos);
    }
}

TEST(IrpViolations, AnIrpLeftAtTheEndIsReported) {
    RunOptions o = recorded();
    o.checkAtEnd = false;
    HostRun run(o);
    PIRP irp = IoAllocateIrp(2, FALSE);
    std::string report = run.checkNow();
    EXPECT_TRUE(hasViolation("IRP leak"));
    EXPECT_NE(report.find("1 IRP(s) outstanding"), std::string::npos) << report;
    EXPECT_NE(report.find("by IoAllocateIrp"), std::string::npos);
    IoFreeIrp(irp);
    // Freeing the IRP does not remove the leak already recorded, so it is cleared before the
    // second check.
    clearViolations();
    EXPECT_EQ(run.checkNow(), "");
}

// A device-control request through a handle: pending, completed from
// another thread, status, information and output read back.
TEST(IoRequests, PendingRequestCompletedFromAnotherThread) {
    HostRun run(recorded());
    TestDriver drv;
    PIRP held = nullptr;
    TestDriver::onDispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
        // Requests other than device control, such as those for opening and closing the handle,
        // complete at once; only the device control is held.
        if (sl->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        }
        EXPECT_EQ(sl->Parameters.DeviceIoControl.IoControlCode, 0x310014u);
        EXPECT_EQ(sl->Parameters.DeviceIoControl.InputBufferLength, 3u);
        EXPECT_EQ(sl->Parameters.DeviceIoControl.OutputBufferLength, 8u);
        IoMarkIrpPending(irp);
        held = irp;
        return STATUS_PENDING;
    };
    Handle h;
    ASSERT_EQ(openDevice("\\Device\\Test0", &h), STATUS_SUCCESS);
    Request r = h.deviceControl(0x310014, {1, 2, 3}, 8);
    EXPECT_EQ(r.dispatchStatus(), STATUS_PENDING);
    EXPECT_FALSE(r.done());
    ASSERT_NE(held, nullptr);
    Thread t = spawn("completer", [&] {
        sleepUs(2000);
        auto* buf = static_cast<uint8_t*>(held->AssociatedIrp.SystemBuffer);
        // Must be read before the output is written, as input and output share this buffer.
        EXPECT_EQ(buf[2], 3);  // the input is in the system buffer
        buf[0] = 0x90;
        buf[1] = 0x00;
        held->IoStatus.Information = 2;
        held->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(held, IO_NO_INCREMENT);
    });
    EXPECT_TRUE(r.wait());
    // An exact match needs simulated time: the clock starts at 0 and only the completer's sleep of
    // 2000 moves it.
    EXPECT_EQ(nowUs(), 2000u);
    EXPECT_EQ(r.status(), STATUS_SUCCESS);
    EXPECT_EQ(r.information(), 2u);
    std::vector<uint8_t> out = r.output();
    // The output keeps the requested size of 8, although Information reports just 2 bytes written.
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[0], 0x90);
    t.join();
    EXPECT_EQ(h.close(), STATUS_SUCCESS);
    EXPECT_TRUE(violations().empty());
}

}  // namespace
}  // namespace vx::host::test
