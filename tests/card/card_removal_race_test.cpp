// The card leaves the reader at many different moments of a session (reset,
// protocol selection, the packets of T=0 and T=1 exchanges) while the reader's
// completions run in the bus threads and the requests in the test thread:
// every request ends with a clear status, the tracking request completes
// once, the card ends absent and nothing is left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/device/driver_entry.h"
#include "emu/cards/card.h"
#include "emu/reader/reader.h"
#include "tools/stack/stack.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Ulong(ULONG v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

bool Clear(NTSTATUS s) {
    return s == STATUS_NO_MEDIA || s == STATUS_INVALID_DEVICE_STATE || s == STATUS_IO_TIMEOUT ||
           s == STATUS_DEVICE_PROTOCOL_ERROR || s == STATUS_UNRECOGNIZED_MEDIA;
}

// Runs a session on a card that leaves at removeAtUs (host time).
void Session(const std::string& profile, bool emv, uint64_t removeAtUs) {
    SCOPED_TRACE(profile + " removed at " + std::to_string(removeAtUs) + " us");
    vx::stack::Stack stack;
    if (emv) stack.setRegistryDword("UseEMVMode", 1);
    ASSERT_EQ(stack.load(DriverEntry), STATUS_SUCCESS);
    vx::emu::Reader reader;
    reader.insertCard(vx::emu::MakeCard(profile));
    reader.removeCardAt(removeAtUs);
    PDEVICE_OBJECT pdo = nullptr;
    ASSERT_EQ(stack.plug(&reader, &pdo), STATUS_SUCCESS);
    vx::host::Handle handle;
    ASSERT_EQ(stack.open(pdo, &handle), STATUS_SUCCESS);

    // The tracking request keeps the standing read outstanding (after the
    // first-use initialisation it runs).
    vx::host::Request tracking = handle.deviceControl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);

    NTSTATUS last = handle.deviceControlSync(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status;
    if (last == STATUS_SUCCESS)
        last = handle.deviceControlSync(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(3), 4).status;
    const ULONG protocol = stack.deviceExtension(pdo)->SmartcardExtension.CardCapabilities.Protocol.Selected;
    Bytes in = Ulong(protocol);
    Bytes pci = Ulong(8);
    in.insert(in.end(), pci.begin(), pci.end());
    const Bytes challenge = {0x00, 0x84, 0x00, 0x00, 0x08};
    in.insert(in.end(), challenge.begin(), challenge.end());
    for (int i = 0; i < 1000 && last == STATUS_SUCCESS; ++i) {
        vx::host::IoResult r = handle.deviceControlSync(IOCTL_SMARTCARD_TRANSMIT, in, 8 + 10);
        last = r.status;
        if (last == STATUS_SUCCESS) {
            EXPECT_EQ(r.information, 18u);
        }
    }
    EXPECT_TRUE(Clear(last)) << std::hex << last;

    ASSERT_TRUE(tracking.wait());
    EXPECT_EQ(tracking.status(), STATUS_SUCCESS);
    vx::host::waitIdle();
    EXPECT_EQ(stack.currentState(pdo), (ULONG)SCARD_ABSENT);
    // With the card gone, the next request is refused at once.
    EXPECT_TRUE(Clear(handle.deviceControlSync(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status));

    stack.unplug(pdo, &handle);
    stack.unload();
    EXPECT_EQ(stack.leakReport(), "");
}

// Removal times from before the reset to well into the exchanges, at a step
// that falls on different packets of each exchange.
void Sweep(const std::string& profile, bool emv) {
    for (uint64_t at = 20000; at < 260000; at += 1733) Session(profile, emv, at);
}

TEST(CardRemovalRace, T0Card) { Sweep("t0", false); }
TEST(CardRemovalRace, T1Card) { Sweep("t1", false); }
TEST(CardRemovalRace, EmvT1Card) { Sweep("emv", true); }

}  // namespace
