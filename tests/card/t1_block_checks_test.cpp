// Tables for the T=1 block checks: PCB decoding, the prologue check, every
// verdict rule in its order, and the R-blocks built for recovery.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/card/t1_block_checks.h"
#include "tests/card/t1_block.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Arguments follow the order Type, SequenceBit, MoreBit, ResponseBit, SFunction, which the tables
// below rely on. Type is 0 for an R-block, 1 for an I-block and 2 for an S-block, as the DecodePcb
// rows show.
T1BlockInfo Info(ULONG type, ULONG seq, ULONG more, ULONG resp, ULONG sfun) {
    T1BlockInfo i;
    i.Type = type;
    i.SequenceBit = seq;
    i.MoreBit = more;
    i.ResponseBit = resp;
    i.SFunction = sfun;
    return i;
}

// Compares member by member because the struct is used without an equality operator. A field added
// to T1BlockInfo must be added here and in Show, or a wrong value in it would pass unnoticed.
bool Same(const T1BlockInfo& a, const T1BlockInfo& b) {
    return a.Type == b.Type && a.SequenceBit == b.SequenceBit && a.MoreBit == b.MoreBit &&
           a.ResponseBit == b.ResponseBit && a.SFunction == b.SFunction;
}

// Prints the fields in the argument order of Info, so a failure message can be held against the
// table row. The numbers are decimal: an SFunction of 0x1F shows as 31.
std::string Show(const T1BlockInfo& i) {
    return "{" + std::to_string(i.Type) + "," + std::to_string(i.SequenceBit) + "," + std::to_string(i.MoreBit) + "," +
           std::to_string(i.ResponseBit) + "," + std::to_string(i.SFunction) + "}";
}

using cardtest::Block;

// The sequence bit sits in a different place per kind: 0x40 in an I-block, 0x10 in an R-block. So
// 0x60 gives type 1 with sequence 1 and more 1, while 0x90 gives type 0 with sequence 1. In an
// S-block 0x20 is the response bit and the low five bits are the function, so 0xE3 gives response
// 1, function 3. Decoding does not validate: 0xA0 still comes out as an R-block, and CheckT1Header
// is what refuses it.
TEST(DecodePcb, FillsEveryFieldByKind) {
    struct Row {
        UCHAR pcb;
        T1BlockInfo want;
    } rows[] = {
        {0x00, Info(1, 0, 0, 0, 0)}, {0x40, Info(1, 1, 0, 0, 0)}, {0x20, Info(1, 0, 1, 0, 0)},
        {0x60, Info(1, 1, 1, 0, 0)}, {0x1F, Info(1, 0, 0, 0, 0)},  // stray low bits are not recorded
        {0x80, Info(0, 0, 0, 0, 0)}, {0x90, Info(0, 1, 0, 0, 0)}, {0x81, Info(0, 0, 0, 0, 0)},
        {0x93, Info(0, 1, 0, 0, 0)},  // error code bits are dropped
        {0xA0, Info(0, 0, 0, 0, 0)}, {0xC0, Info(2, 0, 0, 0, 0)}, {0xC1, Info(2, 0, 0, 0, 1)},
        {0xC2, Info(2, 0, 0, 0, 2)}, {0xC3, Info(2, 0, 0, 0, 3)}, {0xE0, Info(2, 0, 0, 1, 0)},
        {0xE1, Info(2, 0, 0, 1, 1)}, {0xE2, Info(2, 0, 0, 1, 2)}, {0xE3, Info(2, 0, 0, 1, 3)},
        {0xE4, Info(2, 0, 0, 1, 4)}, {0xFF, Info(2, 0, 0, 1, 0x1F)},
    };
    for (const Row& r : rows) {
        T1BlockInfo got = Info(9, 9, 9, 9, 9);  // every field must be written
        DecodePcb(r.pcb, &got);
        // The cast to int makes the PCB print as a number rather than a character. Show has
        // already turned its values into text, so std::hex does not change them.
        EXPECT_TRUE(Same(got, r.want)) << "pcb " << std::hex << int(r.pcb) << " got " << Show(got);
    }
}

