// The I/O manager's request interface, device objects and stacks, Plug and
// Play, power, work items and device interfaces.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/kernel/fixture.h"

namespace vx::host::test {
namespace {

// Takes an lvalue only: the string must outlive the UNICODE_STRING.
UNICODE_STRING us(std::u16string& s) {
    // RtlInitUnicodeString copies no characters: the result's Buffer points into s. Changing s
    // afterwards can leave it dangling, and the result must not go to RtlFreeUnicodeString.
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, reinterpret_cast<PCWSTR>(s.c_str()));
    return u;
}

// The status and byte count go into the IRP before it is completed, because the IRP may be gone
// once IoCompleteRequest returns. The return value therefore comes from the argument, and it
// matches the status in the IRP, as a dispatch routine's must.
NTSTATUS completeWith(PIRP irp, NTSTATUS s, ULONG_PTR info = 0) {
    irp->IoStatus.Status = s;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return s;
}

// The member order matters: run is built first and destroyed last, so the driver, its device and
// the handle live entirely inside the run.
struct IoTest : ::testing::Test {
    HostRun run{recorded()};
    TestDriver drv;
    Handle h;
    std::vector<UCHAR> majors;
    void SetUp() override {
        // This replaces the default that TestDriver's constructor installed, so it must come after
        // drv is built. A test that assigns its own function no longer fills majors.
        TestDriver::onDispatch = [this](PDEVICE_OBJECT, PIRP irp) {
            majors.push_back(IoGetCurrentIrpStackLocation(irp)->MajorFunction);
            return completeWith(irp, STATUS_SUCCESS);
        };
    }
    void TearDown() override {
        // The close comes before the check because it sends requests through the dispatch
        // function, and a violation they cause should fail the test too. A test that provokes a
        // violation on purpose has to clear it before it ends. The message is evaluated only when
        // the expectation fails, so element 0 exists by then.
        if (h.valid()) h.close();
        EXPECT_TRUE(violations().empty()) << violations()[0].report;
    }
};

// Input and output travel through one buffer, and the caller gets the driver's bytes, status and
// byte count back unchanged, even for a failed request.
TEST_F(IoTest, BufferedRequestSharesOneSystemBufferAndKeepsWhatTheDriverLeft) {
    ASSERT_EQ(openDevice("\\Device\\Test0", &h), STATUS_SUCCESS);
    struct Case {
        size_t in;
        ULONG out;
        NTSTATUS status;
        ULONG_PTR info;
    };
    // The cases cover output longer than input with a count below the room (3 of 10), input longer
    // than output, a failing status with a count of 0, and a request with neither input nor
    // output.
    const Case cases[] = {
        {4, 10, STATUS_SUCCESS, 3}, {10, 4, STATUS_SUCCESS, 4}, {2, 6, STATUS_BUFFER_TOO_SMALL, 0}, {0, 0, STATUS_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        // The trace number tells the cases apart: 4 in and 10 out gives 410, 10 in and 4 out gives
        // 1004.
        SCOPED_TRACE(c.in * 100 + c.out);
        TestDriver::onDispatch = [&](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
            // The create and close requests pass through this function too. TearDown closes the
            // handle after the test's locals are gone, so this early return must not touch
            // anything captured by reference.
            if (sl->MajorFunction != IRP_MJ_DEVICE_CONTROL) return completeWith(irp, STATUS_SUCCESS);
            auto* b = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
            // With both lengths zero there is nothing to carry, so the request arrives without a
            // system buffer.
            if (c.in == 0 && c.out == 0) {
                EXPECT_EQ(b, nullptr);
            } else {
                // The input has to be checked before the memset, which overwrites it: both use the
                // same memory.
                for (size_t i = 0; i < c.in; ++i) EXPECT_EQ(b[i], 0x10 + i);
                std::memset(b, 0xEE, c.out);  // writes all of the output, whatever the status
            }
            return completeWith(irp, c.status, c.info);
        };
        std::vector<uint8_t> in;
        for (size_t i = 0; i < c.in; ++i) in.push_back((uint8_t)(0x10 + i));
        IoResult r = h.deviceControlSync(0x310008, in, c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.information, c.info);
        // The whole output room is compared, not just the reported bytes: the first case expects
        // ten 0xEE bytes although its count is 3, and the third expects six although its status is
        // an error.
        EXPECT_EQ(r.output, std::vector<uint8_t>(c.out, 0xEE));
    }
}

// A caller that keeps one result for request after request (its output's
// room reused) sees each request's own output, nothing of the one before;
// a request it still holds keeps its result while later ones run.
TEST_F(IoTest, OneResultServesRequestAfterRequest) {
    ASSERT_EQ(openDevice("\\Device\\Test0", &h), STATUS_SUCCESS);
    struct Case {
        ULONG out;
        uint8_t fill;
        NTSTATUS status;
    };
    // The lengths shrink, reach zero and grow again, each with its own fill byte, so a stale
    // length or a byte left from an earlier request would show.
    const Case cases[] = {{64, 0x11, STATUS_SUCCESS}, {3, 0x22, STATUS_SUCCESS}, {0, 0x33, STATUS_SUCCESS},
                          {40, 0x44, STATUS_BUFFER_TOO_SMALL}, {8, 0x55, STATUS_SUCCESS}};
    IoResult kept;
    // This request runs under the dispatch function from SetUp and is complete before the loop
    // starts. Its status must stay STATUS_SUCCESS even while the fourth case fails.
    Request held = h.deviceControl(0x310008, {}, 0);
    ASSERT_TRUE(held.wait());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        TestDriver::onDispatch = [&](PDEVICE_OBJECT, PIRP irp) {
            if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_DEVICE_CONTROL)
                return completeWith(irp, STATUS_SUCCESS);
            if (c.out) std::memset(irp->AssociatedIrp.SystemBuffer, c.fill, c.out);
            return completeWith(irp, c.status, c.status == STATUS_SUCCESS ? c.out : 0);
        };
        // The result object is passed in rather than returned, so the same output vector serves
        // all five cases.
        h.deviceControlSync(0x310008, {1, 2}, c.out, &kept);
        EXPECT_EQ(kept.status, c.status);
        EXPECT_EQ(kept.information, c.status == STATUS_SUCCESS ? c.out : 0);
        EXPECT_EQ(kept.output, std::vector<uint8_t>(c.out, c.fill));
        EXPECT_EQ(held.status(), STATUS_SUCCESS);
        EXPECT_TRUE(held.output().empty());
    }
    // A request that cannot be sent leaves no output of the one before.
    ASSERT_EQ(h.close(), STATUS_SUCCESS);
    // The last case left eight bytes of 0x55 in kept. The closed handle stops this request before
    // it reaches the driver, yet the old status and output must both be replaced.
    h.deviceControlSync(0x310008, {}, 16, &kept);
    EXPECT_EQ(kept.status, STATUS_INVALID_HANDLE);
    EXPECT_TRUE(kept.output.empty());
}

