// Processor cards end to end: the whole driver over the USB bus and the
// reader model with its virtual cards, in virtual time. Each card is powered,
// negotiated and talked to in its protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/device/driver_entry.h"
#include "emu/cards/card.h"
#include "emu/reader/reader.h"
#include "tools/stack/stack.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Ulong(ULONG v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

struct Session {
    vx::stack::Stack stack;
    vx::emu::Reader reader;
    PDEVICE_OBJECT pdo = nullptr;
    vx::host::Handle handle;

    Session(const std::string& profile, bool emv) {
        if (emv) stack.setRegistryDword("UseEMVMode", 1);
        EXPECT_EQ(stack.load(DriverEntry), STATUS_SUCCESS);
        reader.insertCard(vx::emu::MakeCard(profile));
        EXPECT_EQ(stack.plug(&reader, &pdo), STATUS_SUCCESS);
        EXPECT_EQ(stack.open(pdo, &handle), STATUS_SUCCESS);
    }
    ~Session() {
        stack.unplug(pdo, &handle);
        stack.unload();
        EXPECT_EQ(stack.leakReport(), "");
    }
    vx::host::IoResult Control(ULONG code, const Bytes& in, ULONG out) {
        return handle.deviceControlSync(code, in, out);
    }
    // One APDU: the answer's data and status word, or empty on failure.
    Bytes Apdu(ULONG protocol, const Bytes& apdu, NTSTATUS* status = nullptr) {
        Bytes in = Ulong(protocol);
        Bytes pci = Ulong(8);
        in.insert(in.end(), pci.begin(), pci.end());
        in.insert(in.end(), apdu.begin(), apdu.end());
        vx::host::IoResult r = Control(IOCTL_SMARTCARD_TRANSMIT, in, 8 + 258);
        if (status) *status = r.status;
        if (r.status != STATUS_SUCCESS || r.information < 8) return {};
        return Bytes(r.output.begin() + 8, r.output.begin() + r.information);
    }
    ULONG State() { return stack.currentState(pdo); }
};

struct Row {
    const char* profile;
    bool emv;
    ULONG protocol;        // negotiated
    bool negotiates;       // SET_PROTOCOL runs a PPS (otherwise the ATR fixed it)
};

TEST(CardEndToEnd, PowerNegotiateAndExchange) {
    const Row rows[] = {
        {"t0", false, SCARD_PROTOCOL_T0, true},
        {"t1", false, SCARD_PROTOCOL_T1, true},
        {"emv", true, SCARD_PROTOCOL_T1, false},
        {"emv-t0", true, SCARD_PROTOCOL_T0, false},
        {"emv-warm", true, SCARD_PROTOCOL_T0, false},
        {"t1-wtx", false, SCARD_PROTOCOL_T1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.profile);
        Session s(row.profile, row.emv);

        vx::host::IoResult atr = s.Control(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64);
        ASSERT_EQ(atr.status, STATUS_SUCCESS);
        EXPECT_EQ(Bytes(atr.output.begin(), atr.output.begin() + atr.information), s.reader.atr());

        vx::host::IoResult proto =
            s.Control(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 4);
        ASSERT_EQ(proto.status, STATUS_SUCCESS);
        if (row.negotiates) {
            EXPECT_EQ(proto.information, 4u);
            EXPECT_EQ(Bytes(proto.output.begin(), proto.output.begin() + 4), Ulong(row.protocol));
        }
        EXPECT_EQ(s.State(), (ULONG)SCARD_SPECIFIC);

        // SELECT the application by name, GET CHALLENGE, then a whole
        // 256-byte READ BINARY (Le 00).
        EXPECT_EQ(s.Apdu(row.protocol, {0x00, 0xA4, 0x04, 0x0C, 0x08, 0xA0, 0x00, 0x00, 0x05, 0x99, 0x56, 0x58, 0x01}),
                  (Bytes{0x90, 0x00}));
        Bytes challenge = s.Apdu(row.protocol, {0x00, 0x84, 0x00, 0x00, 0x08});
        ASSERT_EQ(challenge.size(), 10u);
        EXPECT_EQ(Bytes(challenge.end() - 2, challenge.end()), (Bytes{0x90, 0x00}));
        EXPECT_EQ(s.Apdu(row.protocol, {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x50, 0x01}), (Bytes{0x90, 0x00}));
        Bytes data = s.Apdu(row.protocol, {0x00, 0xB0, 0x00, 0x00, 0x00});
        ASSERT_EQ(data.size(), 258u);
        EXPECT_EQ(Bytes(data.end() - 2, data.end()), (Bytes{0x90, 0x00}));

        EXPECT_EQ(s.Control(IOCTL_SMARTCARD_POWER, Ulong(SCARD_POWER_DOWN), 0).status, STATUS_SUCCESS);
        EXPECT_EQ(s.State(), (ULONG)SCARD_PRESENT);
    }
}

// Cards that send an S-request of their own, or whose block arrives damaged,
// go on serving APDUs after it: in EMV mode the I-block that follows the
// driver's S-response counts for the sequence of the card's blocks; outside
// EMV mode a block the reader reports damaged (parity error, the card
// stopping within the block) is recovered by the library's R-block.
TEST(CardEndToEnd, ApdusGoOnAfterAnSRequestOrADamagedBlock) {
    const Row rows[] = {
        {"t1-ifs", true, SCARD_PROTOCOL_T1, false},
        {"t1-ifs", false, SCARD_PROTOCOL_T1, true},
        {"t1-parity", false, SCARD_PROTOCOL_T1, true},
        {"t1-cwt", false, SCARD_PROTOCOL_T1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.profile) + (row.emv ? " (EMV)" : ""));
        Session s(row.profile, row.emv);
        ASSERT_EQ(s.Control(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
        ASSERT_EQ(s.Control(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4).status, STATUS_SUCCESS);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            NTSTATUS status = 0;
            Bytes challenge = s.Apdu(row.protocol, {0x00, 0x84, 0x00, 0x00, 0x08}, &status);
            EXPECT_EQ(status, STATUS_SUCCESS);
            ASSERT_EQ(challenge.size(), 10u);
            EXPECT_EQ(Bytes(challenge.end() - 2, challenge.end()), (Bytes{0x90, 0x00}));
        }
        EXPECT_EQ(s.State(), (ULONG)SCARD_SPECIFIC);
    }
}

TEST(CardEndToEnd, EmvRulesRefuseOrRetry) {
    struct EmvRow {
        const char* profile;
        NTSTATUS power;
        ULONG state;
    } rows[] = {
        {"emv-no-tb1", STATUS_SUCCESS, SCARD_SPECIFIC},  // refused cold, accepted warm
        {"emv-tb2", STATUS_IO_TIMEOUT, SCARD_SWALLOWED},
        {"emv-ta3", STATUS_IO_TIMEOUT, SCARD_SWALLOWED},
        {"emv-bwi", STATUS_IO_TIMEOUT, SCARD_SWALLOWED},
        {"emv-cwi", STATUS_IO_TIMEOUT, SCARD_SWALLOWED},
        {"emv-no-tb3", STATUS_IO_TIMEOUT, SCARD_SWALLOWED},
    };
    for (const EmvRow& row : rows) {
        SCOPED_TRACE(row.profile);
        Session s(row.profile, true);
        EXPECT_EQ(s.Control(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, row.power);
        EXPECT_EQ(s.State(), row.state);
        // The cold reset of this card is used up.
        EXPECT_EQ(s.Control(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_UNRECOGNIZED_MEDIA);
    }
}

}  // namespace