// The four fields that are reset start with the opposite of their expected value, so a missed
// assignment shows. The sequence bit must become 1 because an I-block is accepted only when its
// N(S) differs from the recorded one, and the card's first block carries N(S) 0.
TEST(ResetT1State, StartValueKeepsSFunction) {
    T1BlockInfo i = Info(0, 0, 1, 1, 3);
    ResetT1State(&i);
    EXPECT_TRUE(Same(i, Info(1, 1, 0, 0, 3))) << Show(i);
}

// The limits are tested on both sides: I-block LEN 1 to 254, IFS value 16 to 254. Stray bits that
// DecodePcb ignores in an I-block are refused here.
TEST(CheckT1Header, RulesByKind) {
    struct Row {
        const char* name;
        // CheckT1Header receives no length, so a row must hold every byte the check may read: the
        // three prologue bytes, and the INF byte where an IFS block announces one. The IFS row
        // with LEN 0 still carries a valid 0x20, so only its LEN can be the reason for refusal.
        Bytes bytes;
        bool ok;
    } rows[] = {
        {"I-block N(S)=0", {0x00, 0x00, 0x02}, true},
        {"I-block N(S)=1 M=1", {0x00, 0x60, 0x01}, true},
        {"I-block LEN 254", {0x00, 0x00, 0xFE}, true},
        {"NAD 1", {0x01, 0x00, 0x02}, false},
        {"I-block LEN 0", {0x00, 0x00, 0x00}, false},
        {"I-block LEN 255", {0x00, 0x40, 0xFF}, false},
        {"I-block stray bit 0x01", {0x00, 0x01, 0x02}, false},
        {"I-block stray bit 0x10", {0x00, 0x10, 0x02}, false},
        {"R-block 80", {0x00, 0x80, 0x00}, true},
        {"R-block 9F (N(R) and error bits free)", {0x00, 0x9F, 0x00}, true},
        {"R-block A0", {0x00, 0xA0, 0x00}, false},
        {"R-block LEN 1", {0x00, 0x80, 0x01}, false},
        {"S C0 RESYNCH req", {0x00, 0xC0, 0x00}, true},
        {"S E0 RESYNCH resp", {0x00, 0xE0, 0x00}, true},
        {"S C0 with LEN 1", {0x00, 0xC0, 0x01, 0x00}, false},
        {"S C1 IFS INF 16", {0x00, 0xC1, 0x01, 0x10}, true},
        {"S E1 IFS INF 254", {0x00, 0xE1, 0x01, 0xFE}, true},
        {"S C1 IFS INF 15", {0x00, 0xC1, 0x01, 0x0F}, false},
        {"S E1 IFS INF 255", {0x00, 0xE1, 0x01, 0xFF}, false},
        {"S C1 IFS LEN 0", {0x00, 0xC1, 0x00, 0x20}, false},
        {"S C2 ABORT req", {0x00, 0xC2, 0x00}, true},
        {"S E2 ABORT resp", {0x00, 0xE2, 0x00}, true},
        {"S E2 with LEN 1", {0x00, 0xE2, 0x01, 0x00}, false},
        {"S C3 WTX INF 0", {0x00, 0xC3, 0x01, 0x00}, true},
        {"S E3 WTX INF FF", {0x00, 0xE3, 0x01, 0xFF}, true},
        {"S C3 WTX LEN 2", {0x00, 0xC3, 0x02, 0x01}, false},
        {"S C3 WTX LEN 0", {0x00, 0xC3, 0x00}, false},
        {"S E4 VPP error", {0x00, 0xE4, 0x00}, true},
        {"S E4 with LEN 1", {0x00, 0xE4, 0x01, 0x00}, false},
        {"S C4 (no VPP request)", {0x00, 0xC4, 0x00}, false},
        {"S C5", {0x00, 0xC5, 0x00}, false},
        {"S E5", {0x00, 0xE5, 0x00}, false},
        {"S D0 (bit 0x10)", {0x00, 0xD0, 0x00}, false},
        {"S F1 (bit 0x10)", {0x00, 0xF1, 0x01, 0x20}, false},
        {"S FF", {0x00, 0xFF, 0x00}, false},
    };
    for (const Row& r : rows) {
        // Compares with TRUE and FALSE exactly, so a non-zero result other than TRUE would fail a
        // row that expects acceptance.
        EXPECT_EQ(CheckT1Header(r.bytes.data()), r.ok ? TRUE : FALSE) << r.name;
    }
}

