// Device-control admission, the first-use initialisation and its registry
// setting, create and cleanup, with the driver loaded on a fake bus.
#include <gtest/gtest.h>

#include "driver/device/device_dispatch.h"
#include "tests/device/fake_stack.h"

namespace {

using vx::test::Bytes;
using vx::test::DriverFixture;
using vx::test::FakeLibrary;
namespace host = vx::host;

// Fills up with zeros to the eight bytes of a reader packet: {0x02, 0x09} becomes 02 09 00 00 00
// 00 00 00. A longer list would be cut to eight.
Bytes Packet(std::initializer_list<uint8_t> b) {
    Bytes p(b);
    p.resize(8, 0);
    return p;
}

// IRP_MJ_CLEANUP for the handle whose file object is given.
NTSTATUS Cleanup(PDEVICE_OBJECT device, PFILE_OBJECT file) {
    // Sending the bare IRP leaves the handle open, so a test can go on using it and close it
    // later. The file object tells the driver whose requests to cancel.
    return host::sendIrp(device, IRP_MJ_CLEANUP, 0, [file](PIO_STACK_LOCATION s) { s->FileObject = file; });
}

// A started device with one open handle and no request sent yet, so the first use still lies ahead
// of the test. The constructor checks with EXPECT because the fatal ASSERT macros cannot be used
// in a constructor.
struct Plugged : DriverFixture {
    host::Handle handle;
    Plugged() {
        plug();
        EXPECT_TRUE(ext()->Started);
        EXPECT_EQ(host::openDevice("\\Device\\VORTANEXDevice0", &handle), STATUS_SUCCESS);
    }
    // Runs before the base fixture's destructor, so the handle is closed while the device is still
    // there.
    ~Plugged() { handle.close(); }
    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::vector<ULONG> libraryCodes() {
        std::lock_guard<std::mutex> l(FakeLibrary::get().mu);
        return FakeLibrary::get().controlCodes;
    }
};

// ---------------------------------------------------------------- first use

struct FirstUseCase {
    const char* what;
    std::vector<Bytes> answers;  // to CMD_GET_CARD_STATUS, then CMD_GET_VERSION; empty: no answer
    ULONG state;
    // Expected firmware version; 3.0.0 stands wherever no valid version answer arrives.
    UCHAR major, minor;
    USHORT build;
};

class FirstUse : public ::testing::TestWithParam<FirstUseCase> {};

TEST_P(FirstUse, CardStateAndFirmwareVersionFromTheReader) {
    const FirstUseCase& c = GetParam();
    Plugged d;
    // With the automatic answers off, the reader says just what the case queues below, and nothing
    // at all if the list is empty.
    d.bus->autoAnswer = nullptr;
    // The answers are queued before anything is asked, so the reads of the first use take them
    // strictly in this order, whichever command was written last.
    for (const Bytes& a : c.answers) d.bus->reply(a);
    EXPECT_EQ(d.smartcard()->ReaderCapabilities.CurrentState, (ULONG)SCARD_PRESENT) << "until the first request";

    host::IoResult r = d.handle.deviceControlSync(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // Comparing the whole list fixes the order of the two commands and also shows that a missing
    // or wrong answer leads to no retry.
    EXPECT_EQ(d.bus->written(), (std::vector<Bytes>{Packet({0x02, 0x09}), Packet({0x02, 0x0E})}));
    EXPECT_EQ(d.smartcard()->ReaderCapabilities.CurrentState, c.state);
    // The version answer holds the build in byte 2, the minor number in byte 3 and the major
    // number in byte 4, so 02 83 05 01 02 reads as 2.1.5.
    EXPECT_EQ(d.smartcard()->VendorAttr.IfdVersion.VersionMajor, c.major);
    EXPECT_EQ(d.smartcard()->VendorAttr.IfdVersion.VersionMinor, c.minor);
    EXPECT_EQ(d.smartcard()->VendorAttr.IfdVersion.BuildNumber, c.build);
    EXPECT_TRUE(d.reader()->ReaderInitialized);
    // Cleared even when the answers were missing or wrong, which is why a failed first use is not
    // repeated.
    EXPECT_FALSE(d.reader()->FirstUsePending);

    // Never again, not even after a failed step.
    d.handle.deviceControlSync(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    // The second request reaches the library, making two codes there, but adds no packet to the
    // two already written.
    EXPECT_EQ(d.bus->writtenCount(), 2u);
    EXPECT_EQ(d.libraryCodes().size(), 2u);
}

// The last case traced: 82 00 answers the status command, so the state is absent. The version read
// then passes over four events, 81 01, 81 00, 81 01 and 81 00, recording each, which leaves
// absent. The fifth, 81 01, is taken as the version answer; its kind is not 0x83, so the version
// falls back to 3.0.0 and the state stays absent. The valid version packet behind it comes too
// late.
INSTANTIATE_TEST_SUITE_P(
    Answers, FirstUse,
    ::testing::Values(
        FirstUseCase{"card present, version 2.1.5",
                     {Packet({0x02, 0x81, 0x01}), Packet({0x02, 0x83, 0x05, 0x01, 0x02})}, SCARD_PRESENT, 2, 1, 5},
        FirstUseCase{"reader empty; byte 0 of the version not examined",
                     {Packet({0x02, 0x81, 0x00}), Packet({0x77, 0x83, 0xFE, 0x07, 0x04})}, SCARD_ABSENT, 4, 7, 0xFE},
        FirstUseCase{"any non-zero byte 2 is a card; wrong version kind falls back",
                     {Packet({0x02, 0x81, 0x05}), Packet({0x02, 0x84, 0x05, 0x01, 0x02})}, SCARD_PRESENT, 3, 0, 0},
        FirstUseCase{"silent reader: state unknown, version 3.0.0", {}, SCARD_UNKNOWN, 3, 0, 0},
        // The card moves between the two answers: its event comes before the
        // version and is recorded, and the version is read on.
        FirstUseCase{"card inserted before the version answer",
                     {Packet({0x02, 0x82, 0x00}), Packet({0x02, 0x81, 0x01}), Packet({0x02, 0x83, 0x05, 0x01, 0x02})},
                     SCARD_PRESENT, 2, 1, 5},
        FirstUseCase{"card removed before the version answer",
                     {Packet({0x02, 0x82, 0x01}), Packet({0x02, 0x81, 0x00}), Packet({0x02, 0x83, 0x05, 0x01, 0x02})},
                     SCARD_ABSENT, 2, 1, 5},
        FirstUseCase{"an event, then no version answer",
                     {Packet({0x02, 0x82, 0x00}), Packet({0x02, 0x81, 0x01})}, SCARD_PRESENT, 3, 0, 0},
        FirstUseCase{"events are passed over four times at most; the fifth is not the version",
                     {Packet({0x02, 0x82, 0x00}), Packet({0x02, 0x81, 0x01}), Packet({0x02, 0x81, 0x00}),
                      Packet({0x02, 0x81, 0x01}), Packet({0x02, 0x81, 0x00}), Packet({0x02, 0x81, 0x01}),
                      Packet({0x02, 0x83, 0x05, 0x01, 0x02})},
                     SCARD_ABSENT, 3, 0, 0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(FirstUseTiming, SilentReaderCostsTheTwoReplyLimitsOnly) {
    Plugged d;
    d.bus->autoAnswer = nullptr;
    uint64_t before = host::nowUs();
    d.handle.deviceControlSync(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    // Two reads with ReplyTimeout (1900 ms); the writes complete at once.
    EXPECT_EQ((host::nowUs() - before) / 1000, 3800u);
}

TEST(FirstUseTiming, ACardEventDoesNotLengthenTheVersionWait) {
    Plugged d;
    d.bus->autoAnswer = nullptr;
    // This packet answers the status command; the next one is then met by the version read as a
    // card event, and no version follows.
    d.bus->reply(Packet({0x02, 0x82, 0x00}));
    d.bus->reply(Packet({0x02, 0x81, 0x01}));
    uint64_t before = host::nowUs();
    d.handle.deviceControlSync(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    // The event comes at once; the version read still ends 1900 ms after it
    // began, not 1900 ms after the event.
    EXPECT_EQ((host::nowUs() - before) / 1000, 1900u);
    // The status answer said absent, so present can only come from the event, which is kept
    // although the version read timed out.
    EXPECT_EQ(d.smartcard()->ReaderCapabilities.CurrentState, (ULONG)SCARD_PRESENT);
}

// The initialisation comes before the check of the control code: the two commands are written,
// then the eject code is refused without reaching the library.
TEST(FirstUseTiming, ARefusedFirstRequestStillInitialisesTheReader) {
    Plugged d;
    host::IoResult r = d.handle.deviceControlSync(IOCTL_SMARTCARD_EJECT, {}, 0);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(d.bus->writtenCount(), 2u);
    EXPECT_TRUE(d.reader()->ReaderInitialized);
    EXPECT_TRUE(d.libraryCodes().empty());
}

// ---------------------------------------------------------------- admission

TEST(Admission, EveryAdmittedCodeReachesTheLibraryAndEveryOtherIsRefused) {
    Plugged d;
    // The order of this list matters, because it is compared as a whole with the codes the library
    // recorded.
    std::vector<ULONG> admitted = {IOCTL_SMARTCARD_POWER,       IOCTL_SMARTCARD_GET_ATTRIBUTE,
                                   IOCTL_SMARTCARD_SET_ATTRIBUTE, IOCTL_SMARTCARD_TRANSMIT,
                                   IOCTL_SMARTCARD_SET_PROTOCOL, IOCTL_SMARTCARD_GET_STATE};
    for (ULONG n = 2048; n <= 2058; ++n) admitted.push_back(SCARD_CTL_CODE(n));
    // The second vendor range runs from 2304 to 2313 with a gap at 2306, which is in the refused
    // list.
    for (ULONG n : {2304u, 2305u, 2307u, 2308u, 2309u, 2310u, 2311u, 2312u, 2313u}) admitted.push_back(SCARD_CTL_CODE(n));
    // Besides the unsupported standard codes, this takes the neighbours just outside both ranges
    // (2047, 2059, 2303, 2314) and the gap. The + 1 and | 3 entries keep an admitted function
    // number but change the transfer method in the low two bits, so a check of the function number
    // alone would let them through.
    const std::vector<ULONG> refused = {
        IOCTL_SMARTCARD_CONFISCATE, IOCTL_SMARTCARD_EJECT, IOCTL_SMARTCARD_SWALLOW, IOCTL_SMARTCARD_GET_LAST_ERROR,
        IOCTL_SMARTCARD_GET_PERF_CNTR, SCARD_CTL_CODE(2306), SCARD_CTL_CODE(2047), SCARD_CTL_CODE(2059),
        SCARD_CTL_CODE(2303), SCARD_CTL_CODE(2314), SCARD_CTL_CODE(2048) + 1, SCARD_CTL_CODE(2310) | 3,
        SCARD_CTL_CODE(0), IOCTL_INTERNAL_USB_SUBMIT_URB, 0x00410004u, 0xFFFFFFFFu};

    for (ULONG code : admitted) {
        host::IoResult r = d.handle.deviceControlSync(code, {}, 0);
        EXPECT_EQ(r.status, STATUS_SUCCESS) << std::hex << code;
    }
    // Equality shows that each code arrived once, unchanged and in the order sent.
    EXPECT_EQ(d.libraryCodes(), admitted);
    for (ULONG code : refused) {
        // Room for eight bytes is offered, so the zero count is not due to a missing output
        // buffer.
        host::IoResult r = d.handle.deviceControlSync(code, {}, 8);
        EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER) << std::hex << code;
        EXPECT_EQ(r.information, 0u);
    }
    EXPECT_EQ(d.libraryCodes().size(), admitted.size()) << "refused codes never reach the library";
    EXPECT_EQ(d.bus->writtenCount(), 2u) << "nothing but the first use goes to the reader";
}

// The count rests at 1 for the device itself and rises to 2 while a request is in the library. The
// second pass shows that the first one gave its count back.
TEST(Admission, OneCountIsHeldForTheLibraryCallAndIdleIsSignalledAfterwards) {
    Plugged d;
    LONG seen = -1;
    // Runs during the library call, so it reads the count while it is held; the initial -1 would
    // remain if the library were not reached.
    FakeLibrary::get().onRequest = [&](ULONG) { seen = d.ext()->IoCount; };
    for (int i = 0; i < 2; ++i) {
        d.handle.deviceControlSync(IOCTL_SMARTCARD_GET_STATE, {}, 4);
        EXPECT_EQ(seen, 2);
        EXPECT_EQ(d.ext()->IoCount, 1);
        EXPECT_NE(KeReadStateEvent(&d.ext()->IdleEvent), 0);
    }
}

// ---------------------------------------------------------------- EMV setting

struct EmvCase {
    const char* what;
    int kind;  // 0 none, 1 dword, 2 binary, 3 no Parameters key, 4 key creation fails, 5 query fails
    // Raw value bytes in registry order, lowest byte first.
    Bytes data;
    ULONG expected;
};

class EmvSetting : public ::testing::TestWithParam<EmvCase> {};

TEST_P(EmvSetting, UseEmvModeFromTheRegistry) {
    const EmvCase& c = GetParam();
    // The device is already started here, yet the changes below take effect, because the setting
    // is read during the first request.
    Plugged d;
    if (c.kind == 1) host::setRegistryValue(d.parametersKey(), "UseEMVMode", REG_DWORD, c.data);
    if (c.kind == 2) host::setRegistryValue(d.parametersKey(), "UseEMVMode", REG_BINARY, c.data);
    if (c.kind == 3) host::deleteRegistryKey(d.parametersKey());
    if (c.kind == 4) host::failService(host::Service::CreateKey, STATUS_ACCESS_DENIED);
    if (c.kind == 5) {
        // A value of 1 is stored so that the expected 0 can come from the failed query alone.
        host::setRegistryDword(d.parametersKey(), "UseEMVMode", 1);
        host::failService(host::Service::QueryValueKey, STATUS_INSUFFICIENT_RESOURCES);
    }
    host::IoResult r = d.handle.deviceControlSync(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS) << "registry trouble is not the caller's";
    EXPECT_EQ(d.reader()->EmvMode, c.expected);
    if (c.kind == 3) {
        EXPECT_TRUE(host::registryKeyExists(d.parametersKey())) << "the key is created";
    }
    // Holds for each case, so the key is closed on the failing paths too.
    EXPECT_EQ(host::openRegistryHandles(), 0u);
    host::clearServiceFaults();
}

// The value's type is not examined, just its size: binary 01 02 03 04 gives 0x04030201, and 01 00
// gives 1 with the upper half left zero. Eight bytes do not fit in the ULONG, so the mode stays 0,
// as it does for a missing value or a failing service.
INSTANTIATE_TEST_SUITE_P(
    Values, EmvSetting,
    ::testing::Values(EmvCase{"dword 1", 1, {1, 0, 0, 0}, 1}, EmvCase{"dword 0", 1, {0, 0, 0, 0}, 0},
                      EmvCase{"four bytes taken as they are", 2, {0x01, 0x02, 0x03, 0x04}, 0x04030201u},
                      EmvCase{"two bytes fill the low half", 2, {0x01, 0x00}, 1},
                      EmvCase{"eight bytes do not fit", 2, {1, 0, 0, 0, 0, 0, 0, 0}, 0},
                      EmvCase{"missing value", 0, {}, 0}, EmvCase{"missing key", 3, {}, 0},
                      EmvCase{"key cannot be opened", 4, {}, 0}, EmvCase{"query fails", 5, {}, 0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// ---------------------------------------------------------------- create, cleanup

TEST(CreateAndCleanup, CreateAndClosePassDownAndLeaveTheCount) {
    Plugged d;
    // The handle opened by the fixture is not counted: 1 is the device's own count, and the second
    // open and close below leave it there too.
    EXPECT_EQ(d.ext()->IoCount, 1);
    host::Handle second;
    EXPECT_EQ(host::openDevice("\\Device\\VORTANEXDevice0", &second), STATUS_SUCCESS) << "no exclusive access";
    EXPECT_EQ(second.close(), STATUS_SUCCESS);
    EXPECT_EQ(d.ext()->IoCount, 1);
}

TEST(CreateAndCleanup, CleanupCancelsThePendingTrackingRequest) {
    Plugged d;
    d.handle.deviceControlSync(IOCTL_SMARTCARD_GET_STATE, {}, 4);  // first use out of the way
    host::Request track = d.handle.deviceControl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    host::waitIdle();
    ASSERT_FALSE(track.done());
    EXPECT_EQ(d.smartcard()->OsData->NotificationIrp != nullptr, true);

    EXPECT_EQ(Cleanup(d.fdo(), d.handle.file()), STATUS_SUCCESS);
    // No waiting time is allowed, so the request must have been cancelled by the time the cleanup
    // returned.
    ASSERT_TRUE(track.wait(0));
    EXPECT_EQ(track.status(), STATUS_CANCELLED);
    EXPECT_EQ(track.information(), 0u);
    EXPECT_EQ(d.smartcard()->OsData->NotificationIrp, nullptr);
    // A cleanup with nothing pending is harmless.
    EXPECT_EQ(Cleanup(d.fdo(), d.handle.file()), STATUS_SUCCESS);
}

// Two handles on the reader (the resource manager's and a tool's): closing
// one leaves the other's tracking request pending, and the card event still
// completes it.
TEST(CreateAndCleanup, CleanupOfOneHandleLeavesTheOtherHandlesTrackingRequest) {
    Plugged d;
    d.handle.deviceControlSync(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    host::Handle other;
    ASSERT_EQ(host::openDevice("\\Device\\VORTANEXDevice0", &other), STATUS_SUCCESS);
    host::Request track = d.handle.deviceControl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    host::waitIdle();
    ASSERT_FALSE(track.done());

    // Closing sends a cleanup that carries this handle's file object, which does not match the one
    // the tracking request came in on.
    EXPECT_EQ(other.close(), STATUS_SUCCESS);
    // Gives a wrongly cancelled request time to complete, so that the check below would notice it.
    host::waitIdle();
    EXPECT_FALSE(track.done()) << "the other handle's cleanup cancelled it";
    EXPECT_EQ(d.smartcard()->OsData->NotificationIrp != nullptr, true);

    d.bus->reply({0x02, 0x81, 0x00, 0, 0, 0, 0, 0});  // the card leaves
    ASSERT_TRUE(track.wait(0));
    EXPECT_EQ(track.status(), STATUS_SUCCESS);
}

}  // namespace
