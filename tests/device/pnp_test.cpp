// Start with the USB configuration, stop, query-remove, capabilities and
// removal, on a fake bus.
#include <gtest/gtest.h>

#include "driver/device/device_pnp.h"
#include "driver/device/messages.h"
#include "tests/device/fake_stack.h"
#include "tools/mc/message_table.h"

namespace {

using vx::test::Bytes;
using vx::test::DriverFixture;
using vx::test::FakeBus;
using vx::test::FakeLibrary;
namespace host = vx::host;

bool Logged(ULONG id, NTSTATUS* finalStatus = nullptr) {
    for (const auto& e : host::eventLog()) {
        if ((ULONG)e.errorCode == id) {
            if (finalStatus) *finalStatus = e.finalStatus;
            return true;
        }
    }
    return false;
}

bool InterfaceEnabled() {
    for (const auto& i : host::deviceInterfaces())
        if (i.interfaceClass.Data1 == GUID_DEVINTERFACE_SMARTCARD_READER.Data1) return i.enabled;
    return false;
}

TEST(Start, ConfiguresInterfaceZeroWithEightBytePipesAndLogsTheStart) {
    DriverFixture d;
    ASSERT_EQ(d.add(), STATUS_SUCCESS);
    EXPECT_FALSE(InterfaceEnabled()) << "enabled at start on WDM 1.10 systems";
    ASSERT_EQ(d.start(), STATUS_SUCCESS);

    EXPECT_TRUE(d.ext()->Started);
    EXPECT_EQ(d.bus->configReadLengths(), std::vector<uint32_t>{521});
    EXPECT_EQ(d.bus->maxTransferSizes(), (std::vector<ULONG>{8, 8}));
    ASSERT_NE(d.ext()->InputPipe, nullptr);
    EXPECT_EQ(d.ext()->InputPipe->PipeHandle, FakeBus::PipeHandle(0));
    EXPECT_EQ(d.ext()->OutputPipe->PipeHandle, FakeBus::PipeHandle(1));
    ASSERT_NE(d.ext()->DeviceDescriptor, nullptr);
    EXPECT_EQ(d.ext()->DeviceDescriptor->bLength, 0x12);
    EXPECT_EQ(d.ext()->ConfigurationDescriptor->wTotalLength, 0x20);
    EXPECT_TRUE(InterfaceEnabled());
    NTSTATUS final = -1;
    EXPECT_TRUE(Logged(MSG_DEVICE_STARTED, &final));
    EXPECT_EQ(final, STATUS_SUCCESS);
    auto log = host::eventLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].ioObject, d.fdo());
    EXPECT_EQ(log[0].entrySize, 152u);
    EXPECT_EQ(RenderMessage((uint32_t)log[0].errorCode), "QUORLANX: Device Lumtarra started!.");
    EXPECT_TRUE(d.bus->written().empty()) << "the start sends nothing to the reader";
}

TEST(Start, NoErrorLogEntryToBeHadDoesNotStopTheStart) {
    DriverFixture d;
    d.add();
    host::failAllocationsWithTag(host::kTagErrorLog);
    EXPECT_EQ(d.start(), STATUS_SUCCESS);
    host::clearAllocationFaults();
    EXPECT_TRUE(d.ext()->Started);
    EXPECT_TRUE(host::eventLog().empty());
}

TEST(Start, ALongConfigurationIsReadAgainIntoABufferOfItsLength) {
    DriverFixture d;
    d.bus->configDescriptor = vx::test::PaddedConfigDescriptor(600);
    d.add();
    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    EXPECT_EQ(d.bus->configReadLengths(), (std::vector<uint32_t>{521, 600}));
    EXPECT_EQ(d.ext()->ConfigurationDescriptor->wTotalLength, 600);
}

TEST(Start, ExactlyTheFirstBufferIsReadOnce) {
    DriverFixture d;
    d.bus->configDescriptor = vx::test::PaddedConfigDescriptor(521);
    d.add();
    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    EXPECT_EQ(d.bus->configReadLengths(), std::vector<uint32_t>{521});
}

struct StartFailure {
    const char* what;
    std::function<void(FakeBus&)> arrange;
    NTSTATUS status;
    bool startedAfter;
};

