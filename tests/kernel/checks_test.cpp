// The kernel's checks of the rules a driver keeps: pending marks, power IRPs,
// IRPs used after they were freed, spin lock order and long spins, leaks at
// unload, the IRQL of every routine, objects never initialised, the
// arguments a routine's contract fixes, and hangs on the real clock. Each
// makes the fault and reads the report.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/kernel/fixture.h"

namespace vx::host::test {
namespace {

// Two device objects, "\Device\Upper" attached over "\Device\Lower", each
// with a dispatch routine the test sets.
struct TwoLevels {
    // Dispatch entries are plain function pointers, which cannot carry a lambda's captures, so the
    // routines sit in statics that the two forwarding functions call. Two live TwoLevels objects
    // would share them, and the second would overwrite the routines of the first.
    static inline std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> onUpper, onLower;
    static NTSTATUS upperDispatch(PDEVICE_OBJECT d, PIRP irp) { return onUpper(d, irp); }
    static NTSTATUS lowerDispatch(PDEVICE_OBJECT d, PIRP irp) { return onLower(d, irp); }

    PDRIVER_OBJECT upperDriver = nullptr, lowerDriver = nullptr;
    PDEVICE_OBJECT upper = nullptr, lower = nullptr;

    // Makes a named device ready to receive requests. The name is converted from UTF-8 style
    // literals to the 16-bit units that UNICODE_STRING needs.
    static PDEVICE_OBJECT create(PDRIVER_OBJECT driver, const char* name) {
        std::u16string w = toUtf16(name);
        UNICODE_STRING n;
        // RtlInitUnicodeString stores a pointer to the characters and does not copy them, so w has
        // to stay alive until IoCreateDevice has returned.
        RtlInitUnicodeString(&n, reinterpret_cast<PCWSTR>(w.c_str()));
        PDEVICE_OBJECT d = nullptr;
        EXPECT_EQ(IoCreateDevice(driver, 16, &n, FILE_DEVICE_UNKNOWN, 0, FALSE, &d), STATUS_SUCCESS);
        // IoCreateDevice leaves this flag set. The system clears it for devices made inside
        // DriverEntry, but these are made outside one, so it has to be cleared by hand.
        d->Flags &= ~DO_DEVICE_INITIALIZING;
        return d;
    }

    // Builds the stack from the bottom up, because the attach needs both devices to exist. A test
    // that wants other behaviour replaces onLower or onUpper after construction; otherwise the
    // defaults set here stay in force.
    TwoLevels() {
        upperDriver = createHostDriver("upper");
        lowerDriver = createHostDriver("lower");
        // The whole dispatch table points at one routine, so reads and power requests alike reach
        // the same lambda, which has to look at MajorFunction itself if it treats them
        // differently.
        for (auto& f : upperDriver->MajorFunction) f = upperDispatch;
        for (auto& f : lowerDriver->MajorFunction) f = lowerDispatch;
        lower = create(lowerDriver, "\\Device\\Lower");
        upper = create(upperDriver, "\\Device\\Upper");
        // The attach returns the device that upper now sits on. Nothing else is attached over
        // lower, so that must be lower itself.
        EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, lower), lower);
        // The lower driver ends every request, as a bus driver does.
        onLower = [](PDEVICE_OBJECT, PIRP irp) {
            // The start has to come before the completion, while the lower driver's stack location
            // is still the current one. It counts for the lower driver alone, so the power tests
            // can leave it out in the upper driver and see just that driver blamed.
            if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) PoStartNextPowerIrp(irp);
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        };
        onUpper = [this](PDEVICE_OBJECT, PIRP irp) {
            // The skip makes the lower driver receive the same stack location the upper one was
            // given. That suffices here because this default sets no completion routine.
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(lower, irp);
        };
    }
    // IoDetachDevice takes the device underneath, not the one that was attached. The detach comes
    // first so that neither device is deleted while still part of a stack, and the drivers go
    // after their devices. Clearing the statics drops lambdas that hold references to the test's
    // locals.
    ~TwoLevels() {
        IoDetachDevice(lower);
        IoDeleteDevice(upper);
        IoDeleteDevice(lower);
        deleteHostDriver(upperDriver);
        deleteHostDriver(lowerDriver);
        onUpper = onLower = nullptr;
    }
};

// A tag reads from its lowest byte up: 0x4C is 'L', 0x65 'e', 0x61 'a' and 0x6B 'k'. The leak
// report prints both forms, so the tests can search for 'Leak' and 0x6B61654C together.
constexpr ULONG kLeakTag = 0x6B61654Cu;    // "Leak"
constexpr ULONG kBeforeTag = 0x65726642u;  // "Bfre"
// A tag of three letters leaves the top byte zero.
constexpr ULONG kEventTag = 0x00747645u;   // "Evt"
constexpr ULONG kLockTag = 0x006B634Cu;    // "Lck"

// Gives the first report of the kind, in the order recorded. With no such report the result is
// empty: a search for expected text then fails as it should, but a check that some text is absent
// would pass, so pair such a check with one that a report exists.
std::string reportOf(const std::string& kind) {
    for (const Violation& v : violations())
        if (v.kind == kind) return v.report;
    return "";
}

// Comparing this list with a list of one kind checks two things at once: that the expected report
// was made, and that nothing else was reported beside it.
std::vector<std::string> kinds() {
    std::vector<std::string> k;
    for (const Violation& v : violations()) k.push_back(v.kind);
    return k;
}

// ------------------------------------------------------------------ pending
// A pended IRP is completed here later by the test; a synchronous one inside
// the dispatch routine. Either order of "dispatch returned" and "completion
// left the location" is checked.
struct PendingCase {
    const char* name;
    // Whether the dispatch routine calls IoMarkIrpPending.
    bool mark;
    bool completeInDispatch;
    // What the dispatch routine returns, whatever happened to the IRP. The IRP itself is completed
    // with STATUS_SUCCESS in all the cases, so a disagreement comes from the mark or the return
    // value alone.
    NTSTATUS returned;
    const char* kind;  // nullptr: no report
};

