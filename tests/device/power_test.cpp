// System sleep and wake, device power requests, on a fake bus.
#include <gtest/gtest.h>

#include "driver/device/device_power.h"
#include "tests/device/fake_stack.h"

namespace {

using vx::test::Bytes;
using vx::test::DriverFixture;
using vx::test::FakeBus;
namespace host = vx::host;

const ULONG kDevice = 0x100;

struct Powered : DriverFixture {
    host::Handle handle;
    explicit Powered(uint8_t present) {
        plug();
        bus->autoAnswer = vx::test::ReaderAnswers(present);
        EXPECT_EQ(host::openDevice("\\Device\\VORTANEXDevice0", &handle), STATUS_SUCCESS);
        handle.deviceControlSync(IOCTL_SMARTCARD_GET_STATE, {}, 4);  // first use
    }
    ~Powered() { handle.close(); }

    NTSTATUS devicePower(DEVICE_POWER_STATE state) {
        return host::sendIrp(fdo(), IRP_MJ_POWER, IRP_MN_SET_POWER, [state](PIO_STACK_LOCATION s) {
            s->Parameters.Power.Type = DevicePowerState;
            s->Parameters.Power.State.DeviceState = state;
        });
    }
};

TEST(Sleep, SystemSleepAsksForD3SavesTheCardStateAndAbortsBothPipes) {
    Powered d(1);
    host::Request track = d.handle.deviceControl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    host::waitIdle();
    ASSERT_EQ(d.bus->pendingReads(), 1u);

    ASSERT_EQ(host::setSystemPower(d.fdo(), PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(d.reader()->SavedCardState, (ULONG)SCARD_PRESENT);
    EXPECT_EQ(d.bus->abortedPipes(), (std::vector<USBD_PIPE_HANDLE>{FakeBus::PipeHandle(0), FakeBus::PipeHandle(1)}));
    EXPECT_EQ(d.bus->pendingReads(), 0u) << "the standing read ended";
    EXPECT_FALSE(track.done()) << "the tracking request waits through the sleep";
    EXPECT_EQ(d.ext()->DevicePowerState, (ULONG)PowerDeviceD3);
    EXPECT_EQ(d.ext()->SystemPowerState, (ULONG)PowerSystemSleeping3);
    EXPECT_EQ(host::reportedDevicePower(d.fdo()), PowerDeviceD3);
    auto seen = d.bus->powerRequests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair((UCHAR)IRP_MN_SET_POWER, kDevice | PowerDeviceD3));
    EXPECT_EQ(seen[1], std::make_pair((UCHAR)IRP_MN_SET_POWER, (ULONG)PowerSystemSleeping3));
    // The device request runs on the power manager's thread: its dispatch may
    // still be on its way out (count held) when the system request has ended,
    // but D3 is recorded before the request went down.
    host::waitIdle();
    EXPECT_EQ(d.ext()->IoCount, 1);

    // Deeper still while already in D3: no new device request.
    ASSERT_EQ(host::setSystemPower(d.fdo(), PowerSystemHibernate), STATUS_SUCCESS);
    EXPECT_EQ(d.bus->powerRequests().size(), 3u);
    // The same state again: passed down, no device request.
    ASSERT_EQ(host::setSystemPower(d.fdo(), PowerSystemHibernate), STATUS_SUCCESS);
    EXPECT_EQ(d.bus->powerRequests().size(), 4u);
    host::setSystemPower(d.fdo(), PowerSystemWorking);
}

struct WakeCase {
    const char* what;
    uint8_t before, after;  // card status byte 2 at first use and after wake
    bool trackingCompletes;
    ULONG state;
};

class Wake : public ::testing::TestWithParam<WakeCase> {};

TEST_P(Wake, CardStateAfterWakeIsReportedOrTheStandingReadRestarts) {
    const WakeCase& c = GetParam();
    Powered d(c.before);
    host::Request track =
        d.handle.deviceControl(c.before ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    host::waitIdle();
    ASSERT_EQ(host::setSystemPower(d.fdo(), PowerSystemSleeping3), STATUS_SUCCESS);
    size_t written = d.bus->writtenCount();
    d.bus->autoAnswer = vx::test::ReaderAnswers(c.after);

    ASSERT_EQ(host::setSystemPower(d.fdo(), PowerSystemWorking), STATUS_SUCCESS);
    host::waitIdle();
    auto packets = d.bus->written();
    ASSERT_EQ(packets.size(), written + 1);
    EXPECT_EQ(packets.back(), (Bytes{0x02, 0x09, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(d.smartcard()->ReaderCapabilities.CurrentState, c.state);
    EXPECT_EQ(track.done(), c.trackingCompletes);
    if (c.trackingCompletes) {
        EXPECT_EQ(track.status(), STATUS_SUCCESS);
        EXPECT_EQ(d.bus->pendingReads(), 0u);
    } else {
        EXPECT_EQ(d.bus->pendingReads(), 1u) << "the standing read is back";
    }
    EXPECT_EQ(d.ext()->DevicePowerState, (ULONG)PowerDeviceD0);
    EXPECT_EQ(d.ext()->SystemPowerState, (ULONG)PowerSystemWorking);
    EXPECT_EQ(host::reportedDevicePower(d.fdo()), PowerDeviceD0);
    EXPECT_EQ(d.ext()->IoCount, 1);
    EXPECT_TRUE(d.reader()->ReaderInitialized) << "no second first use";
}

INSTANTIATE_TEST_SUITE_P(
    CardStates, Wake,
    ::testing::Values(WakeCase{"inserted during sleep", 0, 1, true, SCARD_PRESENT},
                      WakeCase{"empty before and after", 0, 0, false, SCARD_ABSENT},
                      WakeCase{"present before and after", 1, 1, true, SCARD_PRESENT},
                      WakeCase{"removed during sleep", 1, 0, true, SCARD_ABSENT}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Wake, SilentReaderAfterWakeReportsAnUnknownState) {
    Powered d(0);
    host::Request track = d.handle.deviceControl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    host::waitIdle();
    host::setSystemPower(d.fdo(), PowerSystemSleeping3);
    d.bus->autoAnswer = nullptr;
    uint64_t before = host::nowUs();
    ASSERT_EQ(host::setSystemPower(d.fdo(), PowerSystemWorking), STATUS_SUCCESS);
    host::waitIdle();
    EXPECT_EQ((host::nowUs() - before) / 1000, 1000u) << "one read with the 1000 ms limit";
    EXPECT_EQ(d.smartcard()->ReaderCapabilities.CurrentState, (ULONG)SCARD_UNKNOWN);
    EXPECT_TRUE(track.done());
    EXPECT_EQ(d.ext()->DevicePowerState, (ULONG)PowerDeviceD0);
}

// The power-up's card-status read passes over stale data packets for 1000 ms
// in all, to the microsecond: an answer that comes after stale packets but
// before the limit ends is taken; once stale packets have used up the limit
// (the last one just as it ends, taken by a read issued with under a
// millisecond left), the state is unknown and a later answer is not waited for.
TEST(Wake, StalePacketsAndTheAnswerNearTheEndOfTheLimit) {
    struct Packet {
        uint64_t atUs;  // after the card-status command
        bool answer;    // the status "card present", else a stale data packet
    };
    const struct Case {
        const char* name;
        std::vector<Packet> packets;
        ULONG state;
    } cases[] = {
        {"the answer just before the end", {{999950, false}, {999970, true}}, SCARD_PRESENT},
        {"the limit used up by stale packets", {{999600, false}, {1000300, false}, {1500000, true}}, SCARD_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Powered d(0);
        host::Request track = d.handle.deviceControl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
        host::waitIdle();
        host::setSystemPower(d.fdo(), PowerSystemSleeping3);
        FakeBus* bus = d.bus;
        std::vector<host::TimerId> timers;
        d.bus->autoAnswer = [&c, bus, &timers](const Bytes& p) -> std::vector<Bytes> {
            if (p.size() < 2 || p[0] != PKT_CONTROL || p[1] != CMD_GET_CARD_STATUS) return {};
            for (const Packet& k : c.packets) {
                const Bytes packet = k.answer ? Bytes{PKT_CONTROL, 0x81, 0x01, 0, 0, 0, 0, 0}
                                              : Bytes{PKT_DATA, 0x02, 0x90, 0x00, 0, 0, 0, 0};
                timers.push_back(host::schedule(k.atUs, [bus, packet] { bus->reply(packet); }));
            }
            return {};
        };
        const uint64_t before = host::nowUs();
        ASSERT_EQ(host::setSystemPower(d.fdo(), PowerSystemWorking), STATUS_SUCCESS);
        host::waitIdle();
        EXPECT_LT(host::nowUs() - before, 1001000u) << "the wake waited past the limit";
        EXPECT_EQ(d.smartcard()->ReaderCapabilities.CurrentState, c.state);
        EXPECT_TRUE(track.done());
        EXPECT_EQ(d.ext()->DevicePowerState, (ULONG)PowerDeviceD0);
        for (host::TimerId t : timers) host::cancelTimer(t);
    }
}

// The abort of the power-down fails (the bus cannot, or its request cannot
// be allocated): the standing read it should have ended is still outstanding
// at the wake. The power-up's card-status read is never issued beside it.
TEST(Wake, ReadsThatAFailedPowerDownAbortLeftAreEndedBeforeThePowerUpReads) {
    struct Case {
        const char* what;
        int abortsToFail;  // the first fails at the power-down, a second one at the power-up
        size_t abortsAtWake;
        bool statusRead;
        ULONG state;
    } cases[] = {
        {"aborted again at the wake", 1, 2, true, SCARD_PRESENT},
        {"the abort at the wake fails too: nothing is read", 2, 0, false, SCARD_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Powered d(1);
        host::Request track = d.handle.deviceControl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
        host::waitIdle();
        ASSERT_EQ(d.bus->pendingReads(), 1u);

        d.bus->abortsToFail = c.abortsToFail;
        ASSERT_EQ(host::setSystemPower(d.fdo(), PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(d.bus->pendingReads(), 1u) << "the standing read outlived the power-down";
        const size_t aborted = d.bus->abortedPipes().size();
        const size_t written = d.bus->writtenCount();

        ASSERT_EQ(host::setSystemPower(d.fdo(), PowerSystemWorking), STATUS_SUCCESS);
        host::waitIdle();
        EXPECT_EQ(d.bus->mostPendingReads(), 1u) << "never two reads on the input pipe";
        EXPECT_EQ(d.bus->abortedPipes().size() - aborted, c.abortsAtWake);
        EXPECT_EQ(d.bus->writtenCount() - written, c.statusRead ? 1u : 0u);
        EXPECT_EQ(d.smartcard()->ReaderCapabilities.CurrentState, c.state);
        EXPECT_TRUE(track.done()) << "the state after the wake is reported";
        EXPECT_EQ(d.ext()->DevicePowerState, (ULONG)PowerDeviceD0);
        EXPECT_EQ(d.ext()->IoCount, 1);
    }
}

// The power-up's CMD_GET_CARD_STATUS is written once more when its write is
// cancelled (the pipe still finishing the power-down's abort), never a third
// time, and not after any other failure.
TEST(Wake, ACancelledCardStatusWriteIsMadeOnceMore) {
    const struct {
        const char* what;
        int writesToFail;
        NTSTATUS failure;
        size_t failed, written;
        ULONG state;
    } cases[] = {
        {"cancelled once", 1, STATUS_CANCELLED, 1, 1, SCARD_PRESENT},
        {"cancelled twice", 2, STATUS_CANCELLED, 2, 0, SCARD_UNKNOWN},
        {"another failure", 1, STATUS_UNSUCCESSFUL, 1, 0, SCARD_UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Powered d(1);
        ASSERT_EQ(host::setSystemPower(d.fdo(), PowerSystemSleeping3), STATUS_SUCCESS);
        const size_t written = d.bus->writtenCount();
        d.bus->writeFailStatus = c.failure;
        d.bus->writesToFail = c.writesToFail;
        ASSERT_EQ(host::setSystemPower(d.fdo(), PowerSystemWorking), STATUS_SUCCESS);
        host::waitIdle();
        EXPECT_EQ(d.bus->failedWrites(), c.failed);
        EXPECT_EQ(d.bus->writtenCount() - written, c.written);
        EXPECT_EQ(d.smartcard()->ReaderCapabilities.CurrentState, c.state);
        EXPECT_EQ(d.ext()->DevicePowerState, (ULONG)PowerDeviceD0);
        EXPECT_EQ(d.ext()->IoCount, 1);
    }
}

// The power manager cannot make the device request that a system request
// needs: the system request ends with that status, is not passed down, and
// the device stays where it was.
TEST(Sleep, ASystemRequestWhoseDeviceRequestCannotBeMadeEndsWithItsStatus) {
    Powered d(1);
    size_t seen = d.bus->powerRequests().size();
    host::failIrpAllocations(true);
    EXPECT_EQ(host::setSystemPower(d.fdo(), PowerSystemSleeping3), STATUS_INSUFFICIENT_RESOURCES);
    host::clearAllocationFaults();
    EXPECT_EQ(d.bus->powerRequests().size(), seen) << "nothing passed down";
    EXPECT_EQ(d.ext()->DevicePowerState, (ULONG)PowerDeviceD0);
    EXPECT_EQ(d.bus->abortedPipes().size(), 0u);
    EXPECT_EQ(d.ext()->IoCount, 1);
    // Back to working: the device is in D0 already, so its request ends at once.
    ASSERT_EQ(host::setSystemPower(d.fdo(), PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(d.ext()->SystemPowerState, (ULONG)PowerSystemWorking);

    ASSERT_EQ(host::setSystemPower(d.fdo(), PowerSystemSleeping3), STATUS_SUCCESS);
    seen = d.bus->powerRequests().size();
    host::failIrpAllocations(true);
    EXPECT_EQ(host::setSystemPower(d.fdo(), PowerSystemWorking), STATUS_INSUFFICIENT_RESOURCES);
    host::clearAllocationFaults();
    EXPECT_EQ(d.bus->powerRequests().size(), seen) << "nothing passed down";
    EXPECT_EQ(d.ext()->DevicePowerState, (ULONG)PowerDeviceD3);
    EXPECT_EQ(d.ext()->SystemPowerState, (ULONG)PowerSystemSleeping3) << "set only once the device is up";
    EXPECT_EQ(d.ext()->IoCount, 1);
    ASSERT_EQ(host::setSystemPower(d.fdo(), PowerSystemWorking), STATUS_SUCCESS);
    host::waitIdle();
    EXPECT_EQ(d.ext()->DevicePowerState, (ULONG)PowerDeviceD0);
}

TEST(DevicePower, D2IsAPowerDownRecordedAsD3AndD0InD0CompletesAtOnce) {
    Powered d(1);
    size_t seen = d.bus->powerRequests().size();
    EXPECT_EQ(d.devicePower(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(d.bus->powerRequests().size(), seen) << "not passed down";

    EXPECT_EQ(d.devicePower(PowerDeviceD2), STATUS_SUCCESS);
    EXPECT_EQ(d.ext()->DevicePowerState, (ULONG)PowerDeviceD3);
    EXPECT_EQ(host::reportedDevicePower(d.fdo()), PowerDeviceD2);
    EXPECT_EQ(d.bus->abortedPipes().size(), 2u);
    EXPECT_EQ(d.ext()->IoCount, 1);
    EXPECT_EQ(d.devicePower(PowerDeviceD0), STATUS_SUCCESS);
    host::waitIdle();
    EXPECT_EQ(d.ext()->DevicePowerState, (ULONG)PowerDeviceD0);
    EXPECT_EQ(d.ext()->IoCount, 1);
}

TEST(DevicePower, APowerUpTheBusFailsLeavesTheDeviceInD3WithoutTraffic) {
    Powered d(1);
    d.devicePower(PowerDeviceD3);
    size_t written = d.bus->writtenCount();
    d.bus->powerUpStatus = STATUS_DEVICE_POWER_FAILURE;
    EXPECT_EQ(d.devicePower(PowerDeviceD0), STATUS_DEVICE_POWER_FAILURE);
    host::waitIdle();
    EXPECT_EQ(d.ext()->DevicePowerState, (ULONG)PowerDeviceD3);
    EXPECT_EQ(d.bus->writtenCount(), written);
    EXPECT_EQ(d.ext()->IoCount, 1);
    d.bus->powerUpStatus = STATUS_SUCCESS;
}

TEST(DevicePower, QueriesAndOtherMinorsGoDownUntouched) {
    Powered d(1);
    EXPECT_EQ(host::querySystemPower(d.fdo(), PowerSystemSleeping3), STATUS_SUCCESS);
    auto seen = d.bus->powerRequests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, IRP_MN_QUERY_POWER);
    EXPECT_EQ(d.ext()->DevicePowerState, (ULONG)PowerDeviceD0);
    EXPECT_EQ(d.bus->abortedPipes().size(), 0u);
    EXPECT_EQ(d.ext()->IoCount, 1);
}

TEST(DevicePower, WakeWhileAWorkItemCannotBeHadStillEndsThePowerUp) {
    Powered d(1);
    host::Request track = d.handle.deviceControl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    host::waitIdle();
    host::setSystemPower(d.fdo(), PowerSystemSleeping3);
    host::failAllocationsWithTag(host::kTagWorkItem);
    ASSERT_EQ(host::setSystemPower(d.fdo(), PowerSystemWorking), STATUS_SUCCESS);
    host::clearAllocationFaults();
    host::waitIdle();
    EXPECT_EQ(d.ext()->DevicePowerState, (ULONG)PowerDeviceD0);
    EXPECT_TRUE(track.done()) << "the state is reported as unknown";
    EXPECT_EQ(d.smartcard()->ReaderCapabilities.CurrentState, (ULONG)SCARD_UNKNOWN);
    EXPECT_EQ(d.ext()->IoCount, 1);
}

}  // namespace