class StartFails : public ::testing::TestWithParam<StartFailure> {};

TEST_P(StartFails, CompletesTheStartWithTheFailureAndLogsNothing) {
    const StartFailure& c = GetParam();
    DriverFixture d;
    d.add();
    c.arrange(*d.bus);
    EXPECT_EQ(d.start(), c.status);
    EXPECT_EQ(d.ext()->Started != 0, c.startedAfter);
    EXPECT_FALSE(Logged(MSG_DEVICE_STARTED));
    if (!c.startedAfter) {
        EXPECT_EQ(d.ext()->InputPipe, nullptr);
    }
    host::clearServiceFaults();
    // Removal after the failed start leaves nothing behind (checked when the run ends).
}

Bytes AltSettingOneOnly() {
    Bytes c = vx::test::DefaultConfigDescriptor();
    c[12] = 1;  // bAlternateSetting of the only interface
    return c;
}

Bytes OneEndpoint() {
    Bytes c = vx::test::DefaultConfigDescriptor();
    c[13] = 1;       // bNumEndpoints
    c.resize(25);    // drop the OUT endpoint
    c[2] = 25;
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFails,
    ::testing::Values(
        StartFailure{"device descriptor read fails", [](FakeBus& b) { b.deviceDescriptorStatus = STATUS_UNSUCCESSFUL; },
                     STATUS_INSUFFICIENT_RESOURCES, false},
        StartFailure{"configuration read returns nothing", [](FakeBus& b) { b.configReadReturnsNothing = true; },
                     STATUS_DEVICE_DATA_ERROR, false},
        StartFailure{"configuration shorter than its header",
                     [](FakeBus& b) { b.configDescriptor = Bytes{0x09, 0x02, 0x06, 0x00, 0x01, 0x01}; },
                     STATUS_DEVICE_DATA_ERROR, false},
        StartFailure{"interface 0 only with alternate setting 1",
                     [](FakeBus& b) { b.configDescriptor = AltSettingOneOnly(); }, STATUS_INSUFFICIENT_RESOURCES, false},
        StartFailure{"interface with one pipe", [](FakeBus& b) { b.configDescriptor = OneEndpoint(); },
                     STATUS_DEVICE_CONFIGURATION_ERROR, false},
        StartFailure{"bus reports fewer pipes than the descriptor", [](FakeBus& b) { b.pipesOverride = 1; },
                     STATUS_DEVICE_CONFIGURATION_ERROR, false},
        StartFailure{"select configuration refused", [](FakeBus& b) { b.selectStatus = STATUS_DEVICE_NOT_CONNECTED; },
                     STATUS_DEVICE_NOT_CONNECTED, false},
        StartFailure{"interface cannot be enabled",
                     [](FakeBus&) { host::failService(host::Service::SetDeviceInterfaceState, STATUS_ACCESS_DENIED); },
                     STATUS_ACCESS_DENIED, true}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Start, ASecondStartAfterAStopReplacesTheFirstStartsBuffers) {
    DriverFixture d;
    d.add();
    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    size_t blocks = host::outstandingPoolBlocks(VORTANEX_POOL_TAG);
    host::stopDevice(d.fdo());  // passed down; the bus leaves its status
    EXPECT_NE(d.ext()->InputPipe, nullptr) << "a stop leaves the device configured";
    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    EXPECT_EQ(host::outstandingPoolBlocks(VORTANEX_POOL_TAG), blocks);
    EXPECT_EQ(d.bus->configReadLengths().size(), 2u);
}

TEST(Start, EveryAllocationFailureEndsCleanly) {
    // Each run makes one more allocation of the add-and-start fail, until one
    // gets through untouched; every run must end without leak or crash.
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        bool reached;
        {
            DriverFixture d;
            uint64_t base = host::allocationCount();
            host::failNthAllocation(n);
            NTSTATUS added = d.add();
            if (NT_SUCCESS(added)) d.start();
            reached = host::allocationCount() - base >= n;
            host::clearAllocationFaults();
        }
        if (!reached) break;
        ASSERT_LT(n, 200u);
    }
}

// ---------------------------------------------------------------- other requests

