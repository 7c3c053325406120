// The system sleeps and wakes at many different moments of a session (resets,
// protocol selection, the packets of T=0 and T=1 exchanges, with a tracking
// request keeping the standing read outstanding), from a thread of its own
// while the requests run in the test thread and the reader's completions in
// the bus threads (run under ThreadSanitizer). Every request ends, with
// success or a clear status; no more than one read is ever outstanding on the
// reader's pipes between two requests; after the last wake the card is served
// again, and nothing is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "driver/device/driver_entry.h"
#include "emu/cards/card.h"
#include "emu/reader/reader.h"
#include "tools/stack/stack.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Ulong(ULONG v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

// What a request may end with when the reader lost its power under it, or the
// card lost its power before it.
bool Clear(NTSTATUS s) {
    return s == STATUS_SUCCESS || s == STATUS_CANCELLED || s == STATUS_INVALID_DEVICE_STATE ||
           s == STATUS_IO_TIMEOUT || s == STATUS_UNRECOGNIZED_MEDIA || s == STATUS_DEVICE_PROTOCOL_ERROR;
}

void Session(const std::string& profile, bool emv, int cycles) {
    SCOPED_TRACE(profile);
    vx::stack::Stack stack;
    if (emv) stack.setRegistryDword("UseEMVMode", 1);
    ASSERT_EQ(stack.load(DriverEntry), STATUS_SUCCESS);
    vx::emu::Reader reader;
    reader.insertCard(vx::emu::MakeCard(profile));
    PDEVICE_OBJECT pdo = nullptr;
    ASSERT_EQ(stack.plug(&reader, &pdo), STATUS_SUCCESS);
    vx::host::Handle handle;
    ASSERT_EQ(stack.open(pdo, &handle), STATUS_SUCCESS);

    const Bytes challenge = {0x00, 0x84, 0x00, 0x00, 0x08};
    auto apdu = [&](ULONG protocol) {
        Bytes in = Ulong(protocol);
        Bytes pci = Ulong(8);
        in.insert(in.end(), pci.begin(), pci.end());
        in.insert(in.end(), challenge.begin(), challenge.end());
        return handle.deviceControlSync(IOCTL_SMARTCARD_TRANSMIT, in, 8 + 10);
    };
    // Powers and negotiates when the card is not ready for APDUs.
    auto ready = [&]() -> ULONG {
        if (stack.currentState(pdo) != SCARD_SPECIFIC) {
            NTSTATUS s = handle.deviceControlSync(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status;
            // In EMV mode the inserted card gets one cold reset; warm after it.
            if (s == STATUS_UNRECOGNIZED_MEDIA)
                s = handle.deviceControlSync(IOCTL_SMARTCARD_POWER, Ulong(SCARD_WARM_RESET), 64).status;
            EXPECT_TRUE(Clear(s)) << std::hex << s;
            if (s != STATUS_SUCCESS) return 0;
            s = handle.deviceControlSync(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(3), 4).status;
            EXPECT_TRUE(Clear(s)) << std::hex << s;
            if (s != STATUS_SUCCESS) return 0;
        }
        return stack.deviceExtension(pdo)->SmartcardExtension.CardCapabilities.Protocol.Selected;
    };

    std::atomic<bool> powerDone{false};
    vx::host::Thread power = vx::host::spawn("power", [&] {
        for (int k = 0; k < cycles; ++k) {
            // Moments that fall on different packets of the exchanges.
            vx::host::sleepUs(30000 + (uint64_t)(k * 7919) % 150000);
            EXPECT_EQ(stack.sleep(pdo), STATUS_SUCCESS);
            vx::host::sleepUs((uint64_t)(k * 1733) % 3000);
            EXPECT_EQ(stack.wake(pdo), STATUS_SUCCESS);
        }
        powerDone = true;
    });

    vx::host::Request tracking = handle.deviceControl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    int served = 0, cut = 0;
    while (!powerDone.load()) {
        if (tracking.done()) {
            // A card present after each wake is reported: ask again.
            EXPECT_TRUE(tracking.status() == STATUS_SUCCESS || tracking.status() == STATUS_CANCELLED);
            tracking = handle.deviceControl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
        }
        const ULONG protocol = ready();
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        if (protocol != 0) {
            vx::host::IoResult r = apdu(protocol);
            status = r.status;
            EXPECT_TRUE(Clear(r.status)) << std::hex << r.status;
            if (r.status == STATUS_CANCELLED) ++cut;
            if (r.status == STATUS_SUCCESS) {
                ++served;
                EXPECT_EQ(r.information, 18u);
            }
        }
        // Refused at once while the device sleeps: let time pass, as a caller
        // that retries would, so that the wake comes.
        if (status != STATUS_SUCCESS) vx::host::sleepUs(500);
        // Between two requests only the standing read (or, while the device
        // comes back, the card-status read) may be outstanding.
        EXPECT_LE(stack.bus().pendingRequests(pdo), 1u);
    }
    power.join();
    EXPECT_GT(served, 0);

    // Back in D0 for good: the card is served again.
    vx::host::waitIdle();
    const ULONG protocol = ready();
    ASSERT_NE(protocol, 0u);
    EXPECT_EQ(apdu(protocol).status, STATUS_SUCCESS);

    stack.unplug(pdo, &handle);
    ASSERT_TRUE(tracking.wait());
    stack.unload();
    EXPECT_EQ(stack.leakReport(), "");
}

TEST(SleepWakeRace, T0Card) { Session("t0", false, 40); }
TEST(SleepWakeRace, T1Card) { Session("t1", false, 40); }
TEST(SleepWakeRace, EmvT1Card) { Session("emv", true, 40); }

}  // namespace