// Here the driver gets separate input and output pointers and no system buffer, so what it writes
// goes straight to the output buffer.
TEST_F(IoTest, NeitherMethodPassesTheCallersBuffers) {
    ASSERT_EQ(openDevice("\\Device\\Test0", &h), STATUS_SUCCESS);
    TestDriver::onDispatch = [](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
        if (sl->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL) return completeWith(irp, STATUS_SUCCESS);
        EXPECT_EQ(irp->AssociatedIrp.SystemBuffer, nullptr);
        auto* in = static_cast<uint8_t*>(sl->Parameters.DeviceIoControl.Type3InputBuffer);
        // The input byte 41 becomes 42 in the first output byte. The second is never written, so
        // the final comparison with {42, 0} also shows that the output buffer starts zeroed.
        static_cast<uint8_t*>(irp->UserBuffer)[0] = (uint8_t)(in[0] + 1);
        return completeWith(irp, STATUS_SUCCESS, 1);
    };
    // The last argument makes the request arrive as IRP_MJ_INTERNAL_DEVICE_CONTROL; any other
    // major function would take the early return above and leave the output at zero. No wait is
    // needed, since the driver completes the request inside its dispatch.
    Request r = h.deviceControl(0x220003, {41}, 2, true);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.output(), (std::vector<uint8_t>{42, 0}));
}

TEST_F(IoTest, InformationBeyondTheOutputBufferIsAViolation) {
    ASSERT_EQ(openDevice("\\Device\\Test0", &h), STATUS_SUCCESS);
    TestDriver::onDispatch = [](PDEVICE_OBJECT, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_DEVICE_CONTROL)
            return completeWith(irp, STATUS_SUCCESS);
        // The driver claims 9 bytes for a request that has room for 8.
        return completeWith(irp, STATUS_SUCCESS, 9);
    };
    h.deviceControlSync(0x310008, {}, 8);
    EXPECT_TRUE(hasViolation("information beyond the output buffer"));
    // Without this, TearDown would fail the test for the violation it has just provoked.
    clearViolations();
}