TEST(OtherPnp, QueryRemoveBeforeStartKeepsItsStatusAndAfterStartSucceeds) {
    DriverFixture d;
    d.add();
    EXPECT_EQ(host::sendPnp(d.fdo(), IRP_MN_QUERY_REMOVE_DEVICE), STATUS_NOT_SUPPORTED);
    d.start();
    EXPECT_EQ(host::sendPnp(d.fdo(), IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(host::sendPnp(d.fdo(), IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(d.ext()->IoCount, 1);
}

TEST(OtherPnp, CapabilitiesAreEditedOnTheWayUp) {
    DriverFixture d;
    d.add();
    DEVICE_CAPABILITIES caps{};
    ASSERT_EQ(host::queryCapabilities(d.fdo(), &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
    EXPECT_EQ(caps.Removable, 1u) << "what the bus reported stays";
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    for (int s = PowerSystemSleeping1; s <= PowerSystemHibernate; ++s) EXPECT_EQ(caps.DeviceState[s], PowerDeviceD3);
    EXPECT_EQ(caps.SystemWake, PowerSystemWorking);
    EXPECT_EQ(d.ext()->IoCount, 1);
}

TEST(OtherPnp, UnknownMinorsGoDownUntouched) {
    DriverFixture d;
    d.add();
    d.start();
    for (UCHAR minor : std::vector<UCHAR>{IRP_MN_STOP_DEVICE, IRP_MN_SURPRISE_REMOVAL, IRP_MN_QUERY_DEVICE_RELATIONS, 0x18})
        EXPECT_EQ(host::sendPnp(d.fdo(), minor), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(d.ext()->Started);
    EXPECT_EQ(d.ext()->IoCount, 1);
}

// ---------------------------------------------------------------- removal

TEST(Removal, CancelsTrackingBeforeAbortingThePipesAndReleasesEverything) {
    DriverFixture d;
    d.plug();
    host::Handle h;
    ASSERT_EQ(host::openDevice("\\Device\\VORTANEXDevice0", &h), STATUS_SUCCESS);
    h.deviceControlSync(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    host::Request track = h.deviceControl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    host::waitIdle();
    ASSERT_FALSE(track.done());
    h.close();  // the cleanup cancels it...
    ASSERT_TRUE(track.done());
    EXPECT_EQ(track.status(), STATUS_CANCELLED);

    // ...and without a cleanup, removal does.
    NTSTATUS trackStatus = STATUS_PENDING;
    host::Thread tracker = host::spawn("tracker", [&] {
        trackStatus = host::sendIrp(d.fdo(), IRP_MJ_DEVICE_CONTROL, 0, [](PIO_STACK_LOCATION s) {
            s->Parameters.DeviceIoControl.IoControlCode = IOCTL_SMARTCARD_IS_PRESENT;
        });
    });
    host::waitIdle();
    ASSERT_NE(d.smartcard()->OsData->NotificationIrp, nullptr);
    PDEVICE_OBJECT fdo = d.fdo();
    d.remove();
    tracker.join();
    EXPECT_EQ(trackStatus, STATUS_CANCELLED);
    EXPECT_EQ(d.bus->abortedPipes(), (std::vector<USBD_PIPE_HANDLE>{FakeBus::PipeHandle(0), FakeBus::PipeHandle(1)}));
    EXPECT_EQ(d.bus->pnpMinors().back(), IRP_MN_REMOVE_DEVICE);
    EXPECT_FALSE(host::deviceAlive(fdo));
    EXPECT_FALSE(InterfaceEnabled());
    EXPECT_EQ(FakeLibrary::get().exitCalls.load(), 1);
    EXPECT_EQ(host::outstandingPoolBlocks(VORTANEX_POOL_TAG), 1u) << "only ParametersPath, until unload";
    EXPECT_EQ(host::outstandingIrps(), 0u);
}

TEST(Removal, ADeviceThatNeverStartedAbortsNothing) {
    DriverFixture d;
    d.add();
    d.remove();
    EXPECT_TRUE(d.bus->abortedPipes().empty());
    EXPECT_EQ(FakeLibrary::get().exitCalls.load(), 1);
}

}  // namespace