TEST(PendingRules, TheMarkMatchesWhatTheDispatchRoutineReturns) {
    const PendingCase cases[] = {
        {"marked, pending, completed later", true, false, STATUS_PENDING, nullptr},
        {"marked, pending, completed at once", true, true, STATUS_PENDING, nullptr},
        {"not marked, completed at once", false, true, STATUS_SUCCESS, nullptr},
        {"STATUS_PENDING without a mark, completed later", false, false, STATUS_PENDING, "pending not marked"},
        {"STATUS_PENDING without a mark, completed at once", false, true, STATUS_PENDING, "pending not marked"},
        {"marked, completed at once, success returned", true, true, STATUS_SUCCESS,
         "pending marked, another status returned"},
    };
    for (const PendingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new run for each case. The exact comparison of kinds() further down relies on no
        // report being carried over from the case before.
        HostRun run(recorded());
        TestDriver drv;
        PIRP held = nullptr;
        TestDriver::onDispatch = [&](PDEVICE_OBJECT, PIRP irp) {
            if (c.mark) IoMarkIrpPending(irp);
            irp->IoStatus.Status = STATUS_SUCCESS;
            if (c.completeInDispatch)
                IoCompleteRequest(irp, IO_NO_INCREMENT);
            else
                held = irp;
            return c.returned;
        };
        // The IRP has one stack location because the test device stands alone. The sender owns no
        // location itself, so it fills in the next one, which becomes the device's current
        // location when IoCallDriver advances.
        PIRP irp = IoAllocateIrp(1, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        // Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion here and leaves the IRP
        // with the test. Without it the I/O manager would go on finishing the IRP, and the
        // IoFreeIrp below would have no right to it.
        IoSetCompletionRoutine(
            irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr,
            TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(drv.device, irp), c.returned);
        // held is set just in the cases that do not complete inside the dispatch routine. By now
        // IoCallDriver has returned, so this gives the order in which the return comes before the
        // completion.
        if (held) IoCompleteRequest(held, IO_NO_INCREMENT);
        IoFreeIrp(irp);
        if (!c.kind) {
            EXPECT_TRUE(violations().empty()) << violations()[0].report;
            continue;
        }
        ASSERT_EQ(kinds(), std::vector<std::string>{c.kind});
        std::string r = violations()[0].report;
        EXPECT_NE(r.find("\\Device\\Test0"), std::string::npos) << r;
        EXPECT_NE(r.find("in main"), std::string::npos) << r;  // the dispatching thread
        EXPECT_NE(r.find("dispatch routine returned " + std::string(c.returned == STATUS_PENDING
                                                                         ? "STATUS_PENDING"
                                                                         : "STATUS_SUCCESS")),
                  std::string::npos)
            << r;
        // This line comes from the IRP's history; major 0x03 is IRP_MJ_READ, as set in the stack
        // location above.
        EXPECT_NE(r.find("sent to \\Device\\Test0 major 0x03"), std::string::npos) << r;
    }
}

// A driver that passes an IRP down with a completion routine and returns the
// lower driver's STATUS_PENDING must mark its own location from the routine.
TEST(PendingRules, ACompletionRoutineThatForgetsPendingReturnedIsCaught) {
    for (bool propagate : {true, false}) {
        SCOPED_TRACE(propagate ? "routine marks the IRP" : "routine forgets");
        HostRun run(recorded());
        TwoLevels s;
        PIRP held = nullptr;
        // A completion routine is a plain function pointer, so its lambda cannot capture
        // propagate. A static can be used without a capture, which is how the flag gets through.
        static bool marks;
        marks = propagate;
        // The lower driver keeps to the rule in both rounds: it marks its location and returns
        // STATUS_PENDING. What differs between the rounds is what the upper driver's completion
        // routine does.
        TwoLevels::onLower = [&](PDEVICE_OBJECT, PIRP irp) {
            IoMarkIrpPending(irp);
            held = irp;
            return STATUS_PENDING;
        };
        TwoLevels::onUpper = [&](PDEVICE_OBJECT, PIRP irp) {
            // The upper driver needs its own stack location to hold its completion routine, so it
            // copies the parameters down instead of skipping.
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(
                irp,
                [](PDEVICE_OBJECT, PIRP i, PVOID) -> NTSTATUS {
                    // PendingReturned carries the mark of the location below. The I/O manager does
                    // not pass it up by itself once a completion routine is set, so the routine
                    // has to mark the upper driver's own location.
                    if (marks && i->PendingReturned) IoMarkIrpPending(i);
                    return STATUS_SUCCESS;
                },
                nullptr, TRUE, TRUE, TRUE);
            return IoCallDriver(s.lower, irp);
        };
        // The delay lets the request get down to the lower driver before held is read. A
        // completion made any earlier would find a null pointer.
        Thread completer = spawn("completer", [&] {
            sleepUs(100);
            held->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(held, IO_NO_INCREMENT);
        });
        // The dispatch routine returns STATUS_PENDING, yet sendIrp gives STATUS_SUCCESS: it waits
        // for the completion and hands back the final status.
        EXPECT_EQ(sendIrp(s.upper, IRP_MJ_READ, 0), STATUS_SUCCESS);
        completer.join();
        if (propagate) {
            EXPECT_TRUE(violations().empty()) << violations()[0].report;
        } else {
            // Stack locations count down from the top. With two devices the upper driver has
            // location 2 and the lower one location 1, so the completion by the lower driver shows
            // as location 1, while the fault is charged to the upper device that returned
            // STATUS_PENDING.
            ASSERT_EQ(kinds(), std::vector<std::string>{"pending not marked"});
            std::string r = violations()[0].report;
            EXPECT_NE(r.find("dispatch routine of \\Device\\Upper returned STATUS_PENDING"), std::string::npos) << r;
            EXPECT_NE(r.find("completed with STATUS_SUCCESS at location 1 [completer]"), std::string::npos) << r;
        }
    }
}

// ------------------------------------------------------------------ power
NTSTATUS upperPower(TwoLevels& s, PIRP irp, int how) {
    switch (how) {
    case 0:  // as it should: start, skip, PoCallDriver
        // PoStartNextPowerIrp works on the current stack location, so it goes before the skip.
        // After the skip the current location would no longer be this driver's.
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(s.lower, irp);
    case 1:  // passed on without starting the next one
        // The lower driver's default routine still starts the next power IRP. The report must
        // therefore name the upper driver, since a start made further down does not stand in for
        // its own.
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(s.lower, irp);
    case 2:  // passed on with IoCallDriver
        // The start is made properly here, so the wrong call is the one thing left to report.
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(s.lower, irp);
    case 3:  // completed without starting the next one
        // The request ends in the upper driver and the lower one does not see it. The report then
        // comes from the completion, not from passing the IRP on, and its text differs from that
        // of case 1.
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    case 4: {  // started after the completion (the IRP is gone by then)
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        PoStartNextPowerIrp(irp);
        return STATUS_SUCCESS;
    }
    case 5:  // the next one started from a completion routine, as a power-up does
        // The completion routine belongs to this driver's location, so the parameters are copied
        // to the next one and the driver keeps its own. A skip would hand that same location to
        // the lower driver.
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP i, PVOID) -> NTSTATUS {
                // When the routine runs, the completion has come back up to this driver's
                // location, so the start still counts for this driver. It would be too late once
                // the routine has returned and the IRP has moved on.
                PoStartNextPowerIrp(i);
                if (i->PendingReturned) IoMarkIrpPending(i);
                return STATUS_SUCCESS;
            },
            nullptr, TRUE, TRUE, TRUE);
        return PoCallDriver(s.lower, irp);
    case 6:  // a completion routine that forgets it
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(
            irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_SUCCESS; }, nullptr, TRUE, TRUE, TRUE);
        return PoCallDriver(s.lower, irp);
    }
    // Reached with a value of how outside 0 to 6. The test expects STATUS_SUCCESS from the power
    // request, so a wrong number in the table shows up as a failure.
    return STATUS_UNSUCCESSFUL;
}