// The I/O manager's own request IRP is not one of the driver's allocations:
// the allocation count and the n-th allocation fault pass over it, whatever
// requests come between the driver's own allocations.
TEST_F(IoTest, TheIoManagersRequestIsNotACountedAllocation) {
    ASSERT_EQ(openDevice("\\Device\\Test0", &h), STATUS_SUCCESS);
    std::vector<bool> allocated;
    TestDriver::onDispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_DEVICE_CONTROL)
            return completeWith(irp, STATUS_SUCCESS);
        // Each control request makes exactly one driver allocation, freed at once if it succeeded,
        // so the n-th allocation belongs to the n-th request.
        void* p = ExAllocatePoolWithTag(NonPagedPool, 8, 0x74736554u);
        allocated.push_back(p != nullptr);
        if (p) ExFreePool(p);
        return completeWith(irp, STATUS_SUCCESS);
    };
    for (uint64_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        allocated.clear();
        const uint64_t before = allocationCount();
        // The fault counts from this call on. With n = 2 the three requests record true, false,
        // true, and the failed attempt still counts, so the difference below is 3 in each round.
        failNthAllocation(n);
        for (int i = 0; i < 3; ++i) h.deviceControlSync(0x310008, {}, 0);
        EXPECT_EQ(allocationCount() - before, 3u);
        ASSERT_EQ(allocated.size(), 3u);
        for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(allocated[i], i + 1 != n) << i;
    }
}

