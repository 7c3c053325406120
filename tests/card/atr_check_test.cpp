// Table of answers to reset through CheckAtr, in and outside EMV mode.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/card/atr_check.h"
#include "driver/card/t1_block_checks.h"

namespace {

using Bytes = std::vector<UCHAR>;

// A negative mark cannot clash with a real expectation, since the expected values in the rows are
// all zero or more. It is not compared as it stands: Run turns it into SENTINEL first.
constexpr int KEEP = -1;  // the field must keep its value from before the call
// Must differ from every number a row expects. Those are small (0 to 6, and the protocol
// constants), so a field that still holds 0x5A was not written by the call.
constexpr UCHAR SENTINEL = 0x5A;

// Rows are filled by position, so the member order is part of the table's format. A new member
// belongs at the end with a default, as stale has, or every row must change.
struct Row {
    const char* name;
    bool emv;
    bool warm;
    Bytes atr;     // from TS; ATR.Length is its size
    bool accept;
    // An accepted row expects the low half of TA1 only when TA2 came as well: TA1 96 gives 6 with
    // TA2 and 1 without it. With no TA1 it is 1.
    int dl;        // CurrentDl after the call
    // The high and low halves of TB3: 45 gives BWI 4 and CWI 5. Outside EMV mode, larger halves
    // are cut to those same limits, so 7F also gives 4 and 5. In EMV mode they refuse the answer.
    int bwi, cwi;  // T1Bwi, T1Cwi after the call
    // Changes only in accepted EMV rows: T1 when TD1 names T=1, otherwise T0. Outside EMV mode
    // each row expects KEEP.
    int selected;  // Protocol.Selected after the call
    // Chosen to be tempting. In the row where TB3 is announced but not received, the stale 45
    // would be a valid TB3, so a walk that read past ATR.Length would accept an answer that has to
    // be refused.
    Bytes stale = {};  // bytes lying in ATR.Buffer past the received length
};

// Keeps no members of its own: Run builds both extensions afresh, so no row can depend on what an
// earlier one left behind.
class CheckAtrTable : public ::testing::Test {
protected:
    // Fills the fields CheckAtr may write with known values, lays the answer in the buffer, makes
    // the call, then compares the result and each field with the row.
    void Run(const Row& r) {
        SMARTCARD_EXTENSION ext;
        READER_EXTENSION reader;
        std::memset(&ext, 0, sizeof ext);
        std::memset(&reader, 0, sizeof reader);
        // Has to follow the memset calls, which would otherwise wipe the pointer. The same holds
        // for the fields set below.
        ext.ReaderExtension = &reader;
        reader.EmvMode = r.emv ? 1 : 0;
        reader.CurrentDl = SENTINEL;
        reader.T1Bwi = SENTINEL;
        reader.T1Cwi = SENTINEL;
        reader.LastReceivedBlock = {0, 0, 1, 1, 7};
        ext.CardCapabilities.Protocol.Selected = SENTINEL;
        // Guards the two copies below against overrunning the buffer. A failure leaves this Run
        // only; the loop in Rows goes on with the next row.
        ASSERT_LE(r.atr.size() + r.stale.size(), sizeof ext.CardCapabilities.ATR.Buffer);
        std::memcpy(ext.CardCapabilities.ATR.Buffer, r.atr.data(), r.atr.size());
        // Stale bytes start right after the last received one, where a walk that ignored the
        // length would read next.
        if (!r.stale.empty())
            std::memcpy(ext.CardCapabilities.ATR.Buffer + r.atr.size(), r.stale.data(), r.stale.size());
        // Counts TS but not the stale bytes. The longest answer here is 40 bytes, so the cast
        // loses nothing.
        ext.CardCapabilities.ATR.Length = (UCHAR)r.atr.size();

        // The pointer starts at T0, past TS, while ATR.Length still includes TS. With only TS
        // received, the length is 1 and the pointer already stands on a byte that never came.
        BOOLEAN got = CheckAtr(ext.CardCapabilities.ATR.Buffer + 1, r.warm ? TRUE : FALSE, &ext);

        EXPECT_EQ(got, r.accept ? TRUE : FALSE) << r.name;
        // Takes the actual value as ULONG so that one helper serves all four fields, and puts the
        // row and field names into the failure message.
        auto expect = [&](const char* what, int want, ULONG have) {
            ULONG w = want == KEEP ? SENTINEL : (ULONG)want;
            EXPECT_EQ(have, w) << r.name << ": " << what;
        };
        expect("CurrentDl", r.dl, reader.CurrentDl);
        // A refusal does not undo what was stored before it. With TB3 36 in EMV mode, BWI 3 is
        // already written when CWI 6 refuses the answer, so that row expects 3 here and KEEP for
        // T1Cwi.
        expect("T1Bwi", r.bwi, reader.T1Bwi);
        expect("T1Cwi", r.cwi, reader.T1Cwi);
        expect("Protocol.Selected", r.selected, ext.CardCapabilities.Protocol.Selected);
        // The block state is back at its start value whatever the outcome.
        EXPECT_EQ(reader.LastReceivedBlock.Type, 1u) << r.name;
        EXPECT_EQ(reader.LastReceivedBlock.SequenceBit, 1u) << r.name;
        EXPECT_EQ(reader.LastReceivedBlock.MoreBit, 0u) << r.name;
        EXPECT_EQ(reader.LastReceivedBlock.ResponseBit, 0u) << r.name;
        EXPECT_EQ(reader.LastReceivedBlock.SFunction, 7u) << r.name;
    }
};

// A well-formed EMV T=1 answer: TB1 00, TC1 FF, TD1 81, TD2 31, TA3 FE, TB3 45.
const Bytes kEmvT1 = {0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x31, 0xFE, 0x45};

// Positions 0 to 3 are TS, T0, TD1 and TD2. The high half of td2 must stay 8 to keep the chain
// going; its low half names the protocol. After a T=0 TD1, EMV mode refuses the default 80 but
// accepts 8E.
Bytes Chain33(UCHAR td2 = 0x80) {
    Bytes b = {0x3B, 0x80, 0x80, td2};
    while (b.size() < 33) b.push_back(0x80);  // every TD announces another TD
    return b;
}

TEST_F(CheckAtrTable, Rows) {
    const int T0 = SCARD_PROTOCOL_T0, T1 = SCARD_PROTOCOL_T1;
    // The TB3 rows against N fit the EMV rule that 2^CWI must exceed N + 1. TC1 02 makes that 3:
    // CWI 2 gives 4 and passes, CWI 1 gives 2 and fails. Without TC1 the bound is 1, so CWI 0
    // fails; TC1 FF counts as N = -1, the bound is 0 and CWI 0 passes.
    const Row rows[] = {
        // TB1 and step 3.
        {"emv cold, no TB1", true, false, {0x3B, 0x00}, false, KEEP, KEEP, KEEP, KEEP},
        {"emv warm, no TB1", true, true, {0x3B, 0x00}, true, 1, KEEP, KEEP, T0},
        {"plain cold, no TB1", false, false, {0x3B, 0x00}, true, 1, KEEP, KEEP, KEEP},
        {"emv cold, TB1 01", true, false, {0x3B, 0x20, 0x01}, false, KEEP, KEEP, KEEP, KEEP},
        {"emv warm, TB1 01", true, true, {0x3B, 0x20, 0x01}, true, 1, KEEP, KEEP, T0},
        {"emv cold, TB1 00", true, false, {0x3B, 0x20, 0x00}, true, 1, KEEP, KEEP, T0},
        {"plain cold, TB1 25", false, false, {0x3B, 0x20, 0x25}, true, 1, KEEP, KEEP, KEEP},
        // TD1, in every mode.
        {"plain TD1 T=14", false, false, {0x3B, 0x80, 0x0E}, false, KEEP, KEEP, KEEP, KEEP},
        {"emv TD1 T=14", true, true, {0x3B, 0x80, 0x0E}, false, KEEP, KEEP, KEEP, KEEP},
        {"plain TD1 T=2", false, false, {0x3B, 0x80, 0x02}, false, KEEP, KEEP, KEEP, KEEP},
        {"plain TD1 T=1 without TD2", false, false, {0x3B, 0x80, 0x01}, false, KEEP, KEEP, KEEP, KEEP},
        {"emv TD1 T=1 without TD2", true, false, {0x3B, 0xA0, 0x00, 0x01}, false, KEEP, KEEP, KEEP, KEEP},
        {"plain TD1 T=1 TD2 T=1", false, false, {0x3B, 0x80, 0x81, 0x01}, true, 1, KEEP, KEEP, KEEP},
        // A well-formed EMV T=1 card.
        {"emv T=1 full", true, false, kEmvT1, true, 1, 4, 5, T1},
        // TB3 against N.
        {"emv no TC1, TB3 40", true, false, {0x3B, 0xA0, 0x00, 0x81, 0x21, 0x40}, false, KEEP, 4, KEEP, KEEP},
        {"emv TC1 FF, TB3 40", true, false, {0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x21, 0x40}, true, 1, 4, 0, T1},
        {"emv TC1 02, TB3 42", true, false, {0x3B, 0xE0, 0x00, 0x02, 0x81, 0x21, 0x42}, true, 1, 4, 2, T1},
        {"emv TC1 02, TB3 41", true, false, {0x3B, 0xE0, 0x00, 0x02, 0x81, 0x21, 0x41}, false, KEEP, 4, KEEP, KEEP},
        {"plain no TC1, TB3 40", false, false, {0x3B, 0x80, 0x81, 0x21, 0x40}, true, 1, 4, 0, KEEP},
        // TB3 limits.
        {"plain TB3 7F", false, false, {0x3B, 0x80, 0x81, 0x21, 0x7F}, true, 1, 4, 5, KEEP},
        {"emv TB3 BWI 5", true, false, {0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x21, 0x55}, false, KEEP, KEEP, KEEP, KEEP},
        {"emv TB3 CWI 6 (BWI kept)", true, false, {0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x21, 0x36}, false, KEEP, 3, KEEP,
         KEEP},
        {"plain TB3 on a T=0 card", false, false, {0x3B, 0x80, 0x80, 0x20, 0x23}, true, 1, 2, 3, KEEP},
        // TD2.
        {"emv TD1 81, TD2 01 (no TB3)", true, false, {0x3B, 0xA0, 0x00, 0x81, 0x01}, false, KEEP, KEEP, KEEP, KEEP},
        {"emv TD1 81, TD2 22 (T=2)", true, false, {0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x22, 0x45}, false, KEEP, KEEP,
         KEEP, KEEP},
        {"emv TD1 80, TD2 0E", true, false, {0x3B, 0xA0, 0x00, 0x80, 0x0E}, true, 1, KEEP, KEEP, T0},
        {"emv TD1 80, TD2 01", true, false, {0x3B, 0xA0, 0x00, 0x80, 0x01}, true, 1, KEEP, KEEP, T0},
        {"emv TD1 80, TD2 02", true, false, {0x3B, 0xA0, 0x00, 0x80, 0x02}, false, KEEP, KEEP, KEEP, KEEP},
        {"plain TD1 80, TD2 02", false, false, {0x3B, 0x80, 0x80, 0x02}, true, 1, KEEP, KEEP, KEEP},
        // TA2 and CurrentDl.
        {"plain TA1 96 with TA2", false, false, {0x3B, 0x90, 0x96, 0x10, 0x00}, true, 6, KEEP, KEEP, KEEP},
        {"emv TA1 96 with TA2", true, false, {0x3B, 0xB0, 0x96, 0x00, 0x10, 0x00}, false, KEEP, KEEP, KEEP, KEEP},
        {"emv TA1 13 with TA2 01", true, false, {0x3B, 0xB0, 0x13, 0x00, 0x10, 0x01}, true, 3, KEEP, KEEP, T0},
        {"emv TA1 10 with TA2", true, false, {0x3B, 0xB0, 0x10, 0x00, 0x10, 0x00}, false, KEEP, KEEP, KEEP, KEEP},
        {"emv TA2 with bit 10", true, false, {0x3B, 0xB0, 0x11, 0x00, 0x10, 0x10}, false, KEEP, KEEP, KEEP, KEEP},
        {"emv no TA1, TA2 (TA1 taken 11)", true, false, {0x3B, 0xA0, 0x00, 0x10, 0x00}, true, 1, KEEP, KEEP, T0},
        {"plain TA1 96 without TA2", false, false, {0x3B, 0x10, 0x96}, true, 1, KEEP, KEEP, KEEP},
        // TB2, TC2.
        {"emv TB2", true, false, {0x3B, 0xA0, 0x00, 0x20, 0x00}, false, KEEP, KEEP, KEEP, KEEP},
        {"plain TB2", false, false, {0x3B, 0x80, 0x20, 0x00}, true, 1, KEEP, KEEP, KEEP},
        {"emv TC2 0A", true, false, {0x3B, 0xA0, 0x00, 0x40, 0x0A}, true, 1, KEEP, KEEP, T0},
        {"emv TC2 0B", true, false, {0x3B, 0xA0, 0x00, 0x40, 0x0B}, false, KEEP, KEEP, KEEP, KEEP},
        // TA3, TC3.
        {"emv TA3 FF", true, false, {0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x31, 0xFF, 0x45}, false, KEEP, KEEP, KEEP, KEEP},
        {"emv TA3 0F", true, false, {0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x31, 0x0F, 0x45}, false, KEEP, KEEP, KEEP, KEEP},
        {"emv TA3 10", true, false, {0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x31, 0x10, 0x45}, true, 1, 4, 5, T1},
        {"plain TA3 FF", false, false, {0x3B, 0x80, 0x81, 0x31, 0xFF, 0x45}, true, 1, 4, 5, KEEP},
        {"emv TC3 01", true, false, {0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x61, 0x45, 0x01}, false, KEEP, 4, 5, KEEP},
        {"emv TC3 00", true, false, {0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x61, 0x45, 0x00}, true, 1, 4, 5, T1},
        // Group 4 and later are walked without rules.
        {"emv group 4 ignored", true, false, {0x3B, 0xE0, 0x00, 0xFF, 0x81, 0xB1, 0xFE, 0x45, 0x1F, 0xFF, 0x00},
         true, 1, 4, 5, T1},
        // The walk stays within the bytes received.
        {"emv warm TD chain, TD2 names T=0", true, true, Chain33(), false, KEEP, KEEP, KEEP, KEEP},
        {"plain TD chain to the end of 33 bytes", false, false, Chain33(), true, 1, KEEP, KEEP, KEEP,
         {0x21, 0xFF}},
        {"emv warm TD chain to the end of 33 bytes", true, true, Chain33(0x8E), true, 1, KEEP, KEEP, T0, {0x21, 0xFF}},
        {"plain TD2 announced, not received", false, false, {0x3B, 0x80, 0x81}, true, 1, KEEP, KEEP, KEEP,
         {0x21, 0xFF}},
        {"emv TB3 announced, not received", true, true, {0x3B, 0x80, 0x81, 0x21}, false, KEEP, KEEP, KEEP, KEEP,
         {0x45}},
        {"TA1 announced, not received", false, false, {0x3B, 0x10}, true, 1, KEEP, KEEP, KEEP, {0x96}},
        {"only TS", false, false, {0x3B}, false, KEEP, KEEP, KEEP, KEEP, {0x00}},
    };
    // The checks on the results are EXPECTs, so one wrong row does not hide the others.
    for (const Row& r : rows) Run(r);
}

TEST_F(CheckAtrTable, AtrLongerThan33IsWalkedOnly33) {
    // 40 bytes in the buffer with TDs all the way: the walk must stop by
    // position 32 and accept; TB3 past it must never be reached.
    Row r = {"40-byte chain", false, false, {}, true, 1, KEEP, KEEP, KEEP};
    r.atr = Chain33();
    // Adds positions 33 to 39, which count as received but lie beyond the walk's limit.
    for (int i = 0; i < 7; ++i) r.atr.push_back(0x80);
    // Position 39 announces a TB byte instead of another TD, and the stale FF at position 40
    // stands where that byte would be.
    r.atr.back() = 0x21;
    r.stale = {0xFF};
    Run(r);
}

// JudgeAtr names the rule that refused an answer; CheckAtr is its yes or no.
TEST(JudgeAtrTest, NamesTheRuleThatRefused) {
    // Near pairs tell similar rules apart: TD2 01 after a T=1 TD1 does not announce TB3 and is
    // refused for TD2, while TD2 21 announces a TB3 that never comes and gets the verdict for the
    // missing byte.
    struct Case {
        bool emv, warm;
        Bytes atr;
        ATR_VERDICT verdict;
    } cases[] = {
        {true, false, {0x3B, 0x00}, ATR_REFUSED_NO_TB1},
        {true, true, {0x3B, 0x00}, ATR_ACCEPTED},
        {true, false, {0x3B, 0x20, 0x01}, ATR_REFUSED_TB1},
        {false, false, {0x3B, 0x80, 0x0E}, ATR_REFUSED_TD1_PROTOCOL},
        {false, false, {0x3B, 0x80, 0x01}, ATR_REFUSED_TD1_NO_TD2},
        {true, false, {0x3B, 0xB0, 0x96, 0x00, 0x90, 0x01}, ATR_REFUSED_TA2},
        {true, false, {0x3B, 0xA0, 0x00, 0x20, 0x00}, ATR_REFUSED_TB2},
        {true, false, {0x3B, 0xA0, 0x00, 0x40, 0x14}, ATR_REFUSED_TC2},
        {true, false, {0x3B, 0xA0, 0x00, 0x81, 0x01}, ATR_REFUSED_TD2_AFTER_T1},
        {true, false, {0x3B, 0xA0, 0x00, 0x80, 0x02}, ATR_REFUSED_TD2_AFTER_T0},
        {true, false, {0x3B, 0xA0, 0x00, 0x81, 0x31, 0xFF, 0x45}, ATR_REFUSED_TA3},
        {true, false, {0x3B, 0xA0, 0x00, 0x81, 0x21, 0x55}, ATR_REFUSED_TB3_BWI},
        {true, false, {0x3B, 0xA0, 0x00, 0x81, 0x21, 0x46}, ATR_REFUSED_TB3_CWI},
        {true, false, {0x3B, 0xA0, 0x00, 0x81, 0x21, 0x40}, ATR_REFUSED_TB3_CWI_N},
        {true, false, {0x3B, 0xA0, 0x00, 0x81, 0x61, 0x45, 0x01}, ATR_REFUSED_TC3},
        {true, false, {0x3B, 0xA0, 0x00, 0x81, 0x21}, ATR_REFUSED_NO_TB3},  // TB3 announced, never received
        {false, false, {0x3B}, ATR_REFUSED_NOTHING_RECEIVED},
        {false, false, kEmvT1, ATR_ACCEPTED},
    };
    for (const Case& c : cases) {
        SMARTCARD_EXTENSION ext;
        READER_EXTENSION reader;
        // Also leaves zeros behind the answer. If the missing TB3 were read from there, its CWI 0
        // would fail against N, and the verdict would be ATR_REFUSED_TB3_CWI_N instead of
        // ATR_REFUSED_NO_TB3.
        std::memset(&ext, 0, sizeof ext);
        std::memset(&reader, 0, sizeof reader);
        ext.ReaderExtension = &reader;
        reader.EmvMode = c.emv ? 1 : 0;
        // There is no size check as in Run; the longest answer in these cases is kEmvT1 with 8
        // bytes.
        std::memcpy(ext.CardCapabilities.ATR.Buffer, c.atr.data(), c.atr.size());
        ext.CardCapabilities.ATR.Length = (UCHAR)c.atr.size();
        const BOOLEAN warm = c.warm ? TRUE : FALSE;
        // Cases have no name, so the expected verdict's number identifies the one that failed.
        EXPECT_EQ(JudgeAtr(ext.CardCapabilities.ATR.Buffer + 1, warm, &ext), c.verdict) << (int)c.verdict;
        // Runs on the same extensions JudgeAtr has just been given, so the two must agree on a
        // second pass too. Every verdict but ATR_ACCEPTED has to come out as FALSE.
        EXPECT_EQ(CheckAtr(ext.CardCapabilities.ATR.Buffer + 1, warm, &ext), c.verdict == ATR_ACCEPTED ? TRUE : FALSE);
    }
}

}  // namespace