// LastSent values as the exchange records them.
T1BlockInfo Sent(UCHAR pcb) {
    // Left uninitialised on purpose of the call below: DecodePcb has to fill every field, which
    // its own test checks with the value 9.
    T1BlockInfo i;
    DecodePcb(pcb, &i);
    return i;
}

// One call of CheckT1Block: the state before it, the input from the reader, and the three results,
// namely the verdict, the R-block code and the change to LastReceivedBlock.
struct VerdictRow {
    const char* name;
    UCHAR sentPcb;    // block last sent, as its PCB
    ULONG lastSeq;    // LastReceivedBlock.SequenceBit before the call (after ResetT1State it is 1)
    // The whole block with its LRC, or empty when the reader delivered none. An empty block
    // without any flag set counts as damaged.
    Bytes block;
    bool blockError, timeout0, timeoutN;
    // 0 accepts the block, 1 sends the last library block again, 2 answers with an R-block, 3
    // gives up, and 4 sends an R-block asking for the card's next block. The EMV tests of the
    // exchange show these actions.
    ULONG verdict;
    // Error code for the R-block: 1 with verdict 2 when the block was damaged or malformed, 0 when
    // an intact block had the wrong sequence. It is 0 for the other verdicts too.
    UCHAR code;
    int recordedSeq;  // -1: LastReceivedBlock must be untouched; else its new SequenceBit
};