// A handle's life reaches the driver as create, cleanup and close, in that order. The rest of the
// test opens the same device by other names: a symbolic link, then a registered interface.
TEST_F(IoTest, HandlesSendCreateCleanupCloseAndResolveLinksAndInterfaces) {
    ASSERT_EQ(openDevice("\\Device\\Test0", &h), STATUS_SUCCESS);
    EXPECT_EQ(h.close(), STATUS_SUCCESS);
    EXPECT_EQ(majors, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));

    std::u16string link = u"\\DosDevices\\Reader0", dev = u"\\Device\\Test0";
    UNICODE_STRING l = us(link), d = us(dev);
    ASSERT_EQ(IoCreateSymbolicLink(&l, &d), STATUS_SUCCESS);
    // A link name that exists is refused even when the target is the same.
    EXPECT_EQ(IoCreateSymbolicLink(&l, &d), STATUS_OBJECT_NAME_COLLISION);
    // The lookup ignores case and follows the link to the device object itself.
    EXPECT_EQ(findDevice("\\dosdevices\\READER0"), drv.device);
    EXPECT_EQ(IoDeleteSymbolicLink(&l), STATUS_SUCCESS);
    EXPECT_EQ(IoDeleteSymbolicLink(&l), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(openDevice("\\DosDevices\\Reader0", &h), STATUS_OBJECT_NAME_NOT_FOUND);

    const GUID g = {0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};
    UNICODE_STRING name{};
    ASSERT_EQ(IoRegisterDeviceInterface(drv.device, &g, nullptr, &name), STATUS_SUCCESS);
    // Registration allocates the name's characters from the pool and the caller owns them. The
    // count falls back to 0 when RtlFreeUnicodeString runs below.
    EXPECT_EQ(outstandingPoolBlocks(kTagInterfaceName), 1u);
    std::string text = toUtf8(&name);
    EXPECT_NE(text.find("{50DD5230-BA8A-11D1-BF5D-0000F805F530}"), std::string::npos) << text;
    ASSERT_EQ(deviceInterfaces().size(), 1u);
    EXPECT_FALSE(deviceInterfaces()[0].enabled);
    EXPECT_EQ(openDevice(text, &h), STATUS_OBJECT_NAME_NOT_FOUND);  // not enabled yet
    EXPECT_EQ(IoSetDeviceInterfaceState(&name, TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(deviceInterfaces()[0].enabled);
    // This handle stays open while the interface is disabled and its name freed; TearDown closes
    // it.
    EXPECT_EQ(openDevice(text, &h), STATUS_SUCCESS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&name, FALSE), STATUS_SUCCESS);
    // The name is still needed to disable the interface, so it is freed after that call. Freeing
    // also clears Buffer.
    RtlFreeUnicodeString(&name);
    EXPECT_EQ(name.Buffer, nullptr);
    EXPECT_EQ(outstandingPoolBlocks(kTagInterfaceName), 0u);
    std::u16string nothing = u"\\??\\nothing";
    UNICODE_STRING unknown = us(nothing);
    EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
}

// The driver's own refusal reaches the caller and leaves the handle invalid, so TearDown sends no
// close. The second open gives a different status because an unknown name is rejected without
// asking the driver, which would have answered STATUS_ACCESS_DENIED.
TEST_F(IoTest, AFailedCreateGivesNoHandle) {
    TestDriver::onDispatch = [](PDEVICE_OBJECT, PIRP irp) { return completeWith(irp, STATUS_ACCESS_DENIED); };
    EXPECT_EQ(openDevice("\\Device\\Test0", &h), STATUS_ACCESS_DENIED);
    EXPECT_FALSE(h.valid());
    EXPECT_EQ(openDevice("\\Device\\Nothing", &h), STATUS_OBJECT_NAME_NOT_FOUND);
}

// A filter device attached above the test device: requests go to the top.
TEST_F(IoTest, StacksAttachOnTopAndDeleteNeedsDetach) {
    PDEVICE_OBJECT upper = nullptr;
    ASSERT_EQ(IoCreateDevice(drv.driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper), STATUS_SUCCESS);
    // The call returns the device that upper now sits on, which is where upper must forward its
    // requests. The stack size becomes the lower device's 1 plus 1.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, drv.device), drv.device);
    EXPECT_EQ(upper->StackSize, 2);
    EXPECT_EQ(topOfStack(drv.device), upper);
    EXPECT_EQ(lowerDevice(upper), drv.device);
    std::vector<PDEVICE_OBJECT> seen;
    TestDriver::onDispatch = [&](PDEVICE_OBJECT d, PIRP irp) {
        seen.push_back(d);
        if (d == upper) {
            // Skipping lets the lower device see the same stack location that upper received,
            // which suits a filter that changes nothing and sets no completion routine.
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(drv.device, irp);
        }
        return completeWith(irp, STATUS_SUCCESS);
    };
    // The request is addressed to the lower device, but it enters at the top: upper sees it first
    // and passes it down.
    EXPECT_EQ(sendPnp(drv.device, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(seen, (std::vector<PDEVICE_OBJECT>{upper, drv.device}));

    std::u16string sameName = u"\\Device\\Test0";
    UNICODE_STRING same = us(sameName);
    PDEVICE_OBJECT dup = nullptr;
    EXPECT_EQ(IoCreateDevice(drv.driver, 0, &same, FILE_DEVICE_UNKNOWN, 0, FALSE, &dup), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(dup, nullptr);

    // Both wrong deletions are reported and leave the devices alive, as the calls that follow
    // still use them. The violations are cleared in between, so the second check proves a new one.
    IoDeleteDevice(drv.device);  // something is attached above it
    EXPECT_TRUE(hasViolation("device misuse"));
    clearViolations();
    IoDeleteDevice(upper);  // still attached below
    EXPECT_TRUE(hasViolation("device misuse"));
    clearViolations();
    // IoDetachDevice takes the lower device, not the one being removed from the stack. Only after
    // it may upper be deleted.
    IoDetachDevice(drv.device);
    IoDeleteDevice(upper);
    EXPECT_FALSE(deviceAlive(upper));
    EXPECT_EQ(topOfStack(drv.device), drv.device);
}

// A handle's requests go to the top of its device's stack as it is when
// each is sent: a device attached or detached after the open is seen by the
// next request.
TEST_F(IoTest, RequestsFollowTheStackAsItChanges) {
    ASSERT_EQ(openDevice("\\Device\\Test0", &h), STATUS_SUCCESS);
    PDEVICE_OBJECT upper = nullptr;
    ASSERT_EQ(IoCreateDevice(drv.driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper), STATUS_SUCCESS);
    std::vector<PDEVICE_OBJECT> seen;
    TestDriver::onDispatch = [&](PDEVICE_OBJECT d, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_DEVICE_CONTROL)
            return completeWith(irp, STATUS_SUCCESS);
        seen.push_back(d);
        if (d == upper) {
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(drv.device, irp);
        }
        return completeWith(irp, STATUS_SUCCESS);
    };
    // These are the expected paths: the device alone, or the filter first and then the device.
    const std::vector<PDEVICE_OBJECT> alone{drv.device}, stacked{upper, drv.device};
    const struct {
        bool attach;
        const std::vector<PDEVICE_OBJECT>* path;
    } steps[] = {{false, &alone}, {true, &stacked}, {false, &alone}, {true, &stacked}};
    // The first step finds nothing attached, so the detach depends on AttachedDevice. The later
    // steps attach, detach and attach again under the same open handle.
    for (const auto& step : steps) {
        if (step.attach) {
            ASSERT_EQ(IoAttachDeviceToDeviceStack(upper, drv.device), drv.device);
        } else if (drv.device->AttachedDevice) {
            IoDetachDevice(drv.device);
        }
        // The second request shows that the path also holds when the stack has not changed since
        // the one before.
        for (int i = 0; i < 2; ++i) {
            seen.clear();
            EXPECT_EQ(h.deviceControlSync(0x310008, {}, 0).status, STATUS_SUCCESS);
            EXPECT_EQ(seen, *step.path);
        }
    }
    // The last step leaves upper attached, and deleting it in that state would be a violation that
    // TearDown reports.
    IoDetachDevice(drv.device);
    IoDeleteDevice(upper);
}

TEST(DeviceLeak, ADeviceObjectLeftAtTheEndIsReported) {
    RunOptions o = recorded();
    // The device is left alive on purpose, so the check at the end is switched off and the test
    // calls checkNow itself.
    o.checkAtEnd = false;
    HostRun run(o);
    PDRIVER_OBJECT d = createHostDriver("leaky");
    PDEVICE_OBJECT dev;
    std::u16string n = u"\\Device\\Leaky0";
    UNICODE_STRING name = us(n);
    ASSERT_EQ(IoCreateDevice(d, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev), STATUS_SUCCESS);
    std::string report = run.checkNow();
    EXPECT_TRUE(hasViolation("device object leak"));
    EXPECT_NE(report.find("\\Device\\Leaky0 of driver leaky is still alive"), std::string::npos) << report;
}

// ------------------------------------------------------------------ PnP and drivers
struct Loaded {
    // The driver's routines are plain function pointers that cannot capture anything, so what they
    // record has to be static.
    static inline std::string path;
    static inline int unloads = 0;
    static NTSTATUS entry(PDRIVER_OBJECT d, PUNICODE_STRING reg) {
        // The registry path is converted into a string of its own, since a driver may not rely on
        // the caller's after its entry routine returns.
        path = toUtf8(reg);
        d->DriverUnload = [](PDRIVER_OBJECT) { ++unloads; };
        d->DriverExtension->AddDevice = [](PDRIVER_OBJECT drv, PDEVICE_OBJECT pdo) -> NTSTATUS {
            PDEVICE_OBJECT fdo;
            // The 8 bytes of device extension hold one pointer: the device below, which the PnP
            // and power routines read to forward requests.
            NTSTATUS s = IoCreateDevice(drv, 8, nullptr, FILE_DEVICE_SMARTCARD, 0, FALSE, &fdo);
            if (!NT_SUCCESS(s)) return s;
            *static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension) = IoAttachDeviceToDeviceStack(fdo, pdo);
            // A device created in AddDevice has to drop this flag itself; addDevice reports a
            // violation if it is still set.
            fdo->Flags &= ~DO_DEVICE_INITIALIZING;
            return STATUS_SUCCESS;
        };
        d->MajorFunction[IRP_MJ_PNP] = [](PDEVICE_OBJECT fdo, PIRP irp) -> NTSTATUS {
            PDEVICE_OBJECT lower = *static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension);
            // The minor code is read before the IRP is passed down, because the IRP may already be
            // completed and freed when IoCallDriver returns.
            UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
            IoSkipCurrentIrpStackLocation(irp);
            NTSTATUS s = IoCallDriver(lower, irp);
            if (minor == IRP_MN_REMOVE_DEVICE) {
                // On removal the lower driver handles the request first; then this device leaves
                // the stack and is deleted. The lower pointer was read earlier because it lives in
                // the extension that goes with fdo. The lower driver's status plays no part in
                // this.
                IoDetachDevice(lower);
                IoDeleteDevice(fdo);
            }
            return s;
        };
        d->MajorFunction[IRP_MJ_POWER] = [](PDEVICE_OBJECT fdo, PIRP irp) -> NTSTATUS {
            // This has to come before the skip, while the current stack location is still this
            // driver's.
            PoStartNextPowerIrp(irp);
            IoSkipCurrentIrpStackLocation(irp);
            return PoCallDriver(*static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension), irp);
        };
        return STATUS_SUCCESS;
    }
};

