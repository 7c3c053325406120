// The virtual cards on their own: ATR parsing, epilogues, the application,
// and the T=0 / T=1 card side driven the way the reader drives it.
#include <gtest/gtest.h>

#include <algorithm>

#include "emu/cards/applet.h"
#include "emu/cards/card.h"
#include "emu/cards/memory_card.h"
#include "emu/cards/processor_card.h"
#include "tests/emu/t1_block.h"

namespace vx::emu {
namespace {

using test::T1Block;

// An information field starts after the three prologue bytes NAD, PCB and LEN and ends before the
// epilogue, which is one LRC byte or two CRC bytes. The block must be at least that long, or the
// two iterators cross, so callers check EdcValid or the expected shape first. A 25-byte LRC block
// gives 25 - 3 - 1 = 21 bytes.
Bytes Inf(const Bytes& block, bool crc = false) {
    return Bytes(block.begin() + 3, block.end() - (crc ? 2 : 1));
}

TEST(Epilogue, LrcAndCrcCheckValues) {
    const Bytes digits{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(T1Crc16(digits.data(), digits.size()), 0x906E);
    // AppendEdc puts the low byte of the CRC first, so 0x906E goes out as 6E 90.
    Bytes withCrc = digits;
    AppendEdc(withCrc, true);
    EXPECT_EQ(withCrc[9], 0x6E);
    EXPECT_EQ(withCrc[10], 0x90);
    const Bytes b{0x00, 0x00, 0x02, 0x90, 0x00};
    // The LRC is the XOR of the bytes: 0x02 ^ 0x90 = 0x92, the zeros changing nothing.
    EXPECT_EQ(T1Lrc(b.data(), b.size()), 0x92);
    Bytes block = T1Block(0x40, {0x01, 0x02}, true);
    EXPECT_TRUE(EdcValid(block, true));
    EXPECT_FALSE(EdcValid(block, false));  // read as LRC the length no longer fits
    // One flipped bit in the first information byte leaves the length right, so only the checksum
    // itself can catch it.
    block[3] ^= 1;
    EXPECT_FALSE(EdcValid(block, true));
}

TEST(Atr, ParsesEveryProfile) {
    for (const CardProfileInfo& p : CardProfiles()) {
        if (p.name == "vicc:PORT") continue;  // a form, its ATR comes from vicc
        auto card = MakeCard(p.name);
        ASSERT_TRUE(card) << p.name;
        EXPECT_FALSE(p.description.empty());
        // A memory card is no ProcessorCard, and the static_cast below is unchecked, so this test
        // has to come first.
        if (card->asMemoryCard()) continue;
        auto* pc = static_cast<ProcessorCard*>(card.get());
        const AtrInfo info = ParseAtr(pc->config().coldAtr);
        EXPECT_TRUE(info.complete) << p.name;
        // ParseAtr must use up exactly the bytes the profile holds: a missing check byte or a
        // stray one at the end would show as a different length.
        EXPECT_EQ(info.length, pc->config().coldAtr.size()) << p.name;  // TCK present where needed
        EXPECT_LE(info.length, 33u);
    }
}

TEST(Atr, InterfaceBytes) {
    // protocols is a bit mask with bit n standing for T=n, so 1 is T=0 and 2 is T=1. The T=0
    // profile offers no T=1 parameters, and its row therefore holds the values ParseAtr falls back
    // to: LRC, IFSC 32, BWI 4 and CWI 13.
    struct Case {
        const char* profile;
        uint32_t protocols;
        uint8_t ta1;
        bool crc;
        uint8_t ifsc, bwi, cwi;
        bool specific;
    } cases[] = {
        {"t0", 1, 0x11, false, 32, 4, 13, false},
        {"t1", 2, 0x13, false, 0xFE, 4, 5, false},
        {"t1-crc", 2, 0x13, true, 0xFE, 4, 5, false},
        {"emv-ta2", 2, 0x96, false, 0xFE, 4, 5, true},
        {"t1-wtx", 2, 0x13, false, 0xFE, 1, 5, false},
    };
    for (const Case& c : cases) {
        auto card = MakeCard(c.profile);
        const AtrInfo info = ParseAtr(static_cast<ProcessorCard*>(card.get())->config().coldAtr);
        EXPECT_EQ(info.protocols, c.protocols) << c.profile;
        EXPECT_EQ(info.ta1, c.ta1) << c.profile;
        EXPECT_EQ(info.crc, c.crc) << c.profile;
        EXPECT_EQ(info.ifsc, c.ifsc) << c.profile;
        EXPECT_EQ(info.bwi, c.bwi) << c.profile;
        EXPECT_EQ(info.cwi, c.cwi) << c.profile;
        EXPECT_EQ(info.specificMode, c.specific) << c.profile;
    }
    // The second byte, 0xF4, announces four interface bytes and four historical bytes, but only
    // one byte follows.
    EXPECT_FALSE(ParseAtr({0x3B, 0xF4, 0x13}).complete);  // cut short
    EXPECT_FALSE(ParseAtr({0x12, 0x00}).complete);        // bad TS
}

// A count is accepted only by a profile that takes one, and it has to be a number of at least 1. A
// refused name gives a null card, not a card with defaults.
TEST(Profiles, NamesAndCounts) {
    EXPECT_EQ(MakeCard("no-such-card"), nullptr);
    EXPECT_EQ(MakeCard("t1:2"), nullptr);  // takes no count
    EXPECT_EQ(MakeCard("t1-bad-edc:0"), nullptr);
    EXPECT_EQ(MakeCard("t1-bad-edc:x"), nullptr);
    EXPECT_EQ(MakeCard("t1-bad-edc:"), nullptr);
    auto c = MakeCard("t1-bad-edc:3");
    ASSERT_TRUE(c);
    EXPECT_EQ(static_cast<ProcessorCard*>(c.get())->config().badEdcOnBlock, 3);
    // profile() keeps the count, so the name it returns can be passed to MakeCard again.
    EXPECT_EQ(c->profile(), "t1-bad-edc:3");
}

// --- the application ---

TEST(Applet, ParsesApduCases) {
    // lc is the number of data bytes and le the number of bytes asked for, with 0 meaning no Le
    // field. A zero Le field means the maximum: 256 in the short form, 65536 in the extended one.
    // The extended row with data reads as a 00 marker, Lc 00 01, one byte AA, then Le 01 00 = 256.
    struct Case {
        Bytes bytes;
        bool ok;
        size_t lc;
        uint32_t le;
        bool extended;
    } cases[] = {
        {{0x00, 0xB0, 0, 0}, true, 0, 0, false},
        {{0x00, 0xB0, 0, 0, 0x00}, true, 0, 256, false},
        {{0x00, 0xB0, 0, 0, 0x10}, true, 0, 16, false},
        {{0x00, 0xD6, 0, 0, 0x02, 0xAA, 0xBB}, true, 2, 0, false},
        {{0x00, 0xA4, 0, 0, 0x02, 0x50, 0x01, 0x00}, true, 2, 256, false},
        {{0x00, 0xB0, 0, 0, 0x00, 0x02, 0x00}, true, 0, 512, true},
        {{0x00, 0xB0, 0, 0, 0x00, 0x00, 0x00}, true, 0, 65536, true},
        {{0x00, 0xD6, 0, 0, 0x00, 0x00, 0x01, 0xAA}, true, 1, 0, true},
        {{0x00, 0xD6, 0, 0, 0x00, 0x00, 0x01, 0xAA, 0x01, 0x00}, true, 1, 256, true},
        {{0x00, 0xD6, 0, 0, 0x03, 0xAA}, false, 0, 0, false},        // Lc beyond the bytes
        {{0x00, 0xD6, 0, 0, 0x00, 0x00, 0x00, 0xAA}, false, 0, 0, true},  // extended Lc 0
        {{0x00, 0xB0, 0}, false, 0, 0, false},
    };
    for (const Case& c : cases) {
        const Apdu a = ParseApdu(c.bytes);
        EXPECT_EQ(a.ok, c.ok);
        // For a refused APDU only ok is compared; the other columns of such a row have no effect.
        if (!c.ok) continue;
        EXPECT_EQ(a.data.size(), c.lc);
        EXPECT_EQ(a.le, c.le);
        EXPECT_EQ(a.extended, c.extended);
    }
}

// The steps share one Applet and depend on their order: each finds the file selection, PIN state
// and file contents that the earlier ones left. The file 0x5001 is 600 bytes long, so a read of 16
// at offset 0x0250 = 592 gets the last 8 with 6282, and one at 0x0258 = 600 gets 6B00. Inserting
// or moving a step can change the status words of the later ones.
TEST(Applet, CommandsAndStatusWords) {
    Applet app;
    struct Step {
        Bytes cmd;
        uint16_t sw;
        size_t dataLength;
    } steps[] = {
        {{0x00, 0xB0, 0x00, 0x00, 0x10}, 0x6986, 0},                  // no file selected yet
        {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x01}, 0x6A82, 0},      // EF not reachable from the MF
        {{0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x05, 0x99, 0x56, 0x58, 0x01, 0x00}, 0x9000, 19},
        {{0x00, 0xA4, 0x02, 0x0C, 0x02, 0x50, 0x01}, 0x9000, 0},
        {{0x00, 0xB0, 0x00, 0x00, 0x00}, 0x9000, 256},
        {{0x00, 0xB0, 0x02, 0x50, 0x10}, 0x6282, 8},                  // 8 bytes left before the end
        {{0x00, 0xB0, 0x02, 0x58, 0x01}, 0x6B00, 0},
        {{0x00, 0xB0, 0x00, 0x00, 0x00, 0x02, 0x58}, 0x9000, 600},    // extended Le: the whole file
        {{0x00, 0xD6, 0x00, 0x02, 0x02, 0xCA, 0xFE}, 0x9000, 0},
        {{0x00, 0xA4, 0x02, 0x0C, 0x02, 0x50, 0x02}, 0x9000, 0},
        {{0x00, 0xD6, 0x00, 0x00, 0x01, 0x11}, 0x6982, 0},            // needs the PIN
        {{0x00, 0x20, 0x00, 0x01}, 0x63C3, 0},
        {{0x00, 0x20, 0x00, 0x01, 0x08, '9', '9', '9', '9', 0xFF, 0xFF, 0xFF, 0xFF}, 0x63C2, 0},
        {{0x00, 0x20, 0x00, 0x01, 0x08, '1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF}, 0x9000, 0},
        {{0x00, 0xD6, 0x00, 0x00, 0x01, 0x11}, 0x9000, 0},
        {{0x00, 0xB2, 0x02, 0x1C, 0x00}, 0x9000, 20},                 // record 2 of SFI 3
        {{0x00, 0xB2, 0x06, 0x1C, 0x00}, 0x6A83, 0},
        {{0x00, 0xB0, 0x00, 0x00, 0x01}, 0x6981, 0},                  // linear file now current
        {{0x00, 0x84, 0x00, 0x00, 0x08}, 0x9000, 8},
        {{0x00, 0xCA, 0x00, 0x00, 0x00}, 0x6D00, 0},
        {{0xFF, 0xB0, 0x00, 0x00, 0x00}, 0x6E00, 0},
        {{0x00, 0xB0, 0x00}, 0x6700, 0},
    };
    int i = 0;
    for (const Step& s : steps) {
        const ApduResponse r = app.process(s.cmd);
        EXPECT_EQ(r.sw, s.sw) << "step " << i;
        EXPECT_EQ(r.data.size(), s.dataLength) << "step " << i;
        ++i;
    }
    // The update wrote CA FE at offset 2. In 0x5002 the 0x11 can only come from the second
    // attempt, since the first was refused before the PIN was verified.
    EXPECT_EQ(app.file(0x5001)[2], 0xCA);
    EXPECT_EQ(app.file(0x5002)[0], 0x11);
    // P2 0x1C is SFI 3 in the upper five bits (3 * 8) plus 4, which says that P1 is a record
    // number. The record is reached through the SFI, whatever file is current.
    const ApduResponse rec = app.process(Bytes{0x00, 0xB2, 0x02, 0x1C, 0x00});
    EXPECT_EQ(rec.data[0], 0x20);
}

TEST(Applet, PinBlocksAfterThreeWrongTries) {
    Applet app;
    const Bytes wrong{0x00, 0x20, 0x00, 0x01, 0x08, '0', '0', '0', '0', 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(app.process(wrong).sw, 0x63C2);
    EXPECT_EQ(app.process(wrong).sw, 0x63C1);
    // The third wrong try answers 6983 at once and not 63C0. After that even the right PIN is
    // refused, and it does not bring the counter back.
    EXPECT_EQ(app.process(wrong).sw, 0x6983);
    const Bytes right{0x00, 0x20, 0x00, 0x01, 0x08, '1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(app.process(right).sw, 0x6983);
    EXPECT_FALSE(app.pinVerified());
}

// --- T=0 card side ---

class T0Card : public ::testing::Test {
protected:
    // A card answers nothing until it has been reset, so each test starts from one that has
    // already given its ATR.
    void SetUp() override {
        card = MakeCard("t0");
        ASSERT_FALSE(card->reset(false).silent());
    }
    std::unique_ptr<Card> card;
};

TEST_F(T0Card, CaseTwoAcksThenDataThenStatus) {
    // Select the application (case 3 over T=0: data, then 61xx).
    const Bytes aid = Applet::Aid();
    Bytes hdr{0x00, 0xA4, 0x04, 0x00, static_cast<uint8_t>(aid.size())};
    // The card answers the header with the INS byte, 0xA4, which tells the reader to send all the
    // data. The data then gets 61 13: 0x13 = 19 bytes are waiting for GET RESPONSE.
    EXPECT_EQ(card->t0Header(hdr).allBytes(), Bytes{0xA4});
    EXPECT_EQ(card->t0Data(aid).allBytes(), (Bytes{0x61, 0x13}));
    // GET RESPONSE for fewer bytes than pending: the rest is announced again.
    Bytes got = card->t0Header({0x00, 0xC0, 0x00, 0x00, 0x04}).allBytes();
    // Seven bytes are the procedure byte C0, four data bytes and the status 61 0F, because 19 - 4
    // = 15 bytes are still pending.
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0], 0xC0);
    EXPECT_EQ(got[1], 0x6F);
    EXPECT_EQ(got[5], 0x61);
    EXPECT_EQ(got[6], 0x0F);
    // Asking for more than pending gives the exact length.
    EXPECT_EQ(card->t0Header({0x00, 0xC0, 0x00, 0x00, 0x20}).allBytes(), (Bytes{0x6C, 0x0F}));
    // The 6C answer above must not use up the pending bytes: all 15 are still delivered here.
    // Index 0 is the procedure byte and 1 to 15 are data, which puts SW1 at index 16.
    got = card->t0Header({0x00, 0xC0, 0x00, 0x00, 0x0F}).allBytes();
    EXPECT_EQ(got.size(), 1u + 15 + 2);
    EXPECT_EQ(got[16], 0x90);
    // Nothing is pending any more, so a further GET RESPONSE is refused with 6985.
    EXPECT_EQ(card->t0Header({0x00, 0xC0, 0x00, 0x00, 0x01}).allBytes(), (Bytes{0x69, 0x85}));
}

TEST_F(T0Card, WrongLeGivesExactLength) {
    // P2 0x0C asks for no response data, so both selections end in a plain 9000 and leave nothing
    // pending that could disturb the record reads. P2 0x04 in those reads names no SFI, so they
    // work on the file selected here.
    card->t0Header({0x00, 0xA4, 0x04, 0x0C, 0x08});
    card->t0Data(Applet::Aid());
    card->t0Header({0x00, 0xA4, 0x02, 0x0C, 0x02});
    EXPECT_EQ(card->t0Data({0x50, 0x03}).allBytes(), (Bytes{0x90, 0x00}));
    // A record is 20 bytes; asking 0 (256) gets 6C 14.
    EXPECT_EQ(card->t0Header({0x00, 0xB2, 0x01, 0x04, 0x00}).allBytes(), (Bytes{0x6C, 0x14}));
    EXPECT_EQ(card->t0Header({0x00, 0xB2, 0x01, 0x04, 0x14}).allBytes().size(), 1u + 20 + 2);
}

TEST(T0CardSide, SlowCardSendsNullsWithinTheWorkWaitingTime) {
    auto card = MakeCard("slow");
    card->reset(false);
    const CardAnswer a = card->t0Header({0x00, 0x84, 0x00, 0x00, 0x08});
    ASSERT_GT(a.chunks.size(), 2u);
    uint64_t total = 0;
    // The last chunk stays out of the loop because it brings the answer and not a NULL byte. Every
    // gap before it must be shorter than the work waiting time, 960 * 10 * 372 / 4 MHz = 892.8 ms,
    // as each 0x60 restarts the reader's wait.
    for (size_t i = 0; i + 1 < a.chunks.size(); ++i) {
        EXPECT_EQ(a.chunks[i].bytes, Bytes{0x60});
        EXPECT_LT(a.chunks[i].delayUs, 893000u);  // WWT at 4 MHz, WI 10
        total += a.chunks[i].delayUs;
    }
    total += a.chunks.back().delayUs;
    // The delays add up to 2.5 s, which is more than two waiting times, so the card could not
    // reach its answer without the NULL bytes.
    EXPECT_EQ(total, 2500000u);
}

TEST(T0CardSide, UnpoweredOrWrongProtocolIsSilent) {
    auto t0 = MakeCard("t0");
    EXPECT_TRUE(t0->t0Header({0x00, 0x84, 0x00, 0x00, 0x08}).silent());
    auto t1 = MakeCard("t1");
    t1->reset(false);
    EXPECT_TRUE(t1->t0Header({0x00, 0x84, 0x00, 0x00, 0x08}).silent());
}

// --- T=1 card side ---

class T1Card : public ::testing::Test {
protected:
    void SetUp() override { Make("t1"); }
    // The checksum kind comes from the card's own ATR, so Send always builds blocks with the
    // epilogue this card expects. The profile must name a processor card, because the cast is
    // unchecked. Calling Make again inside a test replaces the card and its sequence numbers.
    void Make(const char* profile) {
        card = MakeCard(profile);
        crc = ParseAtr(static_cast<ProcessorCard*>(card.get())->config().coldAtr).crc;
        ASSERT_FALSE(card->reset(false).silent());
    }
    Bytes Send(uint8_t pcb, const Bytes& inf) { return card->t1Block(T1Block(pcb, inf, crc)).allBytes(); }
    std::unique_ptr<Card> card;
    bool crc = false;
};

// A case 4 APDU: eight data bytes and Le 0. The answer is 19 data bytes and the status, the 21
// bytes that the T=1 tests look for.
const Bytes kSelectAid = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x05, 0x99, 0x56, 0x58, 0x01, 0x00};

TEST_F(T1Card, AnswersAnIBlockWithItsOwnSequence) {
    Bytes r = Send(0x00, kSelectAid);
    ASSERT_TRUE(EdcValid(r, false));
    EXPECT_EQ(r[1], 0x00);  // N(S) 0, no chaining
    EXPECT_EQ(Inf(r).size(), 21u);
    // Bit 0x40 of an I-block's PCB is its sequence number N(S). Host and card each count their own
    // I-blocks from 0, so both second blocks carry 0x40.
    r = Send(0x40, {0x00, 0x84, 0x00, 0x00, 0x08});
    EXPECT_EQ(r[1], 0x40);
    EXPECT_EQ(r[2], 10);
}

TEST_F(T1Card, ChainsBothWays) {
    Send(0x00, kSelectAid);
    Send(0x40, {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x50, 0x01});
    // Host chaining: an UPDATE BINARY of 40 bytes in three parts.
    Bytes update{0x00, 0xD6, 0x00, 0x00, 40};
    for (int i = 0; i < 40; ++i) update.push_back(static_cast<uint8_t>(0x80 + i));
    Bytes r = Send(0x20, Bytes(update.begin(), update.begin() + 20));  // N(S) 0, M
    EXPECT_EQ(r[1], 0x90);  // R-block asking for N(S) 1
    r = Send(0x60, Bytes(update.begin() + 20, update.begin() + 40));   // N(S) 1, M
    EXPECT_EQ(r[1], 0x80);
    r = Send(0x00, Bytes(update.begin() + 40, update.end()));
    EXPECT_EQ(Inf(r), (Bytes{0x90, 0x00}));
    // The last data byte travelled in the third block, so finding it at offset 39 shows that the
    // card joined the three parts in order.
    EXPECT_EQ(static_cast<ProcessorCard*>(card.get())->applet().file(0x5001)[39], 0x80 + 39);

    // Card chaining: 600 bytes with the default IFSD of 32, after an IFS of 254.
    r = Send(0xC1, {0xFE});
    EXPECT_EQ(r, T1Block(0xE1, {0xFE}));
    Bytes all;
    r = Send(0x40, {0x00, 0xB0, 0x00, 0x00, 0x00, 0x02, 0x58});
    int blocks = 0;
    while (true) {
        ASSERT_TRUE(EdcValid(r, false));
        // A set top bit would mean an R- or S-block, whose bytes must not be added to the
        // response. Stopping here also keeps the loop from going on after the card has reported an
        // error.
        ASSERT_EQ(r[1] & 0x80, 0);
        all.insert(all.end(), r.begin() + 3, r.end() - 1);
        ++blocks;
        if (!(r[1] & 0x20)) break;
        r = Send((r[1] & 0x40) ? 0x80 : 0x90, {});  // acknowledge: ask for the other N(S)
    }
    // The blocks hold 254 + 254 + 94 bytes.
    EXPECT_EQ(blocks, 3);  // 602 bytes in blocks of at most 254
    ASSERT_EQ(all.size(), 602u);
    EXPECT_EQ(all[600], 0x90);
}

TEST_F(T1Card, RetransmitsOnRequestAndAfterARepeatedIBlock) {
    const Bytes first = Send(0x00, kSelectAid);
    EXPECT_EQ(Send(0x80, {}), first);  // R(N(R)=0): the host did not get the block
    EXPECT_EQ(Send(0x00, kSelectAid), first);  // the same I-block again: the card answers again
    // A block with a wrong epilogue: R-block with the EDC error, N(R) = next expected.
    Bytes bad = T1Block(0x40, {0x00, 0x84, 0x00, 0x00, 0x08});
    bad.back() ^= 0xFF;
    // 0x91 is an R-block with N(R) 1 and error code 1. The damaged block was not counted, so the
    // card still waits for N(S) 1.
    EXPECT_EQ(card->t1Block(bad).allBytes(), T1Block(0x91, {}));
}

TEST_F(T1Card, ResynchAndAbort) {
    Send(0x00, kSelectAid);
    EXPECT_EQ(Send(0xC0, {}), T1Block(0xE0, {}));
    // After RESYNCH both sequence numbers are 0 again.
    Bytes r = Send(0x00, {0x00, 0x84, 0x00, 0x00, 0x04});
    // Without the RESYNCH this second answer would have carried N(S) 1, that is 0x40.
    EXPECT_EQ(r[1], 0x00);
    Send(0x60, {0x00, 0xD6, 0x00});  // a chain started...
    EXPECT_EQ(Send(0xC2, {}), T1Block(0xE2, {}));
    // Error code 2 stands for an error other than the checksum. N(R) is 0 because the chained
    // block with N(S) 1 had been accepted before the abort.
    EXPECT_EQ(Send(0xC3, {0x01}), T1Block(0x82, {}));  // a WTX request from the host is an error
}

// The card builds every answer in buffers it keeps from one command to the
// next: an answer shorter than the one before carries none of its bytes.
// Each row follows the rows above it on the same card.
struct KeptRoomRow {
    Bytes command;  // the APDU (T=0: its header, then its data if any)
    Bytes answer;   // response APDU; empty: only its size and status are known
    size_t size;
    uint16_t sw;
};

// The expected contents of the file: the byte at position i is i * 7 + 3 modulo 256. Counting i
// from the file offset lets a partial read be checked too: offset 16 starts with 16 * 7 + 3 = 115.
// The status follows, high byte first.
Bytes FileBytes(size_t offset, size_t n, uint16_t sw) {
    Bytes b;
    for (size_t i = offset; i < offset + n; ++i) b.push_back(static_cast<uint8_t>(i * 7 + 3));
    b.push_back(static_cast<uint8_t>(sw >> 8));
    b.push_back(static_cast<uint8_t>(sw));
    return b;
}

// The order matters: two selections make the file current, then the 258-byte answer fills the
// card's buffers and answers of 10, 2, 10 and 2 bytes follow it. Bytes left over from the long
// answer would show in one of those. Both protocol tests run the same rows.
const std::vector<KeptRoomRow>& KeptRoomRows() {
    static const std::vector<KeptRoomRow> rows = {
        {{0x00, 0xA4, 0x04, 0x0C, 0x08, 0xA0, 0x00, 0x00, 0x05, 0x99, 0x56, 0x58, 0x01}, {0x90, 0x00}, 2, 0x9000},
        {{0x00, 0xA4, 0x02, 0x0C, 0x02, 0x50, 0x01}, {0x90, 0x00}, 2, 0x9000},
        {{0x00, 0xB0, 0x00, 0x00, 0x00}, FileBytes(0, 256, 0x9000), 258, 0x9000},
        {{0x00, 0xB0, 0x00, 0x10, 0x08}, FileBytes(16, 8, 0x9000), 10, 0x9000},
        {{0x00, 0xCA, 0x00, 0x00}, {0x6D, 0x00}, 2, 0x6D00},
        {{0x00, 0x84, 0x00, 0x00, 0x08}, {}, 10, 0x9000},
        {{0x00, 0x20, 0x00, 0x01}, {0x63, 0xC3}, 2, 0x63C3},
    };
    return rows;
}

void ExpectRow(const KeptRoomRow& row, const Bytes& got, const char* protocol) {
    SCOPED_TRACE(std::string(protocol) + " command " + std::to_string(row.command[1]) + ", answer of " +
                 std::to_string(row.size));
    // The size is checked first because the status comparison below indexes the last two bytes. A
    // failed ASSERT leaves only this function, and the caller goes on with the next row.
    ASSERT_EQ(got.size(), row.size);
    if (!row.answer.empty()) {
        EXPECT_EQ(got, row.answer);
    }
    EXPECT_EQ((got[got.size() - 2] << 8) | got.back(), row.sw);
}

TEST(KeptRoom, T0AnswersAfterLongerOnesAreWhole) {
    auto card = MakeCard("t0");
    card->reset(false);
    for (const KeptRoomRow& row : KeptRoomRows()) {
        Bytes header(row.command.begin(), row.command.begin() + 4);
        // Everything after the fifth byte is sent as data, so a row with data must not end in an
        // Le byte. A command of only four bytes gets P3 = 0, as a T=0 header always has five.
        const bool data = row.command.size() > 5;
        header.push_back(row.command.size() > 4 ? row.command[4] : 0);
        const CardAnswer& first = card->t0Header(header);
        // got is a copy taken before t0Data runs, since the next command may rebuild the answer
        // that first refers to.
        Bytes got = first.allBytes();
        if (data) {
            ASSERT_EQ(got, Bytes{row.command[1]});  // the procedure byte: all the data
            got = card->t0Data(Bytes(row.command.begin() + 5, row.command.end())).allBytes();
        } else if (got.size() > 2) {
            ASSERT_EQ(got.front(), row.command[1]);  // the procedure byte before the data
            got.erase(got.begin());
        }
        ExpectRow(row, got, "T=0");
    }
}

TEST(KeptRoom, T1AnswersAfterLongerOnesAreWhole) {
    auto card = MakeCard("t1");
    card->reset(false);
    uint8_t ns = 0;
    for (const KeptRoomRow& row : KeptRoomRows()) {
        // The card's blocks of at most its IFSD (32 by default), taken one
        // after the other with R-blocks.
        Bytes got;
        Bytes block = card->t1Block(T1Block(static_cast<uint8_t>(ns << 6), row.command)).allBytes();
        // Each command fits in one host I-block, so N(S) changes once per row; the R-blocks that
        // fetch the rest of an answer do not advance it. The 258-byte answer takes nine blocks,
        // eight of 32 bytes and one of 2.
        ns ^= 1;
        for (;;) {
            ASSERT_TRUE(EdcValid(block, false));
            ASSERT_EQ(block[1] & 0x80, 0);
            got.insert(got.end(), block.begin() + 3, block.end() - 1);
            if (!(block[1] & 0x20)) break;
            block = card->t1Block(T1Block((block[1] & 0x40) ? 0x80 : 0x90, {})).allBytes();
        }
        ExpectRow(row, got, "T=1");
    }
}

// One Apdu and one ApduResponse serve all the commands, so each call has to reset every field it
// does not fill. A leftover le or data would turn the next command into another one.
TEST(KeptRoom, ApplicationAndParserRefillWhatTheyAreGiven) {
    Applet app;
    Apdu apdu;
    ApduResponse r;
    const Bytes selectEf{0x00, 0xA4, 0x02, 0x0C, 0x02, 0x50, 0x01};
    ParseApdu(kSelectAid, apdu);
    app.process(apdu, r);
    ParseApdu(selectEf, apdu);
    app.process(apdu, r);
    ParseApdu({0x00, 0xB0, 0x00, 0x00, 0x00}, apdu);
    app.process(apdu, r);
    ASSERT_EQ(r.data.size(), 256u);
    // A case 1 after a case 4: no data, no Le; a status alone after data.
    ParseApdu({0x00, 0x20, 0x00, 0x01}, apdu);
    EXPECT_TRUE(apdu.ok);
    EXPECT_TRUE(apdu.data.empty());
    EXPECT_EQ(apdu.le, 0u);
    // VERIFY without data only asks for the tries left and uses none of them: 63C3 means three.
    app.process(apdu, r);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(r.sw, 0x63C3);
    // A malformed one after a good one is only malformed.
    ParseApdu(selectEf, apdu);
    ParseApdu({0x00, 0xD6, 0x00, 0x00, 0x03, 0xAA}, apdu);
    EXPECT_FALSE(apdu.ok);
    EXPECT_TRUE(apdu.data.empty());
    // An APDU that failed to parse can still be passed to process, which answers 6700 and clears
    // the 256 bytes' worth of room again.
    app.process(apdu, r);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(r.sw, 0x6700);
}

TEST(T1CardSide, CardAsksForItsIfscFirst) {
    auto card = MakeCard("t1-ifs");
    card->reset(false);
    EXPECT_EQ(card->t1Block(T1Block(0x00, kSelectAid)).allBytes(), T1Block(0xC1, {32}));
    // Nothing else goes before the response.
    EXPECT_EQ(card->t1Block(T1Block(0x40, {0x00, 0x84, 0x00, 0x00, 0x08})).allBytes(), T1Block(0x92, {}));
    // The host's S(IFS response) releases the answer to the very first command, 3 + 21 + 1 bytes.
    // The command refused in between was not accepted, so the next host block is still N(S) 1.
    EXPECT_EQ(card->t1Block(T1Block(0xE1, {32})).allBytes().size(), 3u + 21 + 1);
    // From now on an information field above 32 bytes is refused.
    Bytes big{0x00, 0xD6, 0x00, 0x00, 40};
    big.resize(45, 0x11);
    EXPECT_EQ(card->t1Block(T1Block(0x40, big)).allBytes(), T1Block(0x92, {}));
}

TEST(T1CardSide, BadIfsAndNadAreRefusedWithAnRBlock) {
    auto card = MakeCard("t1");
    card->reset(false);
    // An information field size has to lie between 1 and 254, so 0xFF and 0 are both refused.
    EXPECT_EQ(card->t1Block(T1Block(0xC1, {0xFF})).allBytes(), T1Block(0x82, {}));
    EXPECT_EQ(card->t1Block(T1Block(0xC1, {0x00})).allBytes(), T1Block(0x82, {}));
    Bytes nad = T1Block(0x00, kSelectAid);
    nad[0] = 0x12;
    // Changing the LRC by the same 0x12 keeps the block's checksum valid, so the refusal is for
    // the NAD: 0x82 and not the checksum error 0x81.
    nad.back() ^= 0x12;
    EXPECT_EQ(card->t1Block(nad).allBytes(), T1Block(0x82, {}));
}

TEST(T1CardSide, CrcCardAnswersWithCrc) {
    auto card = MakeCard("t1-crc");
    card->reset(false);
    const Bytes r = card->t1Block(T1Block(0x00, kSelectAid, true)).allBytes();
    EXPECT_TRUE(EdcValid(r, true));
    // An LRC block is an EDC error to this card.
    EXPECT_EQ(card->t1Block(T1Block(0x40, {0x00, 0x84, 0x00, 0x00, 0x08}, false)).allBytes(), T1Block(0x91, {}, true));
}

TEST(T1CardSide, WtxRequestThenTheAnswer) {
    auto card = MakeCard("t1-wtx");
    card->reset(false);
    const CardAnswer a = card->t1Block(T1Block(0x00, kSelectAid));
    const Bytes req = a.allBytes();
    ASSERT_EQ(req.size(), 5u);
    EXPECT_EQ(req[1], 0xC3);
    const uint8_t m = req[3];
    EXPECT_GE(m, 2);
    // The host has to return the multiplier the card asked for; only then does the card go on to
    // its answer, whose delay of 600 ms counts from this block.
    const CardAnswer b = card->t1Block(T1Block(0xE3, {m}));
    const Bytes ans = b.allBytes();
    EXPECT_EQ(ans[1], 0x00);
    EXPECT_EQ(Inf(ans).size(), 21u);
    EXPECT_EQ(b.chunks.front().delayUs, 600000u);
    // BWI 1 at 4 MHz: BWT about 179 ms; the extension covers the 600 ms.
    EXPECT_GT(m * 178560u, 600000u);
}

TEST(T1CardSide, FaultsOnTheNthBlock) {
    auto edc = MakeCard("t1-bad-edc:2");
    edc->reset(false);
    EXPECT_TRUE(EdcValid(edc->t1Block(T1Block(0x00, kSelectAid)).allBytes(), false));
    const Bytes damaged = edc->t1Block(T1Block(0x40, {0x00, 0x84, 0x00, 0x00, 0x08})).allBytes();
    EXPECT_FALSE(EdcValid(damaged, false));
    const Bytes again = edc->t1Block(T1Block(0x81, {})).allBytes();  // R: send it again
    EXPECT_TRUE(EdcValid(again, false));
    // The fault touches only the last byte; the block sent again has the same prologue and
    // information field.
    EXPECT_EQ(Bytes(again.begin(), again.end() - 1), Bytes(damaged.begin(), damaged.end() - 1));

    auto cwt = MakeCard("t1-cwt");
    cwt->reset(false);
    // The answer breaks off after the three prologue bytes, where a whole one would have 25.
    EXPECT_EQ(cwt->t1Block(T1Block(0x00, kSelectAid)).allBytes().size(), 3u);

    auto silent = MakeCard("t1-silent:2");
    silent->reset(false);
    EXPECT_FALSE(silent->t1Block(T1Block(0x00, kSelectAid)).silent());
    EXPECT_TRUE(silent->t1Block(T1Block(0x40, kSelectAid)).silent());

    auto removal = MakeCard("t1-removal:1");
    removal->reset(false);
    removal->t1Block(T1Block(0x00, kSelectAid));
    EXPECT_TRUE(removal->takeRemovalRequest());
    // Taking the removal request clears it, so one fault removes the card once.
    EXPECT_FALSE(removal->takeRemovalRequest());
}

TEST(Pps, AcceptRefuseSilent) {
    // PPS0 0x11 selects T=1 and announces PPS1; PPS1 0x13 asks for the rate, and its low half is
    // the 3 that dl() returns. The last byte makes the XOR of the whole request zero: FF ^ 11 ^ 13
    // = FD.
    const Bytes fast{0xFF, 0x11, 0x13, 0xFD};
    auto accept = MakeCard("t1");
    accept->reset(false);
    EXPECT_EQ(accept->pps(fast).allBytes(), fast);
    EXPECT_EQ(static_cast<ProcessorCard*>(accept.get())->dl(), 3);
    EXPECT_TRUE(accept->pps(fast).silent());  // only right after the ATR

    auto refuse = MakeCard("pps-refuse");
    refuse->reset(false);
    // An answer without PPS1 keeps the default rate, so dl() stays 1.
    EXPECT_EQ(refuse->pps(fast).allBytes(), (Bytes{0xFF, 0x01, 0xFE}));
    EXPECT_EQ(static_cast<ProcessorCard*>(refuse.get())->dl(), 1);

    auto silent = MakeCard("pps-silent");
    silent->reset(false);
    EXPECT_TRUE(silent->pps(fast).silent());

    auto t1 = MakeCard("t1");
    t1->reset(false);
    EXPECT_TRUE(t1->pps({0xFF, 0x10, 0x13, 0xFC}).silent());  // T=0 is not offered
    // A card takes a PPS only once after its ATR, so each further attempt needs a reset; without
    // it the silence would prove nothing.
    t1->reset(false);
    EXPECT_EQ(t1->pps({0xFF, 0x11, 0x96, 0x78}).allBytes(), (Bytes{0xFF, 0x01, 0xFE}));  // faster than TA1: defaults
    t1->reset(false);
    EXPECT_TRUE(t1->pps({0xFF, 0x11, 0x13, 0x00}).silent());  // bad PCK
}

// --- memory card ---

TEST(MemoryCardModel, ReadWriteProtectionAndPin) {
    MemoryCard m;
    m.powerUp();
    Bytes out;
    EXPECT_EQ(m.read(0, 0x10, 4, out), kMemOk);
    // A fresh card holds 0xFF minus the address here, so address 0x10 reads EF.
    EXPECT_EQ(out, (Bytes{0xEF, 0xEE, 0xED, 0xEC}));
    EXPECT_EQ(m.write(0, 0x20, {1, 2}), kMemPinRequired);
    // The result joins the error code with the number of tries left, here 2.
    EXPECT_EQ(m.verify(0x111111), kMemWrongPin | 2);
    EXPECT_EQ(m.verify(MemoryCard::kDefaultPin), kMemOk);
    EXPECT_EQ(m.write(0, 0x20, {1, 2}), kMemOk);
    // The write covers 0x0F and 0x10. One protected byte refuses the whole range, so 0x10 keeps
    // its value as well.
    EXPECT_EQ(m.write(0, 0x0F, {1, 2}), kMemProtected);  // byte 0x0F is protected
    EXPECT_EQ(m.memory()[0x10], 0xEF);                     // and nothing was written
    // Writing 0 in zone 1 protects the byte at that address in zone 0. From then on even a
    // verified PIN does not allow a write to it.
    EXPECT_EQ(m.write(1, 0x20, {0}), kMemOk);
    EXPECT_TRUE(m.isProtected(0x20));
    EXPECT_EQ(m.write(0, 0x20, {9}), kMemProtected);
    EXPECT_EQ(m.readWithProtection(0x1E, 4, out), kMemOk);
    // Four data bytes come first, then one flag for each of them: only the third, address 0x20, is
    // protected.
    EXPECT_EQ(out, (Bytes{0xE1, 0xE0, 1, 2, 0, 0, 1, 0}));
    EXPECT_EQ(m.write(0, 0xFF, {1, 2}), kMemOutOfRange);
    EXPECT_EQ(m.read(0, 0, 257, out), kMemOutOfRange);
    EXPECT_EQ(m.read(3, 0, 1, out), kMemBadZone);
    EXPECT_EQ(m.read(2, 0, 4, out), kMemOk);
    // The first byte is the number of tries left, back at 3 because the right PIN restored it; the
    // other three are the PIN.
    EXPECT_EQ(out, (Bytes{3, 0x12, 0x34, 0x56}));
    // A PIN has three bytes, so the first value that needs a 25th bit is refused.
    EXPECT_EQ(m.changePin(0x1000000), kMemBadParameter);
    EXPECT_EQ(m.changePin(0x654321), kMemOk);
    // Switching the card off ends the PIN's verification but keeps the memory: the new PIN is
    // still the valid one afterwards.
    m.deactivate();
    EXPECT_EQ(m.read(2, 1, 3, out), kMemOk);
    EXPECT_EQ(out, (Bytes{0, 0, 0}));  // the PIN reads as zeros until verified
    EXPECT_EQ(m.verify(MemoryCard::kDefaultPin), kMemWrongPin | 2);
    EXPECT_EQ(m.verify(0x654321), kMemOk);
}

TEST(MemoryCardModel, LocksAfterThreeWrongPins) {
    MemoryCard m;
    EXPECT_EQ(m.verify(1), kMemWrongPin | 2);
    EXPECT_EQ(m.verify(1), kMemWrongPin | 1);
    EXPECT_EQ(m.verify(1), kMemWrongPin | 0);
    EXPECT_EQ(m.verify(MemoryCard::kDefaultPin), kMemLocked);
    // A locked card reports kMemLocked for the write as well, and not kMemPinRequired, since no
    // PIN can open it any more.
    EXPECT_EQ(m.write(0, 0x20, {1}), kMemLocked);
}

}  // namespace
}  // namespace vx::emu
