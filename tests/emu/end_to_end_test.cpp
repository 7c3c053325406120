// The whole stack in virtual time: host kernel, smart card library, driver,
// USB bus, the reader firmware and a card from the profiles.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/device/driver_entry.h"
#include "driver/platform/smartcard.h"
#include "driver/vendor/vendor_codes.h"
#include "emu/cards/memory_card.h"
#include "emu/cards/processor_card.h"
#include "emu/reader/reader.h"
#include "host/kernel/host.h"
#include "tools/stack/stack.h"

namespace vx::emu {
namespace {

using host::IoResult;

// Runs the driver against an emulated reader and card in virtual time and checks what a caller of
// the device handle would see. The fixture records a trace, loads the driver, plugs in the reader
// and opens the handle. Tests then send control requests through small helpers and compare the
// returned bytes with the driver's state and the reader's own counters. Requests go in order:
// reset, protocol choice, then APDUs, since Transmit takes the selected protocol from the device
// extension. Memory cards skip that path and use their own control codes. Teardown unplugs,
// unloads and checks for leaks.
std::vector<uint8_t> Ulong(ULONG v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Gives 0 when fewer than four bytes remain from `at`, so a short output fails a comparison with a
// nonzero value instead of being read past its end.
ULONG AsUlong(const std::vector<uint8_t>& b, size_t at = 0) {
    ULONG v = 0;
    if (b.size() >= at + 4) std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Select by name: Lc 08, eight bytes of AID, then Le 00 asking for whatever answer there is. The
// Le is why T=0 and T=1 differ below: T=0 needs a second command to fetch the data.
const Bytes kSelectAid = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x05, 0x99, 0x56, 0x58, 0x01, 0x00};
// Selects file 5001 by identifier; P2 0C asks for no data, so success is a bare 90 00. It depends
// on the AID being selected first: sent straight after a reset, the T=0 removal test gets 6A 82.
const Bytes kSelectEf = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x50, 0x01};

class EndToEnd : public ::testing::Test {
protected:
    // The order matters: the trace hook comes first so that it catches the first exchange, the
    // registry value is set before the driver loads, and the card is in the slot before the reader
    // is plugged. A null profile starts with an empty slot.
    void Start(const char* profile, bool emv = false) {
        reader.setTrace([this](const TraceRecord& r) { trace += FormatTrace(r) + "\n"; });
        if (emv) stack.setRegistryDword("UseEMVMode", 1);
        ASSERT_EQ(stack.load(DriverEntry), STATUS_SUCCESS);
        if (profile) reader.insertCard(MakeCard(profile));
        ASSERT_EQ(stack.plug(&reader, &pdo), STATUS_SUCCESS);
        ASSERT_EQ(stack.open(pdo, &handle), STATUS_SUCCESS);
        // Reached only when all the assertions above held, since a failed one returns early;
        // TearDown relies on this to know there is a device to unplug.
        started = true;
    }
    void TearDown() override {
        if (!started) return;
        stack.unplug(pdo, &handle);
        stack.unload();
        // Asked only after the unload, when the driver has had its chance to release everything it
        // took.
        EXPECT_EQ(stack.leakReport(), "");
        if (HasFailure()) std::cerr << trace;
    }
    IoResult Power(ULONG minor) { return handle.deviceControlSync(IOCTL_SMARTCARD_POWER, Ulong(minor), 64); }
    IoResult SetProtocol(ULONG mask) { return handle.deviceControlSync(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(mask), 4); }
    // The answer (data and SW) of one APDU; the status in *status.
    Bytes Transmit(const Bytes& apdu, NTSTATUS* status = nullptr, ULONG protocol = 0) {
        // Zero stands for the protocol now selected, read from the driver itself, so a test
        // needn't repeat what was negotiated.
        if (!protocol) protocol = stack.deviceExtension(pdo)->SmartcardExtension.CardCapabilities.Protocol.Selected;
        std::vector<uint8_t> in = Ulong(protocol);
        // The request starts with an 8-byte header, the protocol and then the header's own length,
        // 8; the APDU follows. The answer carries a header of the same size.
        const std::vector<uint8_t> len = Ulong(8);
        in.insert(in.end(), len.begin(), len.end());
        in.insert(in.end(), apdu.begin(), apdu.end());
        // Room for the header and 1024 bytes of answer; the largest one here is 600 bytes of data
        // and two of SW.
        const IoResult r = handle.deviceControlSync(IOCTL_SMARTCARD_TRANSMIT, in, 8 + 1024);
        if (status) *status = r.status;
        // A failure or an answer without a full header becomes an empty result, which Sw turns
        // into 0, so a comparison with 0x9000 fails without touching missing bytes.
        if (r.status != STATUS_SUCCESS || r.information < 8) return {};
        return Bytes(r.output.begin() + 8, r.output.begin() + static_cast<long>(r.information));
    }
    // The status word is the last two bytes, high byte first: an answer of 61 13 gives 0x6113.
    // Under two bytes gives 0.
    static uint16_t Sw(const Bytes& answer) {
        return answer.size() < 2 ? 0 : static_cast<uint16_t>((answer[answer.size() - 2] << 8) | answer.back());
    }
    ULONG State() { return stack.currentState(pdo); }
    // The cast is not checked, so call this only with a processor card in the slot; the memory
    // card tests go through asMemoryCard instead.
    ProcessorCard* card() { return static_cast<ProcessorCard*>(reader.card()); }
    // Does a cold reset and then offers the protocols in `mask`; `expect` is the single one that
    // must come out. Offering T=0 and T=1 to the t0 card, for example, must select T=0.
    void PowerAndNegotiate(ULONG mask, ULONG expect) {
        const IoResult p = Power(SCARD_COLD_RESET);
        ASSERT_EQ(p.status, STATUS_SUCCESS) << std::hex << p.status;
        const IoResult s = SetProtocol(mask);
        ASSERT_EQ(s.status, STATUS_SUCCESS) << std::hex << s.status;
        // In EMV mode the protocol is fixed by the ATR and the request writes nothing.
        if (s.information == 4) {
            ASSERT_EQ(AsUlong(s.output), expect);
        }
        // Checked in the extension as well because this holds even when the request returned no
        // bytes.
        ASSERT_EQ(stack.deviceExtension(pdo)->SmartcardExtension.CardCapabilities.Protocol.Selected, expect);
        ASSERT_EQ(State(), ULONG{SCARD_SPECIFIC});
    }