TEST(Pnp, LoadAddStartQueryRemoveUnload) {
    HostRun run(recorded());
    // The bus: a host driver whose PDO leaves PnP IRPs' status as it finds it
    // (a real bus answers what it knows), except the capabilities it fills.
    PDRIVER_OBJECT bus = createHostDriver("testbus");
    // It is static so that the captureless dispatch routine can reach it, and cleared because it
    // outlives a single run of the test.
    static std::vector<std::pair<UCHAR, NTSTATUS>> seen;
    seen.clear();
    bus->MajorFunction[IRP_MJ_PNP] = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
        // The status is recorded as it arrives, before the capabilities branch can change it.
        seen.push_back({sl->MinorFunction, irp->IoStatus.Status});
        if (sl->MinorFunction == IRP_MN_QUERY_CAPABILITIES) {
            // queryCapabilities has to prepare the structure before sending it, as the bus fills
            // in just the fields it knows.
            EXPECT_EQ(sl->Parameters.DeviceCapabilities.Capabilities->Size, sizeof(DEVICE_CAPABILITIES));
            EXPECT_EQ(sl->Parameters.DeviceCapabilities.Capabilities->Address, 0xFFFFFFFFu);
            sl->Parameters.DeviceCapabilities.Capabilities->Removable = 1;
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        NTSTATUS s = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return s;
    };
    bus->MajorFunction[IRP_MJ_POWER] = [](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    PDEVICE_OBJECT pdo;
    std::u16string n = u"\\Device\\TestPdo0";
    UNICODE_STRING name = us(n);
    ASSERT_EQ(IoCreateDevice(bus, 0, &name, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo), STATUS_SUCCESS);

    PDRIVER_OBJECT drv = nullptr;
    ASSERT_EQ(loadDriver("vxtest", Loaded::entry, &drv), STATUS_SUCCESS);
    EXPECT_EQ(Loaded::path, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vxtest");
    EXPECT_TRUE(registryKeyExists(Loaded::path));
    ASSERT_EQ(addDevice(drv, pdo), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = topOfStack(pdo);
    // A different top of the stack proves that AddDevice ran and attached its device above the
    // PDO.
    ASSERT_NE(fdo, pdo);

    EXPECT_EQ(startDevice(pdo), STATUS_SUCCESS);
    DEVICE_CAPABILITIES caps;
    EXPECT_EQ(queryCapabilities(pdo, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.Removable, 1u);
    EXPECT_EQ(stopDevice(pdo), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(setSystemPower(pdo, PowerSystemSleeping3), STATUS_SUCCESS);
    // The bus leaves the status untouched, so removal returns STATUS_NOT_SUPPORTED, yet the
    // function device is gone and the PDO is on top again.
    EXPECT_EQ(removeDevice(pdo), STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(deviceAlive(fdo));
    EXPECT_EQ(topOfStack(pdo), pdo);
    // PnP IRPs begin with STATUS_NOT_SUPPORTED, the start with success.
    const std::vector<std::pair<UCHAR, NTSTATUS>> expected = {
        {IRP_MN_START_DEVICE, STATUS_SUCCESS},
        {IRP_MN_QUERY_CAPABILITIES, STATUS_NOT_SUPPORTED},
        {IRP_MN_STOP_DEVICE, STATUS_NOT_SUPPORTED},
        {IRP_MN_REMOVE_DEVICE, STATUS_NOT_SUPPORTED},
    };
    EXPECT_EQ(seen, expected);
    // Teardown runs from the top down: the driver is unloaded once its device is removed, then the
    // PDO is deleted, then the bus driver that owns it.
    unloadDriver(drv);
    EXPECT_EQ(Loaded::unloads, 1);
    IoDeleteDevice(pdo);
    deleteHostDriver(bus);
    EXPECT_TRUE(violations().empty()) << violations()[0].report;
}

TEST(Pnp, AFailingDriverEntryLeavesNoDriver) {
    HostRun run(recorded());
    // A non-null start value makes the check below meaningful: loadDriver must set the pointer to
    // null itself when the entry routine fails.
    PDRIVER_OBJECT drv = reinterpret_cast<PDRIVER_OBJECT>(1);
    EXPECT_EQ(loadDriver("broken", [](PDRIVER_OBJECT, PUNICODE_STRING) -> NTSTATUS { return STATUS_INSUFFICIENT_RESOURCES; },
                         &drv),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(drv, nullptr);
}

// ------------------------------------------------------------------ power and work items
struct PowerTest : ::testing::Test {
    HostRun run{recorded()};
    TestDriver drv;
    // Both are static because the dispatch lambda captures nothing: seen collects each power type
    // with the IRQL it arrived at, and answer is the status the driver gives.
    static inline std::vector<std::pair<POWER_STATE_TYPE, KIRQL>> seen;
    static inline NTSTATUS answer = STATUS_SUCCESS;
    void SetUp() override {
        seen.clear();
        TestDriver::onDispatch = [](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
            EXPECT_EQ(sl->MajorFunction, IRP_MJ_POWER);
            EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
            seen.push_back({sl->Parameters.Power.Type, KeGetCurrentIrql()});
            PoStartNextPowerIrp(irp);
            return completeWith(irp, answer);
        };
    }
    // This is what a requester hands to complete as its context. The initial values differ from
    // those the tests expect, so a callback that never ran would show.
    struct Done {
        KEVENT event;
        NTSTATUS status = STATUS_PENDING;
        DEVICE_POWER_STATE state = PowerDeviceUnspecified;
    };
    static void complete(PDEVICE_OBJECT, UCHAR minor, POWER_STATE s, PVOID ctx, PIO_STATUS_BLOCK iosb) {
        auto* d = static_cast<Done*>(ctx);
        EXPECT_EQ(minor, IRP_MN_SET_POWER);
        d->status = iosb->Status;
        d->state = s.DeviceState;
        // The event is set last. The waiting test may go on at once and its Done, a local
        // variable, may disappear, so nothing may touch d after this.
        KeSetEvent(&d->event, IO_NO_INCREMENT, FALSE);
    }
};

TEST_F(PowerTest, RequestedDeviceIrpGoesToTheTopAndReportsItsStatus) {
    for (NTSTATUS a : {STATUS_SUCCESS, STATUS_DEVICE_POWER_FAILURE}) {
        answer = a;
        Done d;
        KeInitializeEvent(&d.event, NotificationEvent, FALSE);
        POWER_STATE s;
        s.DeviceState = PowerDeviceD3;
        // The request itself returns STATUS_PENDING in both rounds. The driver's answer, including
        // the failure, arrives through complete.
        EXPECT_EQ(PoRequestPowerIrp(drv.device, IRP_MN_SET_POWER, s, complete, &d, nullptr), STATUS_PENDING);
        KeWaitForSingleObject(&d.event, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(d.status, a);
        EXPECT_EQ(d.state, PowerDeviceD3);
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, DevicePowerState);
    EXPECT_EQ(outstandingIrps(), 0u);
}

TEST_F(PowerTest, RequestFromDispatchLevelReachesTheDriverAtPassiveLevel) {
    Done d;
    KeInitializeEvent(&d.event, NotificationEvent, FALSE);
    POWER_STATE s;
    s.DeviceState = PowerDeviceD0;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(PoRequestPowerIrp(drv.device, IRP_MN_SET_POWER, s, complete, &d, nullptr), STATUS_PENDING);
    // The IRQL has to drop before the wait, since waiting without a limit at DISPATCH_LEVEL is a
    // violation.
    KeLowerIrql(old);
    KeWaitForSingleObject(&d.event, Executive, KernelMode, FALSE, nullptr);
    ASSERT_EQ(seen.size(), 1u);
    // The request was made at DISPATCH_LEVEL, but the driver's dispatch recorded PASSIVE_LEVEL.
    EXPECT_EQ(seen[0].second, PASSIVE_LEVEL);
    EXPECT_TRUE(violations().empty());
}

TEST_F(PowerTest, NoIrpForTheRequestFailsIt) {
    failIrpAllocations(true);
    POWER_STATE s;
    s.DeviceState = PowerDeviceD3;
    // The null context is deliberate: complete would dereference it, so the callback must not run
    // when no IRP can be allocated.
    EXPECT_EQ(PoRequestPowerIrp(drv.device, IRP_MN_SET_POWER, s, complete, nullptr, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(seen.empty());
}

TEST_F(PowerTest, SystemIrpsCarryTheirStateAndPoSetPowerStateIsRecorded) {
    TestDriver::onDispatch = [](PDEVICE_OBJECT dev, PIRP irp) {
        PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(sl->Parameters.Power.Type, SystemPowerState);
        EXPECT_EQ(sl->Parameters.Power.State.SystemState, PowerSystemSleeping3);
        EXPECT_EQ(sl->Parameters.Power.ShutdownType, PowerActionSleep);
        if (sl->MinorFunction == IRP_MN_SET_POWER) {
            POWER_STATE s;
            s.SystemState = PowerSystemSleeping3;
            // PoSetPowerState returns the state reported before, which is PowerSystemWorking at
            // first. It is called for the set request and not for the query, so it runs once.
            EXPECT_EQ(PoSetPowerState(dev, SystemPowerState, s).SystemState, PowerSystemWorking);
        }
        PoStartNextPowerIrp(irp);
        // The two requests get different answers, to show that each helper returns the driver's
        // own status.
        return completeWith(irp, sl->MinorFunction == IRP_MN_QUERY_POWER ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    };
    EXPECT_EQ(querySystemPower(drv.device, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(setSystemPower(drv.device, PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
    // The recorded state comes from the driver's PoSetPowerState call, so it is Sleeping3 even
    // though the set request failed. No device state was reported, which leaves D0.
    EXPECT_EQ(reportedSystemPower(drv.device), PowerSystemSleeping3);
    EXPECT_EQ(reportedDevicePower(drv.device), PowerDeviceD0);
}

TEST_F(PowerTest, WorkItemsRunInTheWorkerAtPassiveLevel) {
    PIO_WORKITEM item = IoAllocateWorkItem(drv.device);
    ASSERT_NE(item, nullptr);
    struct Ctx {
        KEVENT done;
        // 99 is no real IRQL, so the later comparison cannot pass unless the work routine ran.
        KIRQL irql = 99;
        PDEVICE_OBJECT device = nullptr;
        // The initializer runs on the test's thread when ctx is built, so the work routine can
        // compare its own thread with it.
        std::thread::id queuedFrom = std::this_thread::get_id();
        bool otherThread = false;
    } ctx;
    KeInitializeEvent(&ctx.done, NotificationEvent, FALSE);
    // The worker is kept busy with another item until both queue calls are
    // made: otherwise it may take the first one on at once, and the second call
    // would queue a work item that has left the queue, which is allowed.
    PIO_WORKITEM blocker = IoAllocateWorkItem(drv.device);
    ASSERT_NE(blocker, nullptr);
    KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    IoQueueWorkItem(
        blocker,
        [](PDEVICE_OBJECT, PVOID p) {
            KeWaitForSingleObject(static_cast<PKEVENT>(p), Executive, KernelMode, FALSE, nullptr);
        },
        DelayedWorkQueue, &release);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);  // queued from a completion-like context
    IoQueueWorkItem(
        item,
        [](PDEVICE_OBJECT d, PVOID p) {
            auto* c = static_cast<Ctx*>(p);
            c->irql = KeGetCurrentIrql();
            c->device = d;
            c->otherThread = std::this_thread::get_id() != c->queuedFrom;
            KeSetEvent(&c->done, IO_NO_INCREMENT, FALSE);
        },
        DelayedWorkQueue, &ctx);
    // The refused call must not replace the first one: its empty routine would never set done, and
    // the wait below would not end.
    IoQueueWorkItem(item, [](PDEVICE_OBJECT, PVOID) {}, DelayedWorkQueue, nullptr);
    EXPECT_TRUE(hasViolation("work item misuse"));  // queued twice
    clearViolations();
    KeLowerIrql(old);
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&ctx.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(ctx.irql, PASSIVE_LEVEL);
    EXPECT_EQ(ctx.device, drv.device);
    EXPECT_TRUE(ctx.otherThread);
    // The done event is set from inside the work routine, so the worker may still be in it when
    // the test wakes. The items are freed after everything has returned.
    waitIdle();
    IoFreeWorkItem(item);
    IoFreeWorkItem(blocker);
    EXPECT_EQ(outstandingPoolBlocks(kTagWorkItem), 0u);
    EXPECT_TRUE(violations().empty());
}

TEST(Wdm, VersionAvailabilityIsASettingOfTheRun) {
    for (bool available : {true, false}) {
        RunOptions o = recorded();
        o.wdm110 = available;
        // Each round has a run of its own, since the setting is fixed in the options the run is
        // built from. It changes the answer for 1.0x0A; version 1.0 is available in both rounds.
        HostRun run(o);
        EXPECT_EQ(IoIsWdmVersionAvailable(1, 0x0A), available ? TRUE : FALSE);
        EXPECT_EQ(IoIsWdmVersionAvailable(1, 0x00), TRUE);
    }
}

}  // namespace
}  // namespace vx::host::test

namespace vx::host::test {
namespace {

TEST(Pnp, AddDeviceLeavingTheDeviceInitializingIsAViolation) {
    HostRun run(recorded());
    TestDriver bus("\\Device\\Pdo0");
    PDRIVER_OBJECT drv = createHostDriver("lazy");
    // It is static so that the captureless AddDevice can store the device for the test to detach
    // and delete.
    static PDEVICE_OBJECT fdo;
    drv->DriverExtension->AddDevice = [](PDRIVER_OBJECT d, PDEVICE_OBJECT pdo) -> NTSTATUS {
        NTSTATUS s = IoCreateDevice(d, 0, nullptr, FILE_DEVICE_SMARTCARD, 0, FALSE, &fdo);
        if (NT_SUCCESS(s)) IoAttachDeviceToDeviceStack(fdo, pdo);
        return s;  // DO_DEVICE_INITIALIZING never cleared
    };
    // Leaving the flag set does not make addDevice fail: it passes on the driver's success and
    // records the violation.
    EXPECT_EQ(addDevice(drv, bus.device), STATUS_SUCCESS);
    EXPECT_TRUE(hasViolation("device still initializing"));
    // The device is detached and deleted before its driver, and before bus goes out of scope and
    // deletes the device below.
    IoDetachDevice(bus.device);
    IoDeleteDevice(fdo);
    deleteHostDriver(drv);
}

}  // namespace
}  // namespace vx::host::test