// The first rule that applies decides, so some rows satisfy two. With both blockError and timeoutN
// set after an S-request the verdict is 3, where the block error alone would give 1. For rule 12,
// with 1 recorded, N(S) 0 is accepted and N(S) 1 gets verdict 2; with 0 recorded it is the other
// way round. For rule 13, after sending N(S) 0, an R-block with N(R) 0 gives 1 and one with N(R) 1
// gives 4.
TEST(CheckT1Block, VerdictsInRuleOrder) {
    // The LRC is the XOR of the bytes before it: 0x02 ^ 0x90 = 0x92 here, and 0x40 ^ 0x02 ^ 0x90 =
    // 0xD2 for the next block.
    const Bytes iBlock0 = {0x00, 0x00, 0x02, 0x90, 0x00, 0x92};
    const Bytes iBlock1 = {0x00, 0x40, 0x02, 0x90, 0x00, 0xD2};
    Bytes badLrc = iBlock0;
    // Changes only the LRC, from 0x92 to 0x93. Prologue and data stay valid, so no other rule can
    // explain the refusal.
    badLrc.back() ^= 0x01;
    const VerdictRow rows[] = {
        // Rule 1: reader time-out without a block.
        {"1 timeout0 after S-request C0", 0xC0, 1, {}, false, true, false, 1, 0, -1},
        {"1 timeout0 after S-request C3", 0xC3, 1, {}, false, true, false, 1, 0, -1},
        {"1 timeout0 after S-response E3", 0xE3, 1, {}, false, true, false, 3, 0, -1},
        {"1 timeout0 after I-block", 0x00, 1, {}, false, true, false, 3, 0, -1},
        {"1 timeout0 after R-block", 0x80, 1, {}, false, true, false, 3, 0, -1},
        // Rule 2: fatal time-out, whatever was sent; before the block-error flag.
        {"2 timeoutN after S-request", 0xC1, 1, {}, true, false, true, 3, 0, -1},
        {"2 timeoutN after I-block", 0x00, 1, {}, false, false, true, 3, 0, -1},
        // Rule 3: the LRC.
        {"3 bad LRC after I-block", 0x00, 1, badLrc, false, false, false, 2, 1, -1},
        {"3 bad LRC after S-request", 0xC1, 1, badLrc, false, false, false, 1, 0, -1},
        {"3 bad LRC after S-response", 0xE1, 1, badLrc, false, false, false, 2, 1, -1},
        // Rule 4: the reader reported a damaged block.
        {"4 block error after I-block", 0x40, 1, {}, true, false, false, 2, 1, -1},
        {"4 block error after S-request", 0xC2, 1, {}, true, false, false, 1, 0, -1},
        {"4 block error beats a good block", 0x00, 1, iBlock0, true, false, false, 2, 1, -1},
        // Rule 5: malformed prologue (the LRC is right).
        {"5 NAD 1", 0x00, 1, {0x01, 0x00, 0x01, 0x90, 0x90}, false, false, false, 2, 1, -1},
        {"5 I LEN 0", 0x00, 1, Block(0x00), false, false, false, 2, 1, -1},
        {"5 R-block A0", 0x00, 1, Block(0xA0), false, false, false, 2, 1, -1},
        {"5 S C4", 0x00, 1, Block(0xC4), false, false, false, 2, 1, -1},
        {"5 IFS INF 15 after S-request", 0xC0, 1, Block(0xE1, {0x0F}), false, false, false, 1, 0, -1},
        // A block cut short in its prologue is a damaged block.
        {"short: empty block after I-block", 0x00, 1, {}, false, false, false, 2, 1, -1},
        {"short: empty block after S-request", 0xC3, 1, {}, false, false, false, 1, 0, -1},
        {"short: 2 bytes", 0x00, 1, {0x00, 0x00}, false, false, false, 2, 1, -1},
        {"short: IFS without its INF byte", 0x00, 1, {0x00, 0xE1, 0xE1}, false, false, false, 2, 1, -1},
        // Rule 6: ABORT.
        {"6 S(ABORT req) from card", 0x00, 1, Block(0xC2), false, false, false, 3, 0, -1},
        {"6 S(ABORT resp) from card", 0xC1, 1, Block(0xE2), false, false, false, 3, 0, -1},
        // Rule 7: after an IFS block only the IFS response is accepted.
        {"7 IFS resp after IFS req", 0xC1, 1, Block(0xE1, {0x20}), false, false, false, 0, 0, -1},
        {"7 WTX req after IFS req", 0xC1, 1, Block(0xC3, {0x01}), false, false, false, 1, 0, -1},
        {"7 IFS req after IFS resp", 0xE1, 1, Block(0xC1, {0x20}), false, false, false, 1, 0, -1},
        // Rule 8: any other S-block.
        {"8 WTX req after I-block", 0x00, 1, Block(0xC3, {0x02}), false, false, false, 0, 0, -1},
        {"8 RESYNCH resp after RESYNCH req", 0xC0, 1, Block(0xE0), false, false, false, 0, 0, -1},
        {"8 VPP error after R-block", 0x80, 1, Block(0xE4), false, false, false, 0, 0, -1},
        // Rule 9: I- or R-block after an S-block.
        {"9 I-block after WTX resp", 0xE3, 1, iBlock0, false, false, false, 0, 0, 0},
        {"9 I-block after IFS resp, recorded", 0xE1, 0, iBlock1, false, false, false, 0, 0, 1},
        {"9 R-block after RESYNCH resp", 0xE0, 1, Block(0x90), false, false, false, 0, 0, -1},
        {"9 I-block after WTX req", 0xC3, 1, iBlock0, false, false, false, 1, 0, -1},
        {"9 R-block after IFS req", 0xC1, 1, Block(0x80), false, false, false, 1, 0, -1},
        // Rule 10: I-block while the driver is chaining.
        {"10 I-block after chained I", 0x20, 1, iBlock0, false, false, false, 2, 0, -1},
        // Rule 11: R-block while chaining.
        {"11 R same N(R) as chained N(S)", 0x60, 1, Block(0x90), false, false, false, 1, 0, -1},
        {"11 R next N(R) after chained I", 0x60, 1, Block(0x80), false, false, false, 0, 0, -1},
        // Rule 12: I-block answering an unchained I-block.
        {"12 I N(S)=0 after reset accepted", 0x00, 1, iBlock0, false, false, false, 0, 0, 0},
        {"12 I N(S)=1 after reset repeated", 0x00, 1, iBlock1, false, false, false, 2, 0, -1},
        {"12 I N(S)=0 again", 0x40, 0, iBlock0, false, false, false, 2, 0, -1},
        {"12 I N(S)=1 after N(S)=0", 0x40, 0, iBlock1, false, false, false, 0, 0, 1},
        {"12 chained I from card accepted", 0x00, 1, Block(0x20, {0x01}), false, false, false, 0, 0, 0},
        // Rule 13: R-block answering an unchained I-block.
        {"13 R N(R) = sent N(S)", 0x00, 1, Block(0x80), false, false, false, 1, 0, -1},
        {"13 R N(R) = sent N(S)=1", 0x40, 1, Block(0x91), false, false, false, 1, 0, -1},
        {"13 R other N(R)", 0x00, 1, Block(0x90), false, false, false, 4, 0, -1},
        // Rule 14: R-block after an R-block.
        {"14 R after R", 0x80, 1, Block(0x90), false, false, false, 1, 0, -1},
        {"14 R after R with error code", 0x91, 1, Block(0x81), false, false, false, 1, 0, -1},
        // Rule 15: I-block after an R-block.
        {"15 I N(S) = N(R) asked", 0x90, 0, iBlock1, false, false, false, 0, 0, 1},
        {"15 I N(S) = N(R) asked, 0", 0x80, 1, iBlock0, false, false, false, 0, 0, 0},
        {"15 I other N(S)", 0x90, 0, iBlock0, false, false, false, 1, 0, -1},
    };
    for (const VerdictRow& r : rows) {
        const T1BlockInfo sent = Sent(r.sentPcb);
        // SFunction 7 is a marker. It must survive when nothing is recorded, and must turn into 0
        // when an accepted I-block replaces the whole record.
        T1BlockInfo last = Info(1, r.lastSeq, 0, 0, 7);
        const T1BlockInfo before = last;
        // No row expects 0xAA, so this shows that the code is written for every verdict,
        // acceptance included.
        UCHAR code = 0xAA;
        // The block lives in a buffer of exactly its size, so a read past it is caught.
        std::vector<UCHAR> exact(r.block);
        // An empty vector may return a null pointer, so the call then gets the address of dummy
        // with size 0.
        const UCHAR* data = exact.empty() ? nullptr : exact.data();
        UCHAR dummy[1] = {0};
        ULONG v = CheckT1Block(&sent, &last, data ? data : dummy, (ULONG)exact.size(), r.blockError, r.timeout0,
                               r.timeoutN, &code);
        EXPECT_EQ(v, r.verdict) << r.name;
        EXPECT_EQ(code, r.code) << r.name;
        // Acceptance alone does not record a block: S-blocks and R-blocks with verdict 0 also have
        // -1 here. Only accepted I-blocks move the sequence.
        if (r.recordedSeq < 0) {
            EXPECT_TRUE(Same(last, before)) << r.name << " " << Show(last);
        } else {
            T1BlockInfo want;
            // Index 1 is the PCB, so a row with a recorded sequence needs a block of at least two
            // bytes.
            DecodePcb(r.block[1], &want);
            EXPECT_TRUE(Same(last, want)) << r.name << " " << Show(last);
            // The expected record comes from DecodePcb itself, so the sequence bit is also held
            // against the number in the table, which does not depend on that function.
            EXPECT_EQ(last.SequenceBit, (ULONG)r.recordedSeq) << r.name;
        }
    }
}