    // Members are destroyed in reverse order, so the handle goes first, then the stack, and the
    // reader it was plugged with last. Keep this order when adding members.
    Reader reader;  // outlives the stack
    stack::Stack stack;
    PDEVICE_OBJECT pdo = nullptr;
    host::Handle handle;
    bool started = false;
    // One line of text per record. It is printed when a test fails, and some tests also search it
    // for command names.
    std::string trace;
};

TEST_F(EndToEnd, T0CardWithGetResponseAndWrongLength) {
    Start("t0");
    const IoResult p = Power(SCARD_COLD_RESET);
    ASSERT_EQ(p.status, STATUS_SUCCESS);
    // Only the first `information` bytes of the output are the ATR, so the comparison is cut to
    // that length.
    EXPECT_EQ(Bytes(p.output.begin(), p.output.begin() + static_cast<long>(p.information)), card()->config().coldAtr);
    PowerAndNegotiate(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T0);
    // SELECT with an answer: over T=0 the card says 61 13, the caller fetches it with GET RESPONSE.
    Bytes r = Transmit(kSelectAid);
    ASSERT_EQ(r, (Bytes{0x61, 0x13})) << trace;
    // Le repeats the 13 from the 61 13 above: 0x13 is 19 bytes of data, and with the SW the answer
    // has 21.
    r = Transmit({0x00, 0xC0, 0x00, 0x00, 0x13});
    ASSERT_EQ(Sw(r), 0x9000) << trace;
    EXPECT_EQ(r.size(), 19u + 2);
    EXPECT_EQ(r[0], 0x6F);
    EXPECT_EQ(Sw(Transmit(kSelectEf)), 0x9000);
    r = Transmit({0x00, 0xB0, 0x00, 0x10, 0x20});
    ASSERT_EQ(r.size(), 0x20u + 2);
    // File byte i holds i * 7 + 3, cut to eight bits. The read starts at offset 0x10, so its first
    // byte is 16 * 7 + 3 = 115.
    EXPECT_EQ(r[0], static_cast<uint8_t>(16 * 7 + 3));
    // A record asked with Le 0 gets 6C 14 from the card; asked again with Le 20 it comes.
    EXPECT_EQ(Transmit({0x00, 0xB2, 0x01, 0x1C, 0x00}), (Bytes{0x6C, 0x14})) << trace;
    // P2 1C holds short file identifier 3 in its upper five bits and says that P1 is a record
    // number. Reading this way also makes that file current, which the update below runs into.
    r = Transmit({0x00, 0xB2, 0x01, 0x1C, 0x14});
    EXPECT_EQ(r.size(), 20u + 2) << trace;
    EXPECT_EQ(r[0], 0x10);
    EXPECT_EQ(Sw(Transmit({0x00, 0xD6, 0x00, 0x00, 0x02, 0xAB, 0xCD})), 0x6981);  // record file is current
    EXPECT_EQ(reader.stats().rateMismatches, 0u);
    EXPECT_EQ(reader.stats().badInput, 0u);
}

TEST_F(EndToEnd, T1CardChainsBothWaysAtTheNegotiatedRate) {
    Start("t1");
    PowerAndNegotiate(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1);
    EXPECT_EQ(reader.dl(), 3) << trace;  // TA1 13 negotiated
    ASSERT_EQ(Sw(Transmit(kSelectAid)), 0x9000) << trace;
    ASSERT_EQ(Sw(Transmit(kSelectEf)), 0x9000);
    // 200 bytes written: more than the card's... the host's IFSD, chained towards the card when needed.
    Bytes update{0x00, 0xD6, 0x00, 0x00, 200};
    // The pattern differs from the file's initial content, so the read below can tell written
    // bytes from old ones: byte 0 becomes 5A.
    for (int i = 0; i < 200; ++i) update.push_back(static_cast<uint8_t>(i ^ 0x5A));
    EXPECT_EQ(Sw(Transmit(update)), 0x9000) << trace;
    EXPECT_EQ(card()->applet().file(0x5001)[199], 199 ^ 0x5A);
    // 600 bytes back with an extended Le: chained from the card.
    const Bytes r = Transmit({0x00, 0xB0, 0x00, 0x00, 0x00, 0x02, 0x58});
    // The extended Le 00 02 58 is 600; two bytes of SW make 602.
    ASSERT_EQ(r.size(), 602u) << trace;
    EXPECT_EQ(r[0], 0x5A);
    // Only the first 200 bytes were overwritten, so byte 599 still has the initial pattern: 599 *
    // 7 + 3 = 4196, which is 0x64 in eight bits.
    EXPECT_EQ(r[599], static_cast<uint8_t>(599 * 7 + 3));
    EXPECT_EQ(reader.stats().rateMismatches, 0u);
    EXPECT_EQ(reader.stats().badInput, 0u);
}

TEST_F(EndToEnd, CardAskingForASmallerIfscGetsChainedCommands) {
    Start("t1-ifs");
    PowerAndNegotiate(SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1);
    ASSERT_EQ(Sw(Transmit(kSelectAid)), 0x9000) << trace;
    ASSERT_EQ(Sw(Transmit(kSelectEf)), 0x9000);
    Bytes update{0x00, 0xD6, 0x00, 0x10, 100};
    for (int i = 0; i < 100; ++i) update.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(Sw(Transmit(update)), 0x9000) << trace;
    // Looks into the card's file directly. The last of the 100 bytes belongs at 0x10 + 99, so a
    // lost or misplaced piece of the chain would show here.
    EXPECT_EQ(card()->applet().file(0x5001)[0x10 + 99], 99);
}

TEST_F(EndToEnd, T1CardWithCrc) {
    Start("t1-crc");
    PowerAndNegotiate(SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1);
    EXPECT_EQ(Sw(Transmit(kSelectAid)), 0x9000) << trace;
    // A challenge of 0x10 bytes plus the SW makes 18.
    EXPECT_EQ(Transmit({0x00, 0x84, 0x00, 0x00, 0x10}).size(), 18u);
}

TEST_F(EndToEnd, WaitingTimeExtensionAndSlowCards) {
    Start("t1-wtx");
    PowerAndNegotiate(SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1);
    // Taken after the negotiation, so the time spent on the reset and protocol choice does not
    // count towards the limit below.
    const uint64_t t0 = host::nowUs();
    EXPECT_EQ(Sw(Transmit(kSelectAid)), 0x9000) << trace;
    EXPECT_GE(host::nowUs() - t0, 600000u);  // the card's own time, in virtual time
    EXPECT_NE(trace.find("03"), std::string::npos);
    EXPECT_GT(reader.wtx(), 1);
}

TEST_F(EndToEnd, SlowT0CardWithNullProcedureBytes) {
    Start("slow");
    PowerAndNegotiate(SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T0);
    const uint64_t t0 = host::nowUs();
    EXPECT_EQ(Transmit({0x00, 0x84, 0x00, 0x00, 0x08}).size(), 10u) << trace;
    // A T=0 card holds off the timeout by sending null procedure bytes, so the command must
    // succeed although at least 2.5 seconds of virtual time pass.
    EXPECT_GE(host::nowUs() - t0, 2500000u);
}

struct DamagedCase {
    const char* profile;
    bool emv;
};

// Joins the fixture with a parameter, so each case gets its own freshly loaded stack.
class DamagedBlock : public EndToEnd, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedBlock, IsRecovered) {
    Start(GetParam().profile, GetParam().emv);
    PowerAndNegotiate(SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1);
    const Bytes r = Transmit(kSelectAid);
    EXPECT_EQ(Sw(r), 0x9000) << trace;
    // The 19 bytes of data and the SW arrive in one answer: with T=1 no GET RESPONSE is needed.
    EXPECT_EQ(r.size(), 21u);
    EXPECT_EQ(State(), ULONG{SCARD_SPECIFIC});
    // A second command shows that both sides are still in step after the recovery, not merely that
    // one answer got through.
    EXPECT_EQ(Sw(Transmit({0x00, 0x84, 0x00, 0x00, 0x08})), 0x9000);
}

// The same damaged profile runs in both modes, since recovery has to work in each.
INSTANTIATE_TEST_SUITE_P(EmvAndNot, DamagedBlock,
                         ::testing::Values(DamagedCase{"emv-bad-edc", true}, DamagedCase{"emv-bad-edc", false},
                                           DamagedCase{"t1-bad-edc", false}, DamagedCase{"t1-parity", true}));

TEST_F(EndToEnd, EmvCardIsAccepted) {
    // Both protocols are offered, yet T=1 must result: in EMV mode the ATR decides, not the mask.
    Start("emv", true);
    PowerAndNegotiate(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1);
    EXPECT_EQ(Sw(Transmit(kSelectAid)), 0x9000) << trace;
}

struct AtrCase {
    const char* profile;
    NTSTATUS status;  // of the cold reset in EMV mode
};

class EmvAtr : public EndToEnd, public ::testing::WithParamInterface<AtrCase> {};

TEST_P(EmvAtr, RefusalAndWarmResetRetry) {
    Start(GetParam().profile, true);
    const IoResult p = Power(SCARD_COLD_RESET);
    EXPECT_EQ(p.status, GetParam().status) << std::hex << p.status << "\n" << trace;
    // One cold reset, then one warm reset, whatever the outcome.
    size_t cold = 0, warm = 0;
    // Each search resumes one character past the last match, so every occurrence in the trace is
    // counted once.
    for (size_t at = trace.find("CMD_COLD_RESET"); at != std::string::npos; at = trace.find("CMD_COLD_RESET", at + 1)) ++cold;
    for (size_t at = trace.find("CMD_WARM_RESET"); at != std::string::npos; at = trace.find("CMD_WARM_RESET", at + 1)) ++warm;
    EXPECT_EQ(cold, 1u);
    EXPECT_EQ(warm, 1u);
    // An accepted card is in the specific state straight after the reset, with no protocol
    // request, because EMV mode takes the protocol from the ATR. A refused one stays swallowed.
    EXPECT_EQ(State(), p.status == STATUS_SUCCESS ? ULONG{SCARD_SPECIFIC} : ULONG{SCARD_SWALLOWED});
}

// The accepted profiles also go through the warm reset, so success here means accepted at the
// second attempt. The others are refused both times and end in a timeout status.
INSTANTIATE_TEST_SUITE_P(Rules, EmvAtr,
                         ::testing::Values(AtrCase{"emv-no-tb1", STATUS_SUCCESS}, AtrCase{"emv-tb1", STATUS_SUCCESS},
                                           AtrCase{"emv-warm", STATUS_SUCCESS}, AtrCase{"emv-tb2", STATUS_IO_TIMEOUT},
                                           AtrCase{"emv-tc2", STATUS_IO_TIMEOUT}, AtrCase{"emv-ta2", STATUS_IO_TIMEOUT},
                                           AtrCase{"emv-ta3", STATUS_IO_TIMEOUT}, AtrCase{"emv-bwi", STATUS_IO_TIMEOUT},
                                           AtrCase{"emv-cwi", STATUS_IO_TIMEOUT}, AtrCase{"emv-tc3", STATUS_IO_TIMEOUT},
                                           AtrCase{"emv-no-tb3", STATUS_IO_TIMEOUT}));

class StructuralAtr : public EndToEnd, public ::testing::WithParamInterface<const char*> {};

// These ATRs are refused with EMV mode off, and the warm reset is still tried before the card is
// powered down.
TEST_P(StructuralAtr, IsRefusedOutsideEmvModeToo) {
    Start(GetParam());
    EXPECT_EQ(Power(SCARD_COLD_RESET).status, STATUS_IO_TIMEOUT) << trace;
    EXPECT_NE(trace.find("CMD_WARM_RESET"), std::string::npos);
    EXPECT_EQ(State(), ULONG{SCARD_SWALLOWED});
    EXPECT_FALSE(reader.cardPowered());
}

INSTANTIATE_TEST_SUITE_P(Rules, StructuralAtr, ::testing::Values("atr-t14", "atr-t1-no-td2"));

// The same profile is refused in EMV mode by the table above; with the mode off it must work, at
// its own rate.
TEST_F(EndToEnd, SpecificModeCardOutsideEmvRunsAtTa1) {
    Start("emv-ta2");
    PowerAndNegotiate(SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1);
    EXPECT_EQ(reader.fl(), 9);
    EXPECT_EQ(reader.dl(), 6);
    EXPECT_EQ(Sw(Transmit(kSelectAid)), 0x9000) << trace;
    EXPECT_EQ(reader.stats().rateMismatches, 0u);
}

// Covers the refusal only; the silent card has its own test below.
TEST_F(EndToEnd, PpsRefusedAndSilent) {
    Start("pps-refuse");
    PowerAndNegotiate(SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1);
    // After a refused PPS the rate stays at the default, and the negotiation still counts as a
    // success.
    EXPECT_EQ(reader.dl(), 1);
    EXPECT_EQ(Sw(Transmit(kSelectAid)), 0x9000) << trace;
    EXPECT_EQ(reader.stats().rateMismatches, 0u) << trace;
}

TEST_F(EndToEnd, PpsSilentCardFailsTheNegotiation) {
    Start("pps-silent");
    // The two steps are called separately because PowerAndNegotiate asserts that the protocol
    // request succeeds, and here it must fail.
    ASSERT_EQ(Power(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    EXPECT_EQ(SetProtocol(SCARD_PROTOCOL_T1).status, STATUS_DEVICE_PROTOCOL_ERROR) << trace;
}

TEST_F(EndToEnd, MuteAndSilentCards) {
    Start("mute");
    // No ATR at all gives a different status from an ATR that was refused, which ends in
    // STATUS_IO_TIMEOUT.
    EXPECT_EQ(Power(SCARD_COLD_RESET).status, STATUS_UNRECOGNIZED_MEDIA) << trace;
    EXPECT_EQ(State(), ULONG{SCARD_SWALLOWED});
}

TEST_F(EndToEnd, SilentT1CardInEmvModeIsGivenUp) {
    Start("t1-silent", true);
    // In EMV mode the t1 ATR (TA1 13, no TA2) is accepted; T=1 is fixed at once.
    PowerAndNegotiate(SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1);
    NTSTATUS st = 0;
    // The answer is dropped on purpose; only the status matters. Unlike the damaged blocks above,
    // continued silence ends with the card powered off and the state back at swallowed.
    Transmit(kSelectAid, &st);
    EXPECT_EQ(st, STATUS_IO_TIMEOUT) << trace;
    EXPECT_EQ(State(), ULONG{SCARD_SWALLOWED});
    EXPECT_FALSE(reader.cardPowered());
}

TEST_F(EndToEnd, InsertionAndRemovalWithTracking) {
    Start(nullptr);
    // With the slot empty this request has to stay pending; the short wait proves that it does not
    // complete at once.
    host::Request present = handle.deviceControl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    EXPECT_FALSE(present.wait(100));
    // Insertion is set two seconds of virtual time ahead, so it happens while the request is being
    // waited for.
    reader.insertCardAt(host::nowUs() + 2000000, MakeCard("t1"));
    ASSERT_TRUE(present.wait(5000));
    EXPECT_EQ(present.status(), STATUS_SUCCESS);
    EXPECT_EQ(State(), ULONG{SCARD_PRESENT});
    // Sent only now that a card is present, so that its completion can come from the removal
    // alone.
    host::Request absent = handle.deviceControl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    EXPECT_FALSE(absent.wait(100));
    reader.removeCard();
    ASSERT_TRUE(absent.wait(5000)) << trace;
    EXPECT_EQ(absent.status(), STATUS_SUCCESS);
    EXPECT_EQ(State(), ULONG{SCARD_ABSENT});
    EXPECT_EQ(Power(SCARD_COLD_RESET).status, STATUS_NO_MEDIA);
}

TEST_F(EndToEnd, RemovalInTheMiddleOfAnExchange) {
    Start("t1-removal:3");
    PowerAndNegotiate(SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1);
    // These two selects are the first commands after the negotiation and the read below is the
    // third, matching the 3 in the profile name. Adding a command in between would move the
    // removal.
    ASSERT_EQ(Sw(Transmit(kSelectAid)), 0x9000);
    ASSERT_EQ(Sw(Transmit(kSelectEf)), 0x9000);
    // The resource manager keeps a removal request pending meanwhile.
    host::Request absent = handle.deviceControl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    EXPECT_FALSE(absent.wait(10));
    NTSTATUS st = 0;
    Transmit({0x00, 0xB0, 0x00, 0x00, 0x40}, &st);  // 66 bytes back: the card leaves after the first packet
    EXPECT_EQ(st, STATUS_NO_MEDIA) << trace;
    EXPECT_EQ(reader.card(), nullptr);
    // The removal has two effects to check: the running exchange fails, and the separately pending
    // request completes.
    ASSERT_TRUE(absent.wait(5000)) << trace;
    EXPECT_EQ(absent.status(), STATUS_SUCCESS);
    EXPECT_EQ(State(), ULONG{SCARD_ABSENT});
    EXPECT_EQ(Power(SCARD_COLD_RESET).status, STATUS_NO_MEDIA);
}

TEST_F(EndToEnd, T0RemovalInTheMiddleOfAnAnswer) {
    Start("t0-removal:2");
    PowerAndNegotiate(SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T0);
    ASSERT_EQ(Sw(Transmit(kSelectEf)), 0x6A82);  // from the MF: not found, one command
    NTSTATUS st = 0;
    // The second command after the negotiation, matching the 2 in the profile name.
    Transmit({0x00, 0x84, 0x00, 0x00, 0x20}, &st);
    EXPECT_EQ(st, STATUS_NO_MEDIA) << trace;
}

TEST_F(EndToEnd, MemoryCardSelectReadWriteVerify) {
    Start("memory");
    auto call = [&](ULONG code, const std::vector<uint8_t>& in, ULONG out) { return handle.deviceControlSync(code, in, out); };
    IoResult r = call(IOCTL_MEM_SELECT, {0x01}, 1);
    ASSERT_EQ(r.status, STATUS_SUCCESS) << trace;
    EXPECT_EQ(r.output[0], kMemOk);
    r = call(IOCTL_MEM_GET_ATR, {}, 40);
    ASSERT_EQ(r.status, STATUS_SUCCESS) << trace;
    // Byte 0 of the output is the card status, so the four ATR bytes begin at 1.
    EXPECT_EQ(Bytes(r.output.begin() + 1, r.output.begin() + 5), MemoryCard::SyncAtr());
    // Read 8 bytes at 0x10.
    std::vector<uint8_t> read(12, 0);
    read[0] = 0;
    // The length is at offset 4 and the address at offset 8, both with the low byte first.
    read[4] = 8;
    read[8] = 0x10;
    r = call(IOCTL_MEM_READ, read, 8);
    ASSERT_EQ(r.status, STATUS_SUCCESS) << trace;
    EXPECT_EQ(r.information, 8u);
    EXPECT_EQ(r.output[0], 0xEF);
    // Verify the PIN (operation 1C), write 13 bytes, read them back with their protection.
    std::vector<uint8_t> verify(8, 0);
    verify[4] = 0x56;
    verify[5] = 0x34;
    verify[6] = 0x12;  // Operand 0x123456, little-endian in the request
    r = call(IOCTL_MEM_OP_1C, verify, 1);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output[0], kMemOk) << trace;
    // The write request has its data from offset 1, the length at 260 and the address at 264. The
    // loop fills 13 bytes, 0x30 to 0x3C, which land at 0x40 to 0x4C.
    std::vector<uint8_t> write(268, 0);
    for (int i = 0; i < 13; ++i) write[1 + i] = static_cast<uint8_t>(0x30 + i);
    write[260] = 13;
    write[264] = 0x40;
    r = call(IOCTL_MEM_WRITE, write, 1);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output[0], kMemOk) << trace;
    read[4] = 13;
    read[8] = 0x40;
    // Returns the 13 data bytes followed by 13 protection bytes, hence 26: output 12 is the last
    // data byte, 0x3C, and output 13 the first protection byte.
    r = call(IOCTL_MEM_READ_EX, read, 26);
    ASSERT_EQ(r.status, STATUS_SUCCESS) << trace;
    EXPECT_EQ(r.information, 26u);
    EXPECT_EQ(r.output[12], 0x3C);
    EXPECT_EQ(r.output[13], 0);  // not protected
    // Writing a protected byte is refused by the card.
    write[264] = 0x05;
    r = call(IOCTL_MEM_WRITE, write, 1);
    // The card's refusal is reported in the status byte of the output.
    EXPECT_EQ(r.output[0], kMemProtected);
    // Change the PIN (operation 1E): the status byte goes back to 0.
    std::vector<uint8_t> change(8, 0);
    change[4] = 0x21;
    change[5] = 0x43;
    change[6] = 0x65;
    r = call(IOCTL_MEM_OP_1E, change, 1);
    EXPECT_EQ(r.output[0], kMemOk);
    // Read from the card itself: 0x4C is 0x40 + 12, the last byte written earlier.
    EXPECT_EQ(reader.card()->asMemoryCard()->memory()[0x4C], 0x3C);
    r = call(IOCTL_MEM_QUERY, {}, 1);
    EXPECT_EQ(r.output[0], 0x0F);
}

TEST_F(EndToEnd, MemoryCardRemovedInTheMiddleOfARead) {
    Start("memory-removal");
    ASSERT_EQ(handle.deviceControlSync(IOCTL_MEM_SELECT, {0x00}, 1).status, STATUS_SUCCESS);
    host::Request absent = handle.deviceControl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    EXPECT_FALSE(absent.wait(10));
    std::vector<uint8_t> read(12, 0);
    read[4] = 20;  // 20 bytes: four packets, the card leaves after the first
    const IoResult r = handle.deviceControlSync(IOCTL_MEM_READ, read, 20);
    EXPECT_EQ(r.status, STATUS_NO_MEDIA) << trace;
    ASSERT_TRUE(absent.wait(5000));
    EXPECT_EQ(State(), ULONG{SCARD_ABSENT});
    // This request still answers once the card has gone, and reports the failed read as 1.
    const IoResult last = handle.deviceControlSync(IOCTL_MEM_GET_LAST_STATUS, {}, 1);
    EXPECT_EQ(last.output[0], 1);
}

TEST_F(EndToEnd, SleepAndWakeWithACardSwappedDuringSleep) {
    Start("t0");
    PowerAndNegotiate(SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T0);
    // Sleep takes the power from the card, so the protocol negotiated above is lost with it.
    ASSERT_EQ(stack.sleep(pdo), STATUS_SUCCESS);
    EXPECT_FALSE(reader.cardPowered());
    reader.removeCard();
    reader.insertCard(MakeCard("t1"));
    host::sleepUs(1000);  // the slot changes run in the reader's context, while it sleeps
    EXPECT_EQ(reader.card()->profile(), "t1");
    // Sent while the device sleeps; the wake that follows has to notice the card in the slot.
    host::Request present = handle.deviceControl(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    ASSERT_EQ(stack.wake(pdo), STATUS_SUCCESS);
    present.wait(5000);
    // The state must be present, not specific: what was negotiated with the old card must not
    // carry over to the new one.
    EXPECT_EQ(State(), ULONG{SCARD_PRESENT}) << trace;
    // The new card is used from a fresh reset.
    PowerAndNegotiate(SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1);
    EXPECT_EQ(Sw(Transmit(kSelectAid)), 0x9000) << trace;
}

TEST_F(EndToEnd, ReaderInformationAndMaintenance) {
    Start("t0");
    IoResult r = handle.deviceControlSync(IOCTL_RDR_GET_INFO, {}, 16);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.information, 16u);
    EXPECT_EQ(r.output[0], 5);  // build
    EXPECT_EQ(r.output[1], 1);
    EXPECT_EQ(r.output[2], 2);
    EXPECT_EQ(AsUlong(r.output, 4), 4000u);  // card clock in kHz
    EXPECT_EQ(AsUlong(r.output, 12), 3u);
    // The answer to this request follows the mode: 1 before maintenance is entered, 0 afterwards.
    r = handle.deviceControlSync(IOCTL_RDR_REQUEST_10, {}, 1);
    EXPECT_EQ(r.output[0], 1);  // not in maintenance mode
    r = handle.deviceControlSync(IOCTL_RDR_ENTER_MAINTENANCE, {}, 1);
    EXPECT_EQ(r.output[0], 0);
    EXPECT_TRUE(reader.maintenanceMode());
    r = handle.deviceControlSync(IOCTL_RDR_REQUEST_10, {}, 1);
    EXPECT_EQ(r.output[0], 0);
    // The block starts with the four letters VXFW and has its BlockLength at offset 4100. Byte 4
    // is the major version that the last check expects to find in the reader.
    std::vector<uint8_t> block(4108, 0);
    block[0] = 'V';
    block[1] = 'X';
    block[2] = 'F';
    block[3] = 'W';
    block[4] = 4;
    block[5] = 2;
    block[6] = 9;
    block[4100] = 16;  // BlockLength
    r = handle.deviceControlSync(IOCTL_RDR_SEND_BLOCK, block, 1);
    EXPECT_EQ(r.output[0], 0) << trace;
    r = handle.deviceControlSync(IOCTL_RDR_REQUEST_16, {}, 1);
    EXPECT_EQ(r.output[0], 0) << trace;
    // The reader now has the 4 from byte 4 of the block, so the block's content took effect and
    // was not just acknowledged.
    EXPECT_EQ(reader.options().versionMajor, 4);
}

}  // namespace
}  // namespace vx::emu
