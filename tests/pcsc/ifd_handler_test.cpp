// The IFD handler driven in-process the way pcscd drives it: the real driver
// in a host run on the real clock, the emulated reader without modelled
// timing. The host kernel's checks stop the test on any violation, and every
// test ends with the run's end-of-run report empty.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "pcsc/control_socket.h"
#include "pcsc/log.h"
#include "pcsc/vortanex_control.h"
#include "tests/pcsc/ifd_fixture.h"

namespace vx::pcsc::testing {
namespace {

const Bytes kT1Atr = {0x3B, 0xF4, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45, 0x56, 0x58, 0x54, 0x31, 0x87};
const Bytes kT0Atr = {0x3B, 0x64, 0x00, 0x00, 0x56, 0x58, 0x54, 0x30};
const Bytes kSelectApplication = {0x00, 0xA4, 0x04, 0x0C, 0x08, 0xA0, 0x00, 0x00, 0x05, 0x99, 0x56, 0x58, 0x01};
const Bytes kSelectFile = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x50, 0x01};
const Bytes kOk = {0x90, 0x00};

Bytes Ulong(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

using PollFunction = RESPONSECODE (*)(DWORD, int);
using StopFunction = RESPONSECODE (*)(DWORD);

template <typename Fn>
Fn Function(DWORD lun, DWORD tag) {
    Fn fn = nullptr;
    DWORD length = sizeof fn;
    EXPECT_EQ(IFDHGetCapabilities(lun, tag, &length, reinterpret_cast<PUCHAR>(&fn)), IFD_SUCCESS);
    EXPECT_EQ(length, sizeof fn);
    return fn;
}

class IfdHandler : public IfdTest {};

TEST_F(IfdHandler, T1Session) {
    Open(0, "emu:card=t1,timing=zero");
    EXPECT_EQ(IFDHICCPresence(0), IFD_ICC_PRESENT);
    EXPECT_EQ(PowerUp(0, SCARD_PROTOCOL_T1), kT1Atr);

    UCHAR atr[MAX_ATR_SIZE];
    DWORD length = sizeof atr;
    ASSERT_EQ(IFDHGetCapabilities(0, TAG_IFD_ATR, &length, atr), IFD_SUCCESS);
    EXPECT_EQ(Bytes(atr, atr + length), kT1Atr);

    RESPONSECODE rc;
    EXPECT_EQ(Transmit(0, 1, kSelectApplication, &rc), kOk);
    EXPECT_EQ(rc, IFD_SUCCESS);
    EXPECT_EQ(Transmit(0, 1, kSelectFile, &rc), kOk);
    // 600 bytes of EF 5001 in one extended READ BINARY: more than a short
    // answer, and more than the 258 bytes a short buffer holds.
    const Bytes readAll = {0x00, 0xB0, 0x00, 0x00, 0x00, 0x02, 0x58};
    const Bytes whole = Transmit(0, 1, readAll, &rc, 602);
    ASSERT_EQ(rc, IFD_SUCCESS);
    ASSERT_EQ(whole.size(), 602u);
    EXPECT_EQ(Bytes(whole.end() - 2, whole.end()), kOk);
    // An answer longer than the caller's buffer is refused, not cut.
    EXPECT_TRUE(Transmit(0, 1, readAll, &rc, 601).empty());
    EXPECT_EQ(rc, IFD_ERROR_INSUFFICIENT_BUFFER);
    // T=0 was not selected.
    Transmit(0, 0, kSelectFile, &rc);
    EXPECT_EQ(rc, IFD_COMMUNICATION_ERROR);

    // pcscd's reset is a warm one; the ATR comes back and is kept.
    length = sizeof atr;
    ASSERT_EQ(IFDHPowerICC(0, IFD_RESET, atr, &length), IFD_SUCCESS);
    EXPECT_EQ(Bytes(atr, atr + length), kT1Atr);
    EXPECT_TRUE(Logged("warm reset, ATR 3B F4 13"));

    length = sizeof atr;
    EXPECT_EQ(IFDHPowerICC(0, IFD_POWER_DOWN, atr, &length), IFD_SUCCESS);
    EXPECT_EQ(length, 0u);
    length = sizeof atr;
    EXPECT_EQ(IFDHGetCapabilities(0, TAG_IFD_ATR, &length, atr), IFD_SUCCESS);
    EXPECT_EQ(length, 0u) << "no ATR is kept once the card is powered down";
    Close(0);
    EXPECT_TRUE(Logged("driver unloaded; nothing left allocated"));
}

TEST_F(IfdHandler, T0SessionAndProtocolRefusals) {
    Open(1, "emu:card=t0,timing=zero");
    UCHAR atr[MAX_ATR_SIZE];
    DWORD length = sizeof atr;
    ASSERT_EQ(IFDHPowerICC(1, IFD_POWER_UP, atr, &length), IFD_SUCCESS);
    EXPECT_EQ(Bytes(atr, atr + length), kT0Atr);
    // The card offers T=0 only.
    EXPECT_EQ(IFDHSetProtocolParameters(1, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_PROTOCOL_NOT_SUPPORTED);
    EXPECT_EQ(IFDHSetProtocolParameters(1, SCARD_PROTOCOL_RAW, 0, 0, 0, 0), IFD_PROTOCOL_NOT_SUPPORTED);
    ASSERT_EQ(IFDHSetProtocolParameters(1, SCARD_PROTOCOL_T0, IFD_NEGOTIATE_PTS1, 0x11, 0, 0), IFD_SUCCESS);
    RESPONSECODE rc;
    EXPECT_EQ(Transmit(1, 0, kSelectApplication, &rc), kOk);
    // READ BINARY of 4 bytes: T=0 answers through the driver's GET RESPONSE handling.
    EXPECT_EQ(Transmit(1, 0, kSelectFile, &rc), kOk);
    EXPECT_EQ(Transmit(1, 0, {0x00, 0xB0, 0x00, 0x00, 0x04}, &rc), (Bytes{0x03, 0x0A, 0x11, 0x18, 0x90, 0x00}));
    Transmit(1, SCARD_PROTOCOL_RAW, kSelectFile, &rc);
    EXPECT_EQ(rc, IFD_PROTOCOL_NOT_SUPPORTED);
}

// emv=1 is the reader's own: UseEMVMode is read at each device's first use.
TEST_F(IfdHandler, EmvModePerReader) {
    Open(0x00000, "emu:card=emv-tc2,emv=1,timing=zero");
    Open(0x10000, "emu:card=emv-tc2,timing=zero");
    UCHAR atr[MAX_ATR_SIZE];
    DWORD length = sizeof atr;
    EXPECT_NE(IFDHPowerICC(0x00000, IFD_POWER_UP, atr, &length), IFD_SUCCESS) << "TC2 = 14 breaks the EMV rules";
    EXPECT_EQ(length, 0u);
    length = sizeof atr;
    EXPECT_EQ(IFDHPowerICC(0x10000, IFD_POWER_UP, atr, &length), IFD_SUCCESS);
    EXPECT_GT(length, 0u);
}

TEST_F(IfdHandler, EmptySlotAndBadDeviceNames) {
    Open(0, "emu:card=none,timing=zero");
    EXPECT_EQ(IFDHICCPresence(0), IFD_ICC_NOT_PRESENT);
    UCHAR atr[MAX_ATR_SIZE];
    DWORD length = sizeof atr;
    EXPECT_EQ(IFDHPowerICC(0, IFD_POWER_UP, atr, &length), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(length, 0u);
    length = sizeof atr;
    EXPECT_EQ(IFDHPowerICC(0, 42, atr, &length), IFD_NOT_SUPPORTED);
    EXPECT_EQ(length, 0u);

    // A bad DEVICENAME fails its channel with a clear line; the others go on.
    char bad[] = "emu:card=t1,speed=9600";
    EXPECT_EQ(IFDHCreateChannelByName(0x10000, bad), IFD_COMMUNICATION_ERROR);
    EXPECT_TRUE(Logged("unknown key 'speed'"));
    char unknown[] = "emu:card=t9";
    EXPECT_EQ(IFDHCreateChannelByName(0x10000, unknown), IFD_COMMUNICATION_ERROR);
    EXPECT_TRUE(Logged("unknown card profile 't9'"));
    EXPECT_EQ(IFDHCreateChannelByName(0x10000, nullptr), IFD_COMMUNICATION_ERROR);
    char again[] = "emu:card=t1";
    EXPECT_EQ(IFDHCreateChannelByName(0, again), IFD_COMMUNICATION_ERROR) << "Lun 0 is open already";
    EXPECT_EQ(OpenChannelCount(), 1u);
    EXPECT_EQ(IFDHICCPresence(0), IFD_ICC_NOT_PRESENT);
    // Without a DEVICENAME, the channel is a reader with a T=1 card.
    ASSERT_EQ(IFDHCreateChannel(0x30000, 1), IFD_SUCCESS);
    open_.push_back(0x30000);
    EXPECT_EQ(IFDHICCPresence(0x30000), IFD_ICC_PRESENT);
    EXPECT_EQ(IFDHICCPresence(0x10000), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(IFDHCloseChannel(0x10000), IFD_COMMUNICATION_ERROR);
}

TEST_F(IfdHandler, Capabilities) {
    Open(0, "emu:card=t1,timing=zero");
    struct Row {
        DWORD tag;
        UCHAR value;
    } bytes[] = {
        {TAG_IFD_SLOTS_NUMBER, 1},
        {TAG_IFD_SIMULTANEOUS_ACCESS, static_cast<UCHAR>(kMaxChannels)},
        {TAG_IFD_THREAD_SAFE, 1},
        {TAG_IFD_SLOT_THREAD_SAFE, 0},
        {TAG_IFD_POLLING_THREAD_KILLABLE, 0},
    };
    for (const Row& r : bytes) {
        UCHAR v[8] = {0xEE};
        DWORD length = sizeof v;
        ASSERT_EQ(IFDHGetCapabilities(0, r.tag, &length, v), IFD_SUCCESS) << std::hex << r.tag;
        EXPECT_EQ(length, 1u);
        EXPECT_EQ(v[0], r.value) << std::hex << r.tag;
        length = 0;
        EXPECT_EQ(IFDHGetCapabilities(0, r.tag, &length, v), IFD_ERROR_INSUFFICIENT_BUFFER);
    }
    EXPECT_NE(Function<PollFunction>(0, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT), nullptr);
    EXPECT_NE(Function<StopFunction>(0, TAG_IFD_STOP_POLLING_THREAD), nullptr);

    // The reader's attributes come from the driver.
    UCHAR v[64];
    DWORD length = sizeof v;
    ASSERT_EQ(IFDHGetCapabilities(0, SCARD_ATTR_VENDOR_NAME, &length, v), IFD_SUCCESS);
    EXPECT_STREQ(std::string(reinterpret_cast<char*>(v), length).c_str(), "HARVENTOLI");
    length = sizeof v;
    ASSERT_EQ(IFDHGetCapabilities(0, SCARD_ATTR_VENDOR_IFD_VERSION, &length, v), IFD_SUCCESS);
    EXPECT_EQ(Bytes(v, v + length), (Bytes{0x05, 0x00, 0x01, 0x02}));  // 2.1 build 5
    length = 3;
    EXPECT_EQ(IFDHGetCapabilities(0, SCARD_ATTR_VENDOR_NAME, &length, v), IFD_ERROR_INSUFFICIENT_BUFFER);
    length = sizeof v;
    EXPECT_EQ(IFDHGetCapabilities(0, SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_DEFINED, 0x7777), &length, v), IFD_ERROR_TAG);
    length = sizeof v;
    EXPECT_EQ(IFDHGetCapabilities(0, 0x0FFF, &length, v), IFD_ERROR_TAG);
    EXPECT_EQ(IFDHGetCapabilities(0, TAG_IFD_ATR, nullptr, v), IFD_COMMUNICATION_ERROR);

    // The ATR string is the handler's copy of the last ATR.
    PowerUp(0, SCARD_PROTOCOL_T1);
    length = sizeof v;
    ASSERT_EQ(IFDHGetCapabilities(0, SCARD_ATTR_ATR_STRING, &length, v), IFD_SUCCESS);
    EXPECT_EQ(Bytes(v, v + length), kT1Atr);
    length = kT1Atr.size() - 1;
    EXPECT_EQ(IFDHGetCapabilities(0, TAG_IFD_ATR, &length, v), IFD_ERROR_INSUFFICIENT_BUFFER);
    length = sizeof v;
    ASSERT_EQ(IFDHGetCapabilities(0, SCARD_ATTR_CURRENT_PROTOCOL_TYPE, &length, v), IFD_SUCCESS);
    EXPECT_EQ(Bytes(v, v + length), Ulong(SCARD_PROTOCOL_T1));

    // Nothing is set from outside.
    UCHAR one = 1;
    EXPECT_EQ(IFDHSetCapabilities(0, SCARD_ATTR_VENDOR_NAME, 1, &one), IFD_ERROR_TAG);
    EXPECT_EQ(IFDHSetCapabilities(0, TAG_IFD_SLOTNUM, 1, &one), IFD_ERROR_TAG);
    EXPECT_EQ(IFDHSetCapabilities(0, SCARD_ATTR_VENDOR_NAME, 4, nullptr), IFD_ERROR_SET_FAILURE);
}

// No length or content a client passes makes the handler read or write
// outside a buffer (the address sanitizer build runs this too).
TEST_F(IfdHandler, BadBuffersFromClients) {
    Open(0, "emu:card=t1,timing=zero");
    PowerUp(0, SCARD_PROTOCOL_T1);
    SCARD_IO_HEADER pci{1, 8};
    UCHAR rx[16];
    DWORD rxLength = sizeof rx;
    UCHAR tx[8] = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x50, 0x01};
    EXPECT_EQ(IFDHTransmitToICC(0, pci, nullptr, 7, rx, &rxLength, nullptr), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(rxLength, 0u);
    rxLength = sizeof rx;
    EXPECT_EQ(IFDHTransmitToICC(0, pci, tx, MAX_BUFFER_SIZE_EXTENDED + 1, rx, &rxLength, nullptr), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(IFDHTransmitToICC(0, pci, tx, 7, rx, nullptr, nullptr), IFD_COMMUNICATION_ERROR);
    rxLength = sizeof rx;  // no room at all where the answer has 2 bytes
    EXPECT_EQ(IFDHTransmitToICC(0, pci, tx, 7, nullptr, &rxLength, nullptr), IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(rxLength, 0u);
    rxLength = 1;
    EXPECT_EQ(IFDHTransmitToICC(0, pci, tx, 7, rx, &rxLength, nullptr), IFD_ERROR_INSUFFICIENT_BUFFER);
    rxLength = sizeof rx;  // command lengths the card cannot parse: the card's answer, not a fault here
    for (DWORD n : {0u, 1u, 4u, 6u, 8u}) {
        rxLength = sizeof rx;
        const RESPONSECODE rc = IFDHTransmitToICC(0, pci, tx, n, rx, &rxLength, nullptr);
        EXPECT_LE(rxLength, sizeof rx) << n;
        if (rc != IFD_SUCCESS) {
            EXPECT_EQ(rxLength, 0u) << n;
        }
    }

    DWORD returned = 99;
    EXPECT_EQ(IFDHControl(0, VORTANEX_IOCTL_RDR_GET_INFO, nullptr, 4, rx, sizeof rx, &returned), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(IFDHControl(0, VORTANEX_IOCTL_RDR_GET_INFO, nullptr, 0, nullptr, 16, &returned), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(IFDHControl(0, VORTANEX_IOCTL_RDR_GET_INFO, nullptr, 0, rx, 16, nullptr), IFD_COMMUNICATION_ERROR);
    RESPONSECODE rc;
    // Short buffers for codes whose layout is longer: refused by the driver, never read past.
    for (DWORD code : {VORTANEX_IOCTL_MEM_READ, VORTANEX_IOCTL_MEM_WRITE, VORTANEX_IOCTL_MEM_OP_1C,
                       VORTANEX_IOCTL_RDR_SEND_BLOCK, VORTANEX_IOCTL_RDR_REQUEST_50, VORTANEX_IOCTL_MEM_SELECT}) {
        for (size_t n : {size_t(0), size_t(1), size_t(3)}) {
            Control(0, code, Bytes(n, 0xFF), 1, &rc);
            Control(0, code, Bytes(n, 0xFF), 0, &rc);
        }
    }
    EXPECT_EQ(Control(0, VORTANEX_IOCTL_RDR_GET_INFO, {}, 15, &rc), Bytes{});
    EXPECT_EQ(rc, IFD_ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(IfdHandler, MemoryCardThroughControl) {
    Open(0, "emu:card=memory,timing=zero");
    RESPONSECODE rc;
    // No PIN pad, no display: the feature list is empty.
    EXPECT_EQ(Control(0, CM_IOCTL_GET_FEATURE_REQUEST, {}, 256, &rc), Bytes{});
    EXPECT_EQ(rc, IFD_SUCCESS);
    // Codes that are not the reader's do not reach the driver.
    Control(0, 0x310004 /* IOCTL_SMARTCARD_POWER */, Ulong(0), 64, &rc);
    EXPECT_EQ(rc, IFD_ERROR_NOT_SUPPORTED);
    Control(0, SCARD_CTL_CODE(1), {}, 64, &rc);
    EXPECT_EQ(rc, IFD_ERROR_NOT_SUPPORTED);
    // A reader code the driver refuses.
    Control(0, 0x312408, {}, 4, &rc);
    EXPECT_EQ(rc, IFD_COMMUNICATION_ERROR);

    // Before a select, reads are refused and the status byte says so.
    Bytes read(VORTANEX_MEM_READ_REQUEST_SIZE, 0);
    read[VORTANEX_MEM_READ_LENGTH_OFFSET] = 4;
    read[VORTANEX_MEM_READ_OPERAND_OFFSET] = 0x40;
    Control(0, VORTANEX_IOCTL_MEM_READ, read, 4, &rc);
    EXPECT_EQ(rc, IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(Control(0, VORTANEX_IOCTL_MEM_GET_LAST_STATUS, {}, 1, &rc), Bytes{VORTANEX_MEM_STATUS_REFUSED});

    EXPECT_EQ(Control(0, VORTANEX_IOCTL_MEM_SELECT, {0x00}, 1, &rc), Bytes{VORTANEX_MEM_RESULT_OK});
    const Bytes atr = Control(0, VORTANEX_IOCTL_MEM_GET_ATR, {}, VORTANEX_MEM_ATR_REPLY_SIZE, &rc);
    ASSERT_EQ(atr.size(), size_t(VORTANEX_MEM_ATR_REPLY_SIZE));
    EXPECT_EQ(atr[VORTANEX_MEM_ATR_COUNT_OFFSET], 4);
    // Verify the PIN, write four bytes, read them back.
    Bytes verify(VORTANEX_MEM_OP_REQUEST_SIZE, 0);
    verify[VORTANEX_MEM_OP_OPERAND_OFFSET] = 0x56;
    verify[VORTANEX_MEM_OP_OPERAND_OFFSET + 1] = 0x34;
    verify[VORTANEX_MEM_OP_OPERAND_OFFSET + 2] = 0x12;
    EXPECT_EQ(Control(0, VORTANEX_IOCTL_MEM_OP_1C, verify, 1, &rc), Bytes{VORTANEX_MEM_RESULT_OK});
    Bytes write(VORTANEX_MEM_WRITE_REQUEST_SIZE, 0);
    const Bytes data = {0xCA, 0xFE, 0xF0, 0x0D};
    std::copy(data.begin(), data.end(), write.begin() + VORTANEX_MEM_WRITE_DATA_OFFSET);
    write[VORTANEX_MEM_WRITE_LENGTH_OFFSET] = 4;
    write[VORTANEX_MEM_WRITE_OPERAND_OFFSET] = 0x40;
    EXPECT_EQ(Control(0, VORTANEX_IOCTL_MEM_WRITE, write, 1, &rc), Bytes{VORTANEX_MEM_RESULT_OK});
    EXPECT_EQ(Control(0, VORTANEX_IOCTL_MEM_READ, read, 4, &rc), data);
    // A reply buffer shorter than ReadLength is refused by the driver.
    Control(0, VORTANEX_IOCTL_MEM_READ, read, 3, &rc);
    EXPECT_EQ(rc, IFD_ERROR_INSUFFICIENT_BUFFER);

    const Bytes info = Control(0, VORTANEX_IOCTL_RDR_GET_INFO, {}, VORTANEX_RDR_INFO_REPLY_SIZE, &rc);
    ASSERT_EQ(info.size(), size_t(VORTANEX_RDR_INFO_REPLY_SIZE));
    EXPECT_EQ(Bytes(info.begin(), info.begin() + 3), (Bytes{0x05, 0x01, 0x02}));
    EXPECT_EQ(info[VORTANEX_RDR_INFO_STATE_OFFSET], VORTANEX_RDR_INFO_STATE_ANSWERED);
    // Outside maintenance mode the gated requests answer "failed" without the reader.
    EXPECT_EQ(Control(0, VORTANEX_IOCTL_RDR_REQUEST_10, {}, 1, &rc), Bytes{VORTANEX_RDR_REPLY_FAILED});
    EXPECT_EQ(rc, IFD_SUCCESS);
}

TEST_F(IfdHandler, CardMovementWaitAndStop) {
    const std::string sock = SocketPath("ctl");
    Open(0, "emu:card=t1,timing=zero,control=" + sock);
    const PollFunction poll = Function<PollFunction>(0, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT);
    const StopFunction stop = Function<StopFunction>(0, TAG_IFD_STOP_POLLING_THREAD);
    ASSERT_TRUE(poll && stop);

    // The wait ends on the reader's card event.
    RESPONSECODE waited = -1;
    std::thread waiter([&] { waited = poll(0, 60000); });
    EXPECT_EQ(ControlLine(sock, "remove"), "ok removed t1");
    waiter.join();
    EXPECT_EQ(waited, IFD_SUCCESS);
    EXPECT_EQ(IFDHICCPresence(0), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(ControlLine(sock, "state"), "ok absent");

    waiter = std::thread([&] { waited = poll(0, 60000); });
    EXPECT_EQ(ControlLine(sock, "insert t0"), "ok inserted t0");
    waiter.join();
    EXPECT_EQ(waited, IFD_SUCCESS);
    EXPECT_EQ(IFDHICCPresence(0), IFD_ICC_PRESENT);

    // The stop function ends a wait at once; it is a stop of that wait only.
    waiter = std::thread([&] { waited = poll(0, 0); });
    while (!Logged("waiting for the card to leave")) std::this_thread::yield();
    EXPECT_EQ(stop(0), IFD_SUCCESS);
    waiter.join();
    EXPECT_EQ(waited, IFD_SUCCESS);
    // A stop between two waits ends the next one; then waits are waits again.
    EXPECT_EQ(stop(0), IFD_SUCCESS);
    EXPECT_EQ(poll(0, 60000), IFD_SUCCESS);
    // At the time-out the tracking request is cancelled and nothing is left pending.
    EXPECT_EQ(poll(0, 1), IFD_RESPONSE_TIMEOUT);
    EXPECT_EQ(poll(0x20000, 1), IFD_COMMUNICATION_ERROR);
}

TEST_F(IfdHandler, ControlSocketInput) {
    const std::string sock = SocketPath("ctl");
    Open(0, "emu:card=none,timing=zero,control=" + sock);
    struct stat st {};
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ControlLine(sock, "state"), "ok absent");
    EXPECT_EQ(ControlLine(sock, "remove"), "error the slot is empty");
    EXPECT_EQ(ControlLine(sock, "insert t7"), "error unknown card profile 't7' (vortanex --list-cards)");
    EXPECT_EQ(ControlLine(sock, "insert " + std::string(300, 'a')).rfind("error line longer than 256 bytes", 0), 0u);
    EXPECT_EQ(ControlLine(sock, std::string("\x01\x02\xff", 3)).rfind("error the line holds a byte", 0), 0u);
    EXPECT_EQ(ControlLine(sock, "insert t1"), "ok inserted t1");
    EXPECT_EQ(ControlLine(sock, "insert t0"), "error a card is in the slot (t1): remove it first");
    // The driver learns of the insertion from the reader's card event, which
    // the card-movement wait (pcscd's polling thread) is there to take.
    const PollFunction poll = Function<PollFunction>(0, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT);
    EXPECT_EQ(poll(0, 60000), IFD_SUCCESS);
    EXPECT_EQ(ControlLine(sock, "state").rfind("ok present t1", 0), 0u);
    EXPECT_EQ(PowerUp(0, SCARD_PROTOCOL_T1), kT1Atr) << "the reader goes on after bad lines";
    Close(0);
    EXPECT_NE(access(sock.c_str(), F_OK), 0) << "the socket file is removed at close";

    // A file that is not a socket is never replaced; the channel is not opened.
    const std::string file = SocketPath("file");
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    const std::string name = "emu:card=t1,timing=zero,control=" + file;
    std::vector<char> text(name.begin(), name.end());
    text.push_back('\0');
    EXPECT_EQ(IFDHCreateChannelByName(0, text.data()), IFD_COMMUNICATION_ERROR);
    EXPECT_TRUE(Logged("exists and is not a socket"));
    EXPECT_EQ(access(file.c_str(), F_OK), 0);
    std::remove(file.c_str());
    EXPECT_EQ(OpenChannelCount(), 0u);
    EXPECT_EQ(LastRunReport(), "") << "the run ended with the channel that did not open";

    // A socket left behind by an earlier process is replaced.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
    Open(0, "emu:card=t1,timing=zero,control=" + sock);
    EXPECT_EQ(ControlLine(sock, "state").rfind("ok present t1", 0), 0u);
}

// `vortanex reader --control PATH ...` against a reader opened here.
TEST_F(IfdHandler, ReaderVerb) {
    const std::string sock = SocketPath("ctl");
    Open(0, "emu:card=t1,timing=zero,control=" + sock);
    const std::string out = SocketPath("out") + ".txt";
    auto run = [&](const std::string& args) {
        const std::string cmd = std::string(VORTANEX_BIN) + " reader " + args + " >" + out + " 2>&1";
        const int raw = std::system(cmd.c_str());
        std::string text;
        if (FILE* f = std::fopen(out.c_str(), "r")) {
            char buf[512];
            while (std::fgets(buf, sizeof buf, f)) text += buf;
            std::fclose(f);
        }
        return std::make_pair(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text);
    };
    struct Row {
        std::string args;
        int status;
        std::string output;  // part of it
    } rows[] = {
        {"--control " + sock + " state", 0, "ok present t1"},
        {"--control " + sock + " remove", 0, "ok removed t1"},
        {"--control " + sock + " remove", 1, "vortanex reader: error the slot is empty"},
        {"--control " + sock + " insert t0", 0, "ok inserted t0"},
        {"--control " + sock + " insert", 2, "say insert PROFILE, remove or state"},
        {"--control " + sock + " eject", 2, "say insert PROFILE, remove or state"},
        {"--control " + sock + ".gone state", 1, "cannot reach the reader's control socket"},
    };
    for (const Row& r : rows) {
        const auto [status, text] = run(r.args);
        EXPECT_EQ(status, r.status) << r.args << "\n" << text;
        EXPECT_NE(text.find(r.output), std::string::npos) << r.args << "\n" << text;
    }
    std::remove(out.c_str());
}

// LIBVORTANEX_ifdLogLevel: 4 logs every packet and request, decoded as
// --trace decodes them; without 2 the info lines are gone.
TEST_F(IfdHandler, LogLevels) {
    setenv("LIBVORTANEX_ifdLogLevel", "5", 1);
    ReloadLogMask();
    Open(0, "emu:card=t1,timing=zero");
    PowerUp(0, SCARD_PROTOCOL_T1);
    RESPONSECODE rc;
    Transmit(0, 1, kSelectApplication, &rc);
    EXPECT_TRUE(Logged("request IOCTL_SMARTCARD_POWER (4 bytes in: 01 00 00 00)"));
    EXPECT_TRUE(Logged("host> 02 01 00 00 00 00 00 00  CMD_COLD_RESET"));
    EXPECT_TRUE(Logged("done    IOCTL_SMARTCARD_TRANSMIT STATUS_SUCCESS (10 bytes out: 02 00 00 00 08 00 00 00 90 00)"));
    EXPECT_TRUE(Logged("sends T=1 I-block N(S)=0 M=0 (NAD 00 PCB 00 LEN 13) INF 00 A4 04 0C 08 A0 00 00 05 99 56 58 01"));
    EXPECT_FALSE(Logged("reader 0x00000: cold reset, ATR")) << "info lines need bit 2";
    EXPECT_FALSE(Logged("card present (state")) << "the periodic calls need bit 8";
    Close(0);
    setenv("LIBVORTANEX_ifdLogLevel", "banana", 1);
    ReloadLogMask();
    EXPECT_TRUE(Logged("LIBVORTANEX_ifdLogLevel is not a number from 0 to 255"));
    EXPECT_EQ(LogMask(), kLogCritical | kLogInfo);
}

// Two readers used at the same time from two threads, each with its wait
// pending beside it, as pcscd uses them with TAG_IFD_THREAD_SAFE 1.
TEST_F(IfdHandler, TwoReadersAtOnce) {
    Open(0x00000, "emu:card=t1,timing=zero");
    Open(0x10000, "emu:card=t0,timing=zero");
    const PollFunction poll = Function<PollFunction>(0, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT);
    const StopFunction stop = Function<StopFunction>(0, TAG_IFD_STOP_POLLING_THREAD);
    RESPONSECODE w0 = -1, w1 = -1;
    std::thread p0([&] { w0 = poll(0x00000, 0); });
    std::thread p1([&] { w1 = poll(0x10000, 0); });
    auto session = [&](DWORD lun, DWORD protocol, DWORD number, int* good) {
        PowerUp(lun, protocol);
        for (int i = 0; i < 40; ++i) {
            RESPONSECODE rc;
            if (Transmit(lun, number, kSelectApplication, &rc) == kOk && rc == IFD_SUCCESS) ++*good;
        }
    };
    int good0 = 0, good1 = 0;
    std::thread s0(session, 0x00000, SCARD_PROTOCOL_T1, 1, &good0);
    std::thread s1(session, 0x10000, SCARD_PROTOCOL_T0, 0, &good1);
    s0.join();
    s1.join();
    EXPECT_EQ(good0, 40);
    EXPECT_EQ(good1, 40);
    stop(0x00000);
    stop(0x10000);
    p0.join();
    p1.join();
    EXPECT_EQ(w0, IFD_SUCCESS);
    EXPECT_EQ(w1, IFD_SUCCESS);
}

// A channel closed while its wait is pending: the close stops it.
TEST_F(IfdHandler, CloseStopsThePendingWait) {
    Open(0, "emu:card=t1,timing=zero");
    const PollFunction poll = Function<PollFunction>(0, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT);
    RESPONSECODE waited = -1;
    std::thread waiter([&] { waited = poll(0, 0); });
    while (!Logged("waiting for the card to leave")) std::this_thread::yield();
    Close(0);
    waiter.join();
    EXPECT_EQ(waited, IFD_SUCCESS);
    // A new run starts with the next channel.
    Open(0, "emu:card=t0,timing=zero");
    EXPECT_EQ(IFDHICCPresence(0), IFD_ICC_PRESENT);
}

}  // namespace
}  // namespace vx::pcsc::testing