// Carries the record from one call to the next: the reset leaves 1, the first block stores 0, and
// the same block then matches the recorded 0 and is refused as a repeat.
TEST(CheckT1Block, ResetThenSameBlockTwice) {
    T1BlockInfo last = Info(0, 0, 0, 0, 0);
    ResetT1State(&last);
    const T1BlockInfo sent = Sent(0x00);
    const UCHAR block[] = {0x00, 0x00, 0x02, 0x90, 0x00, 0x92};
    UCHAR code = 0xAA;
    EXPECT_EQ(CheckT1Block(&sent, &last, block, sizeof block, FALSE, FALSE, FALSE, &code), 0u);
    EXPECT_EQ(last.SequenceBit, 0u);
    EXPECT_EQ(CheckT1Block(&sent, &last, block, sizeof block, FALSE, FALSE, FALSE, &code), 2u);
    // The repeated block is intact, so the R-block must not report an error. Built from the
    // recorded 0, it would be 0x90, asking for N(S) 1.
    EXPECT_EQ(code, 0);
}

// DecodePcb yields no type 5 in its table. The block has a correct LRC and a new sequence bit, so
// the same call with an I-block as last sent would accept it; the unknown kind alone leads to
// verdict 3.
TEST(CheckT1Block, UnknownLastSentKindGivesUp) {
    T1BlockInfo sent = Info(5, 0, 0, 0, 0);
    T1BlockInfo last = Info(1, 1, 0, 0, 0);
    const UCHAR block[] = {0x00, 0x00, 0x01, 0x90, 0x91};
    UCHAR code = 0;
    EXPECT_EQ(CheckT1Block(&sent, &last, block, sizeof block, FALSE, FALSE, FALSE, &code), 3u);
}

