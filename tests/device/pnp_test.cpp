// Start with the USB configuration, stop, query-remove, capabilities and
// removal, on a fake bus.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "driver/device/device_pnp.h"
#include "driver/device/messages.h"
#include "driver/link/pipe_transfer.h"
#include "driver/link/status_listener.h"
#include "tests/device/fake_stack.h"
#include "tools/mc/message_table.h"

namespace {

using vx::test::Bytes;
using vx::test::DriverFixture;
using vx::test::FakeBus;
using vx::test::FakeLibrary;
using vx::test::TransmitHeldInLibrary;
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

// A device plugged, its first use done, a handle open and (when asked) a
// tracking request pending, which keeps the standing read outstanding.
struct InUse : DriverFixture {
    host::Handle handle;
    std::optional<host::Request> track;
    explicit InUse(bool tracking = true) {
        plug();
        EXPECT_EQ(host::openDevice("\\Device\\VORTANEXDevice0", &handle), STATUS_SUCCESS);
        handle.deviceControlSync(IOCTL_SMARTCARD_GET_STATE, {}, 4);
        if (tracking) {
            track = handle.deviceControl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
            host::waitIdle();
            EXPECT_FALSE(track->done());
            EXPECT_EQ(bus->pendingReads(), 1u) << "the standing read";
        }
    }
    ~InUse() { handle.close(); }
};

ReaderPacket Command(UCHAR code) {
    ReaderPacket p{};
    p.Kind = PKT_CONTROL;
    p.Code = code;
    return p;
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
        // the whole header and nothing more: read, but without an interface 0
        StartFailure{"configuration of its header alone",
                     [](FakeBus& b) { b.configDescriptor = Bytes{0x09, 0x02, 0x09, 0x00, 0x00, 0x01, 0x00, 0x80, 0x32}; },
                     STATUS_INSUFFICIENT_RESOURCES, false},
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

// Between a stop and the next start no transfer runs: the standing read is
// ended by the stop, a transfer asked for meanwhile is refused without
// reaching the bus, and the start puts the standing read back.
TEST(Start, NoTransferRunsBetweenAStopAndTheNextStart) {
    InUse d;
    ASSERT_EQ(host::stopDevice(d.fdo()), STATUS_SUCCESS);
    EXPECT_EQ(d.bus->pendingReads(), 0u) << "the stop ends the standing read";
    EXPECT_FALSE(d.track->done()) << "the tracking request stays pending";
    size_t written = d.bus->writtenCount();
    ReaderPacket packet = Command(CMD_GET_CARD_STATUS);
    EXPECT_EQ(PipeTransfer(d.smartcard(), &packet, FALSE, 1000), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(PipeTransfer(d.smartcard(), &packet, TRUE, 1000), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(StartStatusRead(d.smartcard()), STATUS_INVALID_DEVICE_STATE);
    EXPECT_FALSE(d.reader()->StatusReadPending);
    EXPECT_EQ(d.bus->writtenCount(), written);
    EXPECT_EQ(d.bus->pendingReads(), 0u);

    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    EXPECT_EQ(d.bus->pendingReads(), 1u) << "the standing read is back";
    d.bus->reply({0x02, 0x81, 0x00, 0, 0, 0, 0, 0});  // the card leaves
    ASSERT_TRUE(d.track->wait(0));
    EXPECT_EQ(d.track->status(), STATUS_SUCCESS);
    EXPECT_EQ(PipeTransfer(d.smartcard(), &packet, FALSE, 1000), STATUS_SUCCESS);
}

// A transfer in flight when the pipe records are about to be replaced (a
// stop, or a start that comes without one) ends before the stop or the start
// goes on.
class TransferInFlight : public ::testing::TestWithParam<bool> {};

TEST_P(TransferInFlight, EndsBeforeThePipeRecordsAreReplaced) {
    const bool stopFirst = GetParam();
    InUse d(false);
    NTSTATUS readStatus = STATUS_PENDING;
    std::atomic<bool> readDone{false};
    host::Thread reader = host::spawn("direct read", [&] {
        ReaderPacket answer{};
        readStatus = PipeTransfer(d.smartcard(), &answer, TRUE, 0);  // no time limit
        readDone = true;
    });
    host::waitIdle();
    ASSERT_EQ(d.bus->pendingReads(), 1u);
    if (stopFirst) {
        ASSERT_EQ(host::stopDevice(d.fdo()), STATUS_SUCCESS);
        EXPECT_EQ(d.bus->pendingReads(), 0u) << "the stop returned with the read still on the old pipes";
    }
    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    EXPECT_EQ(d.bus->pendingReads(), 0u) << "the start replaced the pipes under a running read";
    host::waitIdle();
    if (!readDone.load()) d.bus->reply({0x02, 0x81, 0x01, 0, 0, 0, 0, 0});
    reader.join();
    EXPECT_EQ(readStatus, STATUS_CANCELLED);
    EXPECT_EQ(d.bus->abortedPipes().size(), 2u) << "the pipes are aborted once";
}

INSTANTIATE_TEST_SUITE_P(StopOrStart, TransferInFlight, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("Stop") : std::string("Start"); });

// The stop's abort of the pipes fails (the bus could not): the standing read
// it should have ended is still out. The stop does not return under it: after
// a short while it aborts the pipes again, and returns once the read has ended.
TEST(Stop, AFailedAbortIsMadeAgainUntilTheStandingReadHasEnded) {
    InUse d;
    d.bus->abortsToFail = 1;
    const uint64_t before = host::nowUs();
    ASSERT_EQ(host::stopDevice(d.fdo()), STATUS_SUCCESS);
    EXPECT_EQ(d.bus->pendingReads(), 0u) << "the stop returned with the standing read still out";
    EXPECT_EQ(d.bus->abortedPipes(), (std::vector<USBD_PIPE_HANDLE>{FakeBus::PipeHandle(0), FakeBus::PipeHandle(1)}))
        << "the pipes are aborted again once the first abort failed";
    EXPECT_GE(host::nowUs() - before, 100000u) << "the second abort comes after the pause";
    EXPECT_FALSE(d.track->done()) << "the tracking request stays pending";

    ASSERT_EQ(d.start(), STATUS_SUCCESS);
    EXPECT_EQ(d.bus->pendingReads(), 1u) << "the standing read is back";
    d.bus->reply({0x02, 0x81, 0x00, 0, 0, 0, 0, 0});  // the card leaves
    ASSERT_TRUE(d.track->wait(0));
    EXPECT_EQ(d.track->status(), STATUS_SUCCESS);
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
    EXPECT_EQ(d.ext()->IoCount, 1);
}

// A query-remove on a started device waits for the dispatches in progress,
// also after earlier requests have come and gone.
TEST(OtherPnp, QueryRemoveWaitsForADispatchInProgress) {
    InUse d(false);
    TransmitHeldInLibrary transmit(d.handle);
    std::atomic<bool> answered{false};
    NTSTATUS query = STATUS_PENDING;
    host::Thread querier = host::spawn("query-remove", [&] {
        query = host::sendPnp(d.fdo(), IRP_MN_QUERY_REMOVE_DEVICE);
        answered = true;
    });
    host::waitIdle();
    EXPECT_FALSE(answered.load()) << "the query did not wait for the transmit";
    transmit.release();
    querier.join();
    EXPECT_EQ(query, STATUS_SUCCESS);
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
    for (UCHAR minor : std::vector<UCHAR>{IRP_MN_QUERY_STOP_DEVICE, IRP_MN_QUERY_DEVICE_RELATIONS, 0x18})
        EXPECT_EQ(host::sendPnp(d.fdo(), minor), STATUS_NOT_SUPPORTED) << (int)minor;
    EXPECT_TRUE(d.ext()->Started);
    EXPECT_EQ(d.ext()->IoCount, 1);
}

// A function driver must not fail these on their way down: each reaches the
// bus with STATUS_SUCCESS set (the bus leaves the status as it finds it).
TEST(OtherPnp, StopSurpriseRemovalAndTheCancelRequestsGoDownSucceeded) {
    DriverFixture d;
    d.add();
    d.start();
    for (UCHAR minor : std::vector<UCHAR>{IRP_MN_CANCEL_REMOVE_DEVICE, IRP_MN_CANCEL_STOP_DEVICE, IRP_MN_STOP_DEVICE,
                                          IRP_MN_SURPRISE_REMOVAL})
        EXPECT_EQ(host::sendPnp(d.fdo(), minor), STATUS_SUCCESS) << (int)minor;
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

// The bus has taken the standing read's completion (a card event) and has
// still to run it when the removal aborts the pipes: the removal must not
// free the device under the listener.
TEST(Removal, WaitsForAStandingReadCompletionTheBusHasTaken) {
    InUse d;
    KEVENT taken, release;
    KeInitializeEvent(&taken, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    d.bus->setBeforeReadCompletes([&] {
        KeSetEvent(&taken, 0, FALSE);
        KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
    });
    host::Thread event = host::spawn("card event", [&] { d.bus->reply({0x02, 0x81, 0x00, 0, 0, 0, 0, 0}); });
    KeWaitForSingleObject(&taken, Executive, KernelMode, FALSE, nullptr);
    d.bus->setBeforeReadCompletes(nullptr);

    std::atomic<bool> removed{false};
    host::Thread remover = host::spawn("remove", [&] {
        d.remove();
        removed = true;
    });
    host::waitIdle();
    EXPECT_FALSE(removed.load()) << "the device went while the listener had still to run";
    KeSetEvent(&release, 0, FALSE);
    event.join();
    remover.join();
    EXPECT_TRUE(removed.load());
    ASSERT_TRUE(d.track->done());
    EXPECT_EQ(d.track->status(), STATUS_CANCELLED) << "removal cancels it before the listener runs";
    EXPECT_EQ(host::outstandingIrps(), 0u);
}

// A tracking request that reaches the library after the removal has looked
// for one (its dispatch was past the device-state check before the removal
// began) is not left behind on the device: it completes, cancelled.
TEST(Removal, ATrackingRequestStoredAfterRemovalBeganIsCompleted) {
    InUse d(false);
    std::atomic<bool> removed{false};
    host::Thread remover;
    FakeLibrary::get().onTracking = [&](ULONG) {
        remover = host::spawn("remove", [&] {
            d.remove();
            removed = true;
        });
        host::waitIdle();  // removal waits for this dispatch, its tracking request cancelled already
        EXPECT_EQ(d.ext()->DeviceState, (ULONG)DEVICE_STATE_REMOVING);
    };
    host::Request track = d.handle.deviceControl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    host::waitIdle();
    FakeLibrary::get().onTracking = nullptr;
    remover.join();
    EXPECT_TRUE(removed.load());
    ASSERT_TRUE(track.done()) << "left pending on a device that is gone";
    EXPECT_EQ(track.status(), STATUS_CANCELLED);
    EXPECT_EQ(track.information(), 0u);
}

TEST(Removal, ADeviceThatNeverStartedAbortsNothing) {
    DriverFixture d;
    d.add();
    d.remove();
    EXPECT_TRUE(d.bus->abortedPipes().empty());
    EXPECT_EQ(FakeLibrary::get().exitCalls.load(), 1);
}

}  // namespace