// Sends a system sleep request through the two devices once for each shape of upperPower, then
// looks for the one kind of report that shape should give.
TEST(PowerRules, EachDriverStartsTheNextPowerIrpAndPassesItWithPoCallDriver) {
    struct Case {
        const char* name;
        int how;
        // Goes into RunOptions::powerIrpsSerialized. The last two rows repeat shapes 1 and 2 with
        // it off, where the same calls are no fault and must give no report.
        bool serialized;
        // The expected kind of report, or nullptr when the run must stay without one.
        const char* kind;
        // Text that the report must contain, or nullptr when the kind alone is checked.
        const char* says;
    } cases[] = {
        {"start, skip, PoCallDriver", 0, true, nullptr, nullptr},
        {"from the completion routine", 5, true, nullptr, nullptr},
        {"passed on unstarted", 1, true, "PoStartNextPowerIrp missing",
         "\\Device\\Upper passes a power IRP on to \\Device\\Lower in main without calling PoStartNextPowerIrp"},
        {"passed on with IoCallDriver", 2, true, "power IRP without PoCallDriver", "with IoCallDriver in main"},
        {"completed unstarted", 3, true, "PoStartNextPowerIrp missing",
         "\\Device\\Upper let a power IRP go from its stack location 2 (completed in main)"},
        {"completion routine forgets", 6, true, "PoStartNextPowerIrp missing", "stack location 2"},
        {"started after completion", 4, true, "PoStartNextPowerIrp missing", nullptr},
        {"unstarted where the system does not need it", 1, false, nullptr, nullptr},
        {"IoCallDriver where the system does not need it", 2, false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions o = recorded();
        o.powerIrpsSerialized = c.serialized;
        HostRun run(o);
        TwoLevels s;
        TwoLevels::onUpper = [&](PDEVICE_OBJECT, PIRP irp) { return upperPower(s, irp, c.how); };
        // The status is STATUS_SUCCESS for the faulty shapes too: the checks report a fault
        // without changing the outcome of the request.
        EXPECT_EQ(setSystemPower(s.upper, PowerSystemSleeping3), STATUS_SUCCESS);
        if (!c.kind) {
            EXPECT_TRUE(violations().empty()) << violations()[0].report;
            continue;
        }
        // The report is looked up by kind and not through the whole list, because starting after
        // the completion gives two reports: one for the missing start and one for the late call.
        std::string r = reportOf(c.kind);
        ASSERT_NE(r, "") << "no " << c.kind;
        if (c.says) {
            EXPECT_NE(r.find(c.says), std::string::npos) << r;
        }
        // Major 0x16 is IRP_MJ_POWER and minor 0x02 is IRP_MN_SET_POWER, which shows that the
        // report carries the history of the right IRP.
        EXPECT_NE(r.find("sent to \\Device\\Upper major 0x16 minor 0x02"), std::string::npos) << r;
        if (c.how == 4) {
            // The start after completion is its own report, with the freed IRP's history.
            std::string late = reportOf("PoStartNextPowerIrp after completion");
            EXPECT_NE(late.find("PoStartNextPowerIrp in main on IRP"), std::string::npos) << late;
            EXPECT_NE(late.find("after it was completed and freed"), std::string::npos) << late;
            EXPECT_NE(late.find(" freed [main]"), std::string::npos) << late;
        }
    }
}

// The power manager sends the device request it was asked for from a thread
// of its own, and reports its end to the caller's routine.
TEST(PowerRules, PoRequestPowerIrpSendsTheRequestFromAnotherThread) {
    HostRun run(recorded());
    TwoLevels s;
    std::thread::id dispatchThread;
    // Starts at a level the test does not expect, so the check for PASSIVE_LEVEL below also proves
    // that the dispatch routine ran and wrote it.
    KIRQL dispatchIrql = DISPATCH_LEVEL;
    TwoLevels::onUpper = [&](PDEVICE_OBJECT, PIRP irp) {
        dispatchThread = std::this_thread::get_id();
        dispatchIrql = KeGetCurrentIrql();
        return upperPower(s, irp, 0);
    };
    // What the power completion callback hands back to the waiting test. It lives on the test's
    // stack, so the test must not leave before the callback has signalled the event.
    struct Done {
        KEVENT event;
        DEVICE_POWER_STATE state = PowerDeviceUnspecified;
        // STATUS_PENDING and PowerDeviceUnspecified are values the checks below refuse, so a
        // callback that wrote nothing cannot pass.
        NTSTATUS status = STATUS_PENDING;
    } done;
    KeInitializeEvent(&done.event, NotificationEvent, FALSE);
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    // STATUS_PENDING is the normal result: the request has been taken on and its outcome comes
    // through the callback. The last argument is null because the test does not want the IRP's
    // address.
    NTSTATUS st = PoRequestPowerIrp(
        s.upper, IRP_MN_SET_POWER, d3,
        [](PDEVICE_OBJECT, UCHAR, POWER_STATE state, PVOID context, PIO_STATUS_BLOCK io) {
            auto* d = static_cast<Done*>(context);
            d->state = state.DeviceState;
            d->status = io->Status;
            // The event is set last. It releases the test, which then reads state and status, and
            // after that done goes out of scope.
            KeSetEvent(&d->event, IO_NO_INCREMENT, FALSE);
        },
        &done, nullptr);
    EXPECT_EQ(st, STATUS_PENDING);
    EXPECT_EQ(KeWaitForSingleObject(&done.event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_NE(dispatchThread, std::this_thread::get_id());
    EXPECT_EQ(dispatchIrql, PASSIVE_LEVEL);
    EXPECT_EQ(done.state, PowerDeviceD3);
    EXPECT_EQ(done.status, STATUS_SUCCESS);
    EXPECT_TRUE(violations().empty());
}

// ------------------------------------------------------------------ use after free
TEST(FreedIrps, EveryRoutineThatTakesAnIrpRefusesAFreedOne) {
    struct Case {
        // Used as the trace name and also as the start of the text looked for in the report, so it
        // must match the routine's name exactly.
        const char* routine;
        std::function<void(PIRP)> touch;
    } cases[] = {
        {"IoCompleteRequest", [](PIRP i) { IoCompleteRequest(i, IO_NO_INCREMENT); }},
        {"IoSetCancelRoutine", [](PIRP i) { IoSetCancelRoutine(i, nullptr); }},
        {"IoCancelIrp", [](PIRP i) { IoCancelIrp(i); }},
        {"IoFreeIrp", [](PIRP i) { IoFreeIrp(i); }},
        {"IoReuseIrp", [](PIRP i) { IoReuseIrp(i, STATUS_SUCCESS); }},
        {"IoCallDriver", [](PIRP i) { IoCallDriver(findDevice("\\Device\\Test0"), i); }},
        {"PoCallDriver", [](PIRP i) { PoCallDriver(findDevice("\\Device\\Test0"), i); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.routine);
        HostRun run(recorded());
        TestDriver drv;
        PIRP seen = nullptr;
        // Keeps the address before completing. After IoCompleteRequest the dispatch routine must
        // not touch the IRP again, and seen is good for nothing but the call under test.
        TestDriver::onDispatch = [&](PDEVICE_OBJECT, PIRP irp) {
            seen = irp;
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        };
        EXPECT_EQ(sendIrp(drv.device, IRP_MJ_READ, 0), STATUS_SUCCESS);
        ASSERT_NE(seen, nullptr);
        c.touch(seen);  // the I/O manager freed it when the completion reached the top
        // Exactly one report is expected. For IoCallDriver and PoCallDriver this matters most: a
        // freed IRP that still reached the dispatch routine would be completed a second time
        // there.
        ASSERT_EQ(kinds(), std::vector<std::string>{"IRP used after free"});
        std::string r = violations()[0].report;
        EXPECT_NE(r.find(std::string(c.routine) + " in main on IRP"), std::string::npos) << r;
        EXPECT_NE(r.find("completion reached the top with STATUS_SUCCESS"), std::string::npos) << r;
        EXPECT_NE(r.find(" freed [main]"), std::string::npos) << r;
    }
}

// Memory that never was an IRP of the run is refused by every routine, even
// when the bytes just before it look like those before a live IRP (copied from
// one): the IRP must be the one its record names.
TEST(FreedIrps, MemoryThatNeverWasAnIrpIsRefused) {
    // Lays out 16 bytes, an IRP and its two stack locations one after the other, so that there is
    // memory of the test's own in front of the IRP to fill.
    struct Fake {
        uint64_t before[2];
        IRP irp;
        IO_STACK_LOCATION locations[2];
    };
    struct Touch {
        const char* routine;
        std::function<void(PIRP)> touch;
    } touches[] = {
        {"IoCompleteRequest", [](PIRP i) { IoCompleteRequest(i, IO_NO_INCREMENT); }},
        {"IoFreeIrp", [](PIRP i) { IoFreeIrp(i); }},
        {"IoCancelIrp", [](PIRP i) { IoCancelIrp(i); }},
        {"IoCallDriver", [](PIRP i) { IoCallDriver(findDevice("\\Device\\Test0"), i); }},
    };
    // The first round leaves the bytes before the IRP zero, the second copies them from a live
    // one. The result must be the same, so those bytes cannot be what decides.
    for (bool copiedHeader : {false, true}) {
        for (const Touch& t : touches) {
            SCOPED_TRACE(std::string(t.routine) + (copiedHeader ? ", bytes before copied from a live IRP" : ""));
            HostRun run(recorded());
            TestDriver drv;
            PIRP live = IoAllocateIrp(2, FALSE);
            ASSERT_NE(live, nullptr);
            auto fake = std::make_unique<Fake>();
            std::memset(fake.get(), 0, sizeof(Fake));
            // The fields are made consistent with one another, so that the refusal does not come
            // from a broken IRP. CurrentLocation counts from one while the array counts from zero,
            // so location 2 is locations[1].
            fake->irp.Type = 6;
            fake->irp.StackCount = 2;
            fake->irp.CurrentLocation = 2;
            fake->irp.Tail.Overlay.CurrentStackLocation = &fake->locations[1];
            // The length is that of before, two values of 8 bytes, and the source is the 16 bytes
            // that end where the live IRP starts. A change to one of these sizes needs the others
            // changed with it.
            if (copiedHeader) std::memcpy(fake->before, reinterpret_cast<const char*>(live) - 16, 16);
            t.touch(&fake->irp);
            ASSERT_EQ(kinds(), std::vector<std::string>{"IRP misuse"});
            EXPECT_NE(violations()[0].report.find("which is not a live IRP"), std::string::npos) << violations()[0].report;
            clearViolations();
            // Freeing the live IRP must give no report: refusing the imitation has to leave the
            // record of the IRP it was copied from as it was.
            IoFreeIrp(live);
            EXPECT_TRUE(violations().empty());
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer a freed IRP is poisoned: a plain read of it is caught.
TEST(FreedIrpsDeathTest, AReadOfAFreedIrpIsCaughtBySanitizer) {
    // The threadsafe style starts the test program anew for the child process instead of relying
    // on a bare fork, which matters in a program that runs several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The run is built inside the statement, so it exists in the child process that is meant to
    // die. The volatile variable keeps the compiler from dropping a read whose value is not used.
    EXPECT_DEATH(
        {
            HostRun run(recorded());
            TestDriver drv;
            PIRP seen = nullptr;
            TestDriver::onDispatch = [&](PDEVICE_OBJECT, PIRP irp) {
                seen = irp;
                irp->IoStatus.Status = STATUS_SUCCESS;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                return STATUS_SUCCESS;
            };
            sendIrp(drv.device, IRP_MJ_READ, 0);
            volatile NTSTATUS s = seen->IoStatus.Status;
            (void)s;
        },
        "use-after-poison");
}
#endif

// ------------------------------------------------------------------ spin locks
TEST(SpinLockOrder, TwoLocksTakenInBothOrdersAreReportedWithoutADeadlock) {
    HostRun run(recorded());
    KSPIN_LOCK a, b, c;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KeInitializeSpinLock(&c);
    // Releases in reverse order, each lock with the level its own acquire returned. From
    // PASSIVE_LEVEL o1 is 0 and o2 is 2, so the first release stays at DISPATCH_LEVEL and the
    // second goes back to 0. Swapping them would lower the level with a lock still held.
    auto nested = [](PKSPIN_LOCK first, PKSPIN_LOCK second) {
        KIRQL o1 = KfAcquireSpinLock(first);
        KIRQL o2 = KfAcquireSpinLock(second);
        KfReleaseSpinLock(second, o2);
        KfReleaseSpinLock(first, o1);
    };
    nested(&a, &b);
    nested(&a, &b);
    nested(&a, &c);  // consistent orders: nothing to report
    EXPECT_TRUE(violations().empty());
    // The main thread has let go of both locks by now and joins at once, so the other thread gets
    // them without contention.
    Thread t = spawn("other order", [&] { nested(&b, &a); });
    t.join();
    ASSERT_EQ(kinds(), std::vector<std::string>{"spin lock order"});
    std::string r = violations()[0].report;
    char held[32];
    // The other thread holds b when it asks for a, so b's address is the one the report must give
    // as held. It is printed as upper-case hexadecimal without leading zeros to match the report.
    std::snprintf(held, sizeof held, "0x%llX", (unsigned long long)(uintptr_t)&b);
    EXPECT_NE(r.find("is taken while spin lock " + std::string(held) + " is held, in other order"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("was taken in main"), std::string::npos) << r;
    // The same wrong order from another thread adds no report, so the count stays at one.
    nested(&b, &a);  // reported once
    EXPECT_EQ(violations().size(), 1u);
}

TEST(SpinLockOrder, ALockInitialisedAgainStartsWithNoOrder) {
    HostRun run(recorded());
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KIRQL o1 = KfAcquireSpinLock(&a), o2 = KfAcquireSpinLock(&b);
    KfReleaseSpinLock(&b, o2);
    KfReleaseSpinLock(&a, o1);
    // The first pass recorded a before b. Initialising a again has to drop what was learnt about
    // that address, or the order b before a that follows would be reported.
    KeInitializeSpinLock(&a);  // a new lock in the same place
    o1 = KfAcquireSpinLock(&b);
    o2 = KfAcquireSpinLock(&a);
    KfReleaseSpinLock(&a, o2);
    KfReleaseSpinLock(&b, o1);
    EXPECT_TRUE(violations().empty());
}

TEST(SpinLockOrder, ASpinLongerThanTheLimitIsAHang) {
    RunOptions o = recorded();
    // Short, so that the test is quick; the report quotes the same number, so the text checked
    // below changes with it.
    o.spinLimitMs = 20;
    HostRun run(o);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    std::atomic<bool> held{false};
    // The holder is a thread outside the run: it lets go once the spinner's
    // hang is reported.
    std::thread holder([&] {
        // The holder sets held after it has the lock, and the main thread waits for that, so the
        // main thread is certain to be the one that spins.
        KIRQL old = KfAcquireSpinLock(&lock);
        held = true;
        // The limit of 5000 rounds of one millisecond, some five seconds, releases the lock even
        // if no report comes. The test then fails on the missing report instead of spinning for
        // good.
        for (int i = 0; i < 5000 && !hasViolation("hang"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        KfReleaseSpinLock(&lock, old);
    });
    while (!held) std::this_thread::yield();
    // This spins past the limit, gets reported, and still obtains the lock once the holder lets
    // go, so the report does not break off the acquire.
    KIRQL old = KfAcquireSpinLock(&lock);
    KfReleaseSpinLock(&lock, old);
    holder.join();
    ASSERT_EQ(kinds(), std::vector<std::string>{"hang"});
    std::string r = violations()[0].report;
    EXPECT_NE(r.find("main has spun on spin lock"), std::string::npos) << r;
    EXPECT_NE(r.find("for more than 20 ms"), std::string::npos) << r;
    // The holder is a std::thread that the run did not start, so the report has no name of the
    // run's to give it.
    EXPECT_NE(r.find("held by foreign thread"), std::string::npos) << r;
}

// ------------------------------------------------------------------ unload
NTSTATUS LeakyEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
}

TEST(UnloadLeaks, PoolIrpsAndWaitsOfTheDriverAreReportedAtUnload) {
    HostRun run(recorded());
    // Made before the load with a tag of its own, so the report can be checked for leaving it out.
    void* before = ExAllocatePoolWithTag(NonPagedPool, 8, kBeforeTag);  // not the driver's
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(loadDriver("leaky", LeakyEntry, &driver), STATUS_SUCCESS);
    void* block = ExAllocatePoolWithTag(NonPagedPool, 24, kLeakTag);
    PIRP irp = IoAllocateIrp(1, FALSE);
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    // The wait has no time limit and the event is not set until the driver has been unloaded, so
    // this thread is certain to be still waiting at that point.
    Thread waiter = spawn("waiter", [&] { KeWaitForSingleObject(&never, Suspended, KernelMode, FALSE, nullptr); });
    // Lets the waiter get as far as its wait. An unload before that could find no wait to report.
    waitIdle();
    unloadDriver(driver);
    ASSERT_EQ(kinds(), std::vector<std::string>{"leak at driver unload"});
    std::string r = violations()[0].report;
    EXPECT_NE(r.find("driver \\Driver\\leaky unloaded"), std::string::npos) << r;
    EXPECT_NE(r.find("tag 'Leak' (0x6B61654C): 1 block(s), 24 bytes"), std::string::npos) << r;
    EXPECT_EQ(r.find("'Bfre'"), std::string::npos) << r;
    EXPECT_NE(r.find("1 IRP(s) outstanding"), std::string::npos) << r;
    EXPECT_NE(r.find("by IoAllocateIrp"), std::string::npos) << r;
    // The wait shows its arguments.
    EXPECT_NE(r.find("waiter waits on event"), std::string::npos) << r;
    EXPECT_NE(r.find("Suspended, KernelMode, not alertable"), std::string::npos) << r;
    // The event is on this stack, so the waiter has to be released and joined before the test
    // ends. The IRP and the blocks are freed after the report has been read.
    KeSetEvent(&never, IO_NO_INCREMENT, FALSE);
    waiter.join();
    IoFreeIrp(irp);
    ExFreePoolWithTag(block, kLeakTag);
    ExFreePoolWithTag(before, kBeforeTag);
}

// A thread that allocated before the load and allocates again once it has
// seen the load: what it allocates after is the driver's, what it allocated
// before is not. (On the real clock a thread takes its allocation numbers in
// runs; one taken before the load must not number what comes after it.)
TEST(UnloadLeaks, AnotherThreadsAllocationsAfterTheLoadAreTheDrivers) {
    for (ClockMode clock : {ClockMode::Virtual, ClockMode::Real}) {
        SCOPED_TRACE(clock == ClockMode::Real ? "real clock" : "virtual clock");
        HostRun run(recorded(clock));
        // Two events fix the order between the threads: the other thread allocates, the driver is
        // loaded, and the other thread allocates again. Without them the second allocations could
        // fall before the load and be left out of the report.
        KEVENT allocated, loaded;
        KeInitializeEvent(&allocated, NotificationEvent, FALSE);
        KeInitializeEvent(&loaded, NotificationEvent, FALSE);
        void* before = nullptr;
        void* after = nullptr;
        PIRP irpBefore = nullptr;
        PIRP irpAfter = nullptr;
        Thread other = spawn("other", [&] {
            before = ExAllocatePoolWithTag(NonPagedPool, 8, kBeforeTag);
            irpBefore = IoAllocateIrp(1, FALSE);
            KeSetEvent(&allocated, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(&loaded, Executive, KernelMode, FALSE, nullptr);
            after = ExAllocatePoolWithTag(NonPagedPool, 24, kLeakTag);
            irpAfter = IoAllocateIrp(2, FALSE);
        });
        KeWaitForSingleObject(&allocated, Executive, KernelMode, FALSE, nullptr);
        PDRIVER_OBJECT driver = nullptr;
        ASSERT_EQ(loadDriver("leaky", LeakyEntry, &driver), STATUS_SUCCESS);
        KeSetEvent(&loaded, IO_NO_INCREMENT, FALSE);
        // The join makes sure the second allocations have been made before the unload counts them.
        other.join();
        unloadDriver(driver);
        ASSERT_EQ(kinds(), std::vector<std::string>{"leak at driver unload"});
        const std::string r = violations()[0].report;
        // Of the two blocks and two IRPs still open, the report must count the 24-byte block and
        // one IRP. The 8-byte block and irpBefore were there before the load.
        EXPECT_NE(r.find("tag 'Leak' (0x6B61654C): 1 block(s), 24 bytes"), std::string::npos) << r;
        EXPECT_EQ(r.find("'Bfre'"), std::string::npos) << r;
        EXPECT_NE(r.find("1 IRP(s) outstanding"), std::string::npos) << r;
        clearViolations();
        IoFreeIrp(irpBefore);
        IoFreeIrp(irpAfter);
        ExFreePoolWithTag(after, kLeakTag);
        ExFreePoolWithTag(before, kBeforeTag);
    }
}

// ------------------------------------------------------------------ IRQL
TEST(IrqlRules, PassiveLevelRoutinesRefuseDispatchLevel) {
    // The calls pass mostly null arguments, because the IRQL is what is being tested. A routine
    // must check its level before it uses what it was given.
    struct Case {
        const char* routine;
        std::function<void()> call;
    } cases[] = {
        {"IoAttachDeviceToDeviceStack", [] { IoAttachDeviceToDeviceStack(nullptr, nullptr); }},
        {"IoDetachDevice", [] { IoDetachDevice(nullptr); }},
        {"IoCreateSymbolicLink", [] { IoCreateSymbolicLink(nullptr, nullptr); }},
        {"IoDeleteSymbolicLink", [] { IoDeleteSymbolicLink(nullptr); }},
        {"IoRegisterDeviceInterface", [] { IoRegisterDeviceInterface(nullptr, nullptr, nullptr, nullptr); }},
        {"IoSetDeviceInterfaceState", [] { IoSetDeviceInterfaceState(nullptr, TRUE); }},
        {"ZwCreateKey", [] { ZwCreateKey(nullptr, KEY_READ, nullptr, 0, nullptr, 0, nullptr); }},
        {"ZwOpenKey", [] { ZwOpenKey(nullptr, KEY_READ, nullptr); }},
        {"ZwQueryValueKey",
         [] {
             ULONG n;
             ZwQueryValueKey(nullptr, nullptr, KeyValuePartialInformation, nullptr, 0, &n);
         }},
        {"ZwClose", [] { ZwClose(nullptr); }},
        {"IoCreateDevice", [] { IoCreateDevice(nullptr, 0, nullptr, 0, 0, FALSE, nullptr); }},
        {"IoDeleteDevice", [] { IoDeleteDevice(nullptr); }},
        {"RtlFreeUnicodeString", [] { RtlFreeUnicodeString(nullptr); }},
        {"IoBuildDeviceIoControlRequest",
         [] { IoBuildDeviceIoControlRequest(0, nullptr, nullptr, 0, nullptr, 0, FALSE, nullptr, nullptr); }},
        {"KeDelayExecutionThread",
         [] {
             LARGE_INTEGER t;
             // A negative time is relative and counts units of 100 nanoseconds, so -10 is a delay
             // of one microsecond.
             t.QuadPart = -10;
             KeDelayExecutionThread(KernelMode, FALSE, &t);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.routine);
        HostRun run(recorded());
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        c.call();
        // The level goes back down before the reports are read, so the rest of the test runs at
        // the normal level.
        KeLowerIrql(old);
        // A wait at a raised level has a kind of its own, so either kind is accepted as long as
        // the report names both the routine and the thread.
        bool named = false;
        for (const Violation& v : violations())
            if ((v.kind == "IRQL misuse" || v.kind == "wait at DISPATCH_LEVEL") &&
                v.report.find(c.routine) != std::string::npos && v.report.find("in main") != std::string::npos)
                named = true;
        EXPECT_TRUE(named) << (violations().empty() ? "no report" : violations()[0].report);
        // The same call at PASSIVE_LEVEL is no IRQL fault.
        clearViolations();
        // The null arguments may still draw reports of another kind here, which is why just IRQL
        // misuse is ruled out and not reports as such.
        c.call();
        for (const Violation& v : violations()) EXPECT_NE(v.kind, "IRQL misuse") << v.report;
        clearViolations();
    }
}

TEST(IrqlRules, DispatchLevelRoutinesRefuseMore) {
    HostRun run(recorded());
    KIRQL old;
    // One above DISPATCH_LEVEL, which is 2, gives the IRQL 3 that the report must show next to the
    // highest level allowed. The allocation is refused with a null pointer.
    KeRaiseIrql(DISPATCH_LEVEL + 1, &old);
    EXPECT_EQ(IoAllocateIrp(1, FALSE), nullptr);
    KeLowerIrql(old);
    std::string r = reportOf("IRQL misuse");
    EXPECT_NE(r.find("IoAllocateIrp called at IRQL 3 in main; the highest IRQL it allows is 2"), std::string::npos)
        << r;
    clearViolations();
    // Asked after the level has been lowered again: a known routine gives true, a made-up name
    // gives false.
    EXPECT_TRUE(irqlAllowedFor("IoAllocateIrp"));
    EXPECT_FALSE(irqlAllowedFor("NoSuchRoutine"));
}

// ------------------------------------------------------------------ objects and arguments
TEST(Objects, EventsAndLocksNeverInitialisedAreReported) {
    HostRun run(recorded());
    // Pool is not zero-filled; a device extension is (as on the platform),
    // so neither passes by luck.
    auto* ev = static_cast<PKEVENT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), kEventTag));
    auto* lock = static_cast<PKSPIN_LOCK>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KSPIN_LOCK), kLockTag));
    TestDriver drv;
    auto* zeroed = static_cast<PKEVENT>(drv.device->DeviceExtension);
    KeSetEvent(ev, IO_NO_INCREMENT, FALSE);
    // A zero timeout makes the wait a poll. The zeroed event is not signalled, and a wait without
    // a limit on it would not return.
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    KeWaitForSingleObject(zeroed, Executive, KernelMode, FALSE, &zero);
    KIRQL old = KfAcquireSpinLock(lock);
    KfReleaseSpinLock(lock, old);
    std::vector<Violation> v = violations();
    // Four calls give three reports: the set, the wait and the acquire. The release of the lock
    // adds none.
    ASSERT_EQ(v.size(), 3u);
    for (const Violation& x : v) EXPECT_EQ(x.kind, "uninitialised object");
    EXPECT_NE(v[0].report.find("KeSetEvent on event"), std::string::npos) << v[0].report;
    EXPECT_NE(v[0].report.find("never initialised (KeInitializeEvent), in main"), std::string::npos);
    EXPECT_NE(v[1].report.find("KeWaitForSingleObject on event"), std::string::npos) << v[1].report;
    EXPECT_NE(v[2].report.find("KfAcquireSpinLock on spin lock"), std::string::npos) << v[2].report;
    EXPECT_NE(v[2].report.find("(KeInitializeSpinLock)"), std::string::npos);
    clearViolations();
    // Initialised, they work; freed and allocated again, the memory is fresh.
    KeInitializeEvent(ev, SynchronizationEvent, FALSE);
    KeSetEvent(ev, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(ev, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_TRUE(violations().empty());
    // The event is freed while it counts as initialised. The next block may lie at the same
    // address, so the free has to drop that record for the read below to be reported.
    ExFreePoolWithTag(ev, kEventTag);
    ExFreePoolWithTag(lock, kLockTag);
    ev = static_cast<PKEVENT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), kEventTag));
    KeReadStateEvent(ev);
    EXPECT_TRUE(hasViolation("uninitialised object"));
    ExFreePoolWithTag(ev, kEventTag);
}

TEST(Objects, AUserModeWaitOnAStackObjectIsRefused) {
    HostRun run(recorded());
    KEVENT onStack;
    // Created signalled, so the wait in KernelMode returns at once although it has no time limit.
    KeInitializeEvent(&onStack, NotificationEvent, TRUE);
    EXPECT_EQ(KeWaitForSingleObject(&onStack, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(violations().empty());
    // During a UserMode wait the thread's kernel stack may be paged out, and an object on it with
    // it. The event is a notification event and stays signalled after the first wait, so this call
    // has nothing to block on.
    KeWaitForSingleObject(&onStack, UserRequest, UserMode, TRUE, nullptr);
    std::string r = reportOf("bad wait");
    EXPECT_NE(r.find("KeWaitForSingleObject in UserMode on"), std::string::npos) << r;
    EXPECT_NE(r.find("(UserRequest, UserMode, alertable)"), std::string::npos) << r;
}

TEST(Objects, AnIrpTheDriverAllocatesComesBackInEveryCase) {
    // The bits stand for the three flags of IoSetCompletionRoutine: 1 for success, 2 for error, 4
    // for cancel. So 7 asks for all three, 3 leaves out cancel, and 0 sets no routine at all.
    for (UCHAR cases : {7, 3, 0}) {
        SCOPED_TRACE(cases);
        HostRun run(recorded());
        TestDriver drv;
        PIRP irp = IoAllocateIrp(1, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        if (cases)
            IoSetCompletionRoutine(
                irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr,
                (cases & 1) != 0, (cases & 2) != 0, (cases & 4) != 0);
        IoCallDriver(drv.device, irp);
        if (cases == 7) {
            EXPECT_TRUE(violations().empty());
        } else {
            std::string r = reportOf("completion routine not called in every case");
            // The semicolon is part of the text on purpose: for the value 3 the list must end
            // after error, which shows that cancel is not in it.
            EXPECT_NE(r.find(cases ? "a completion routine called on success, error;" : "no completion routine;"),
                      std::string::npos)
                << r;
            if (cases) {
                // The history keeps the cases the sender asked for.
                std::string h = irpHistory(irp);
                EXPECT_NE(h.find("sender's completion routine on success, error"), std::string::npos) << h;
            }
        }
        IoFreeIrp(irp);
    }
}

// A device deleted after a thread sent it requests: the next request is
// refused, whichever thread sent the ones before (each thread keeps the
// devices it has found live until the table of live devices changes).
TEST(Objects, ARequestToADeviceDeletedSinceTheLastOneIsRefused) {
    for (ClockMode clock : {ClockMode::Virtual, ClockMode::Real})
        for (bool sameThread : {true, false}) {
            SCOPED_TRACE(std::string(clock == ClockMode::Real ? "real clock, " : "virtual clock, ") +
                         (sameThread ? "the deleting thread" : "another thread"));
            HostRun run(recorded(clock));
            TestDriver drv;
            // Sends one read with an IRP of its own. The completion routine keeps the IRP for the
            // sender, so it can be freed here whether the driver completed it or the request was
            // refused.
            auto send = [&] {
                PIRP irp = IoAllocateIrp(1, FALSE);
                IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
                IoSetCompletionRoutine(
                    irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; },
                    nullptr, TRUE, TRUE, TRUE);
                const NTSTATUS status = IoCallDriver(drv.device, irp);
                IoFreeIrp(irp);
                return status;
            };
            KEVENT sent, deleted;
            KeInitializeEvent(&sent, NotificationEvent, FALSE);
            KeInitializeEvent(&deleted, NotificationEvent, FALSE);
            // Neither check below accepts STATUS_PENDING, so a request that was not sent cannot
            // pass.
            NTSTATUS first = STATUS_PENDING;
            NTSTATUS second = STATUS_PENDING;
            Thread sender;
            if (sameThread) {
                first = send();
            } else {
                // The same thread sends both requests and stays alive across the deletion. A new
                // thread for the second request would not have found the device live before, and
                // the case would go untested.
                sender = spawn("sender", [&] {
                    first = send();
                    KeSetEvent(&sent, IO_NO_INCREMENT, FALSE);
                    KeWaitForSingleObject(&deleted, Executive, KernelMode, FALSE, nullptr);
                    second = send();
                });
                KeWaitForSingleObject(&sent, Executive, KernelMode, FALSE, nullptr);
            }
            EXPECT_EQ(first, STATUS_SUCCESS);
            IoDeleteDevice(drv.device);
            if (sameThread) {
                second = send();
            } else {
                // Set after IoDeleteDevice has returned, so the second request is certain to meet
                // a deleted device.
                KeSetEvent(&deleted, IO_NO_INCREMENT, FALSE);
                sender.join();
            }
            EXPECT_EQ(second, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(kinds(), std::vector<std::string>{"IRP sent to a dead device"});
            clearViolations();
        }
}

// ------------------------------------------------------------------ real-clock hangs
// A recorded run on the real clock whose watchdog reports what hangs 20 ms.
RunOptions watchedForHangs() {
    RunOptions o = recorded(ClockMode::Real);
    o.hangLimitMs = 20;
    return o;
}

// Whether done() comes true within some five seconds of the real clock.
bool waitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 5000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}
bool waitForViolation(const char* kind) {
    return waitUntil([kind] { return hasViolation(kind); });
}

// The test driver completes everything but device-control requests, which
// it marks pending and keeps in held (under heldLock, when given); one of
// parkedCode is parked with a cancel routine, as a tracking request is.
void holdDeviceControls(std::vector<PIRP>& held, std::mutex* heldLock = nullptr, ULONG parkedCode = 0) {
    TestDriver::onDispatch = [&held, heldLock, parkedCode](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
        // Opening and closing the device send requests of their own. These have to end at once, or
        // openDevice would not return for the test to go on.
        if (sl->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        }
        // The mark is made before the IRP goes into held. From then on another thread may complete
        // it, and after that it must not be touched here.
        IoMarkIrpPending(irp);
        if (parkedCode && sl->Parameters.DeviceIoControl.IoControlCode == parkedCode)
            IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP i) {
                // A cancel routine is entered with the system's cancel spin lock held. It has to
                // be released, at the level saved in the IRP, before the IRP is completed.
                IoReleaseCancelSpinLock(i->CancelIrql);
                i->IoStatus.Status = STATUS_CANCELLED;
                IoCompleteRequest(i, IO_NO_INCREMENT);
            });
        // A default unique_lock owns nothing, so without heldLock the push goes unguarded. That is
        // enough when one thread sends the requests and also reads the list.
        std::unique_lock<std::mutex> l;
        if (heldLock) l = std::unique_lock<std::mutex>(*heldLock);
        held.push_back(irp);
        return STATUS_PENDING;
    };
}

TEST(RealClockHangs, ARequestOpenTooLongIsAHangUnlessItIsParked) {
    HostRun run(watchedForHangs());
    TestDriver drv;
    std::vector<PIRP> held;
    // A tracking-style request is parked with a cancel routine.
    holdDeviceControls(held, nullptr, 0x310028);
    Handle h;
    ASSERT_EQ(openDevice("\\Device\\Test0", &h), STATUS_SUCCESS);
    // The order of these two calls fixes the places in held: the parked request is held[0] and the
    // stuck one held[1].
    Request parked = h.deviceControl(0x310028, {}, 0);
    Request stuck = h.deviceControl(0x310014, {}, 0);
    ASSERT_TRUE(waitForViolation("hang"));
    std::string r = reportOf("hang");
    EXPECT_NE(r.find("requests open longer than 20 ms on the real clock"), std::string::npos) << r;
    EXPECT_NE(r.find("request 0x00310014 to \\Device\\Test0"), std::string::npos) << r;
    // The parked request was sent first and has been open at least as long, so its absence comes
    // from the cancel routine and not from its age.
    EXPECT_EQ(r.find("0x00310028"), std::string::npos) << r;
    EXPECT_NE(r.find("sent to \\Device\\Test0 major 0x0E"), std::string::npos) << r;
    // Cancelling runs the cancel routine, which completes the parked IRP. The test must therefore
    // complete held[1] alone; completing held[0] as well would end it twice.
    EXPECT_TRUE(parked.cancel());
    held[1]->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(held[1], IO_NO_INCREMENT);
    EXPECT_TRUE(stuck.wait());
    EXPECT_TRUE(parked.wait());
    h.close();
}

// Counts hang reports by adding each comparison as 0 or 1. The test below needs the number because
// earlier reports stay in the list.
size_t hangCount() {
    size_t n = 0;
    for (const Violation& v : violations()) n += v.kind == "hang";
    return n;
}

// A request is watched from its sending thread's table: the watchdog finds it
// there after that thread has ended, and a completion on another thread takes
// it out, so that it is not reported again.
TEST(RealClockHangs, ARequestSentFromAnotherThreadIsReportedThereAndGoneOnceCompletedHere) {
    HostRun run(watchedForHangs());
    TestDriver drv;
    std::vector<PIRP> held;
    // The sending thread and this one both use the list, so it is guarded here, unlike in the test
    // above.
    std::mutex heldLock;
    holdDeviceControls(held, &heldLock);
    Handle h;
    ASSERT_EQ(openDevice("\\Device\\Test0", &h), STATUS_SUCCESS);
    // Held by pointer so that the request made on the sender outlives that thread and can be
    // destroyed at a chosen moment further down.
    std::unique_ptr<Request> first;
    Thread sender = spawn("sender", [&] { first = std::make_unique<Request>(h.deviceControl(0x310014, {}, 0)); });
    // The sender has ended before the test looks for the report, so the watchdog must find the
    // request without its thread.
    sender.join();
    ASSERT_TRUE(waitForViolation("hang"));
    std::string r = reportOf("hang");
    EXPECT_NE(r.find("requests open longer than 20 ms on the real clock"), std::string::npos) << r;
    EXPECT_NE(r.find("  request 0x00310014 to \\Device\\Test0, open since t="), std::string::npos) << r;
    EXPECT_NE(r.find("sent to \\Device\\Test0 major 0x0E"), std::string::npos) << r;
    {
        std::lock_guard<std::mutex> l(heldLock);
        ASSERT_EQ(held.size(), 1u);
        held[0]->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(held[0], IO_NO_INCREMENT);
    }
    EXPECT_TRUE(first->wait());
    // Its state goes (under AddressSanitizer, back to the heap): a record
    // left linked would be read by the watchdog's next walk.
    first.reset();
    // The next request open too long is reported alone.
    const size_t before = hangCount();
    Request second = h.deviceControl(0x310018, {}, 0);
    // Waits for the count to rise. waitForViolation would return at once, since the report about
    // the first request is still in the list.
    ASSERT_TRUE(waitUntil([before] { return hangCount() > before; }));
    std::string last;
    for (const Violation& v : violations())
        if (v.kind == "hang") last = v.report;
    // The loop keeps the newest hang report. It must name the second request and leave out the
    // first, which was completed on this thread.
    EXPECT_NE(last.find("request 0x00310018 to \\Device\\Test0"), std::string::npos) << last;
    EXPECT_EQ(last.find("0x00310014"), std::string::npos) << last;
    {
        std::lock_guard<std::mutex> l(heldLock);
        // Completed IRPs are not taken out of held, so the first request still fills place 0 and
        // the second is at place 1.
        ASSERT_EQ(held.size(), 2u);
        held[1]->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(held[1], IO_NO_INCREMENT);
    }
    EXPECT_TRUE(second.wait());
    h.close();
}

TEST(RealClockHangs, ARunWhoseThreadsAllWaitWithoutADeadlineIsAHang) {
    HostRun run(watchedForHangs());
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    // Outside the run, a thread lets the wait end once the hang is reported.
    std::thread rescuer([&] {
        waitForViolation("hang");
        KeSetEvent(&never, IO_NO_INCREMENT, FALSE);
    });
    // The null timeout is what makes this a wait without a deadline. It still ends with
    // STATUS_SUCCESS, so reporting the hang does not abort the wait.
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    rescuer.join();
    std::string r = reportOf("hang");
    EXPECT_NE(r.find("every thread of the run has waited without a time limit"), std::string::npos) << r;
    EXPECT_NE(r.find("main: KeWaitForSingleObject on event (Executive, KernelMode, not alertable)"),
              std::string::npos)
        << r;
}

}  // namespace
}  // namespace vx::host::test