// N(R) is the opposite of the last received sequence bit, placed at 0x10, and the code goes into
// the low bits: last 0 with code 1 gives 0x80 + 0x10 + 0x01 = 0x91. NAD and LEN are 0, so the LRC
// equals the PCB.
TEST(BuildRBlock, SequenceAndErrorCode) {
    struct Row {
        ULONG lastSeq;
        UCHAR code;
        Bytes want;
    } rows[] = {
        {0, 1, {0x00, 0x91, 0x00, 0x91}},
        {0, 0, {0x00, 0x90, 0x00, 0x90}},
        {1, 0, {0x00, 0x80, 0x00, 0x80}},
        {1, 1, {0x00, 0x81, 0x00, 0x81}},
    };
    for (const Row& r : rows) {
        T1BlockInfo last = Info(1, r.lastSeq, 0, 0, 0);
        // Two bytes more than an R-block needs, filled with 0xEE, so that a write beyond the block
        // can be seen.
        UCHAR out[6];
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(BuildRBlock(&last, out, r.code), 4u);
        EXPECT_EQ(Bytes(out, out + 4), r.want);
        EXPECT_EQ(out[4], 0xEE);  // nothing past the four bytes
    }
    // An R-block built straight after the start value asks for N(S) 0.
    T1BlockInfo fresh = Info(0, 0, 0, 0, 0);
    // Without the reset the sequence bit would be 0 and the block would carry 0x90 instead of
    // 0x80.
    ResetT1State(&fresh);
    UCHAR out[4];
    BuildRBlock(&fresh, out, 0);
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x00, 0x80, 0x00, 0x80}));
}

}  // namespace
