// The answer-to-reset parser on answers of cards found in the field and on
// broken or unfinished ones.
#include <gtest/gtest.h>

#include "host/smclib/atr.h"
#include "tests/smclib/test_util.h"

using smclib::AtrInfo;
using smclib::ParseAtr;
using smclib_test::Hex;
using smclib_test::WithTck;

namespace {

// One answer and the values expected from it. Where the card sends no byte for a value, the
// default is expected: fi 372, di 1, n 0, ifsc 32, cwi 13, bwi 4, and -1 for specificProtocol.
struct ParsedCase {
    const char* name;
    std::vector<uint8_t> atr;
    size_t length;
    std::vector<int> protocols;
    bool inverse;
    bool tckPresent;
    bool tckValid;
    uint32_t fi, di;
    uint8_t n;
    bool specific;
    int specificProtocol;
    uint8_t ifsc, cwi, bwi;
    bool crc;
    std::string historical;
};

// T1CrcWithTa3Tb3Tc3 shows how a row is worked out. T0 = 92 announces TA1, TD1 and two historical
// bytes, and TA1 = 13 gives Fi 372 and Di 4. TD1 = 81 announces only TD2, whose 71 announces TA3,
// TB3 and TC3 for T=1. From these, 80 is IFSC 128, 45 is BWI 4 and CWI 5, and 01 selects the CRC.
// WithTck adds the last byte, which makes the length 11.
std::vector<ParsedCase> Cases() {
    return {
        {"T0OnlyNoInterfaceBytes", Hex("3B 02 14 50"), 4, {0}, false, false, false, 372, 1, 0, false, -1, 32, 13, 4,
         false, "14 50"},
        {"JavaCardT0WithTb1Tc1", Hex("3B 6E 00 00 80 31 80 66 B0 84 12 01 6E 01 83 00 90 00"), 18, {0}, false,
         false, false, 372, 1, 0, false, -1, 32, 13, 4, false, "80 31 80 66 B0 84 12 01 6E 01 83 00 90 00"},
        {"StorageCardT0AndT1", Hex("3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A"), 20, {0, 1},
         false, true, true, 372, 1, 0, false, -1, 32, 13, 4, false,
         "80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00"},
        {"TokenT1Ta3Tb3", Hex("3B F8 13 00 00 81 31 FE 15 59 75 62 69 6B 65 79 34 D4"), 18, {1}, false, true, true,
         372, 4, 0, false, -1, 254, 5, 1, false, "59 75 62 69 6B 65 79 34"},
        {"T1CrcWithTa3Tb3Tc3", WithTck(Hex("3B 92 13 81 71 80 45 01 31 C0")), 11, {1}, false, true, true, 372, 4, 0,
         false, -1, 128, 5, 4, true, "31 C0"},
        {"SpecificModeT1", WithTck(Hex("3B 90 96 91 81 31 20 45")), 9, {1}, false, true, true, 512, 32, 0, true, 1,
         0x20, 5, 4, false, ""},
        {"SpecificModeT0", Hex("3B 90 95 10 80"), 5, {0}, false, false, false, 512, 16, 0, true, 0, 32, 13, 4, false,
         ""},
        {"InverseConvention", Hex("3F 65 25 00 2C 09 69 90 00"), 9, {0}, true, false, false, 372, 1, 0, false, -1,
         32, 13, 4, false, "2C 09 69 90 00"},
        {"GuardTimeAndTa1", Hex("3B 50 18 FF"), 4, {0}, false, false, false, 372, 12, 255, false, -1, 32, 13, 4, false,
         ""},
        // TD2 names T=15 (global bytes): T=0 is the only protocol, yet TCK is present.
        {"GlobalBytesInT15Group", WithTck(Hex("3B 80 80 1F 03")), 6, {0}, false, true, true, 372, 1, 0, false, -1, 32, 13, 4,
         false, ""},
        // IFSC 0 is reserved: the default stays.
        {"ReservedIfsc", WithTck(Hex("3B 80 81 11 00")), 6, {1}, false, true, true, 372, 1, 0, false, -1, 32, 13, 4,
         false, ""},
    };
}

class AtrTable : public ::testing::TestWithParam<ParsedCase> {};

TEST_P(AtrTable, ParsesStructureAndValues) {
    const ParsedCase& c = GetParam();
    AtrInfo a = ParseAtr(c.atr);
    // This check is fatal, so an answer that was not parsed gives one failure with its reason
    // instead of a row of mismatches.
    ASSERT_TRUE(a.complete()) << a.reason << " missing " << a.missing;
    EXPECT_EQ(a.length, c.length);
    EXPECT_EQ(a.extraBytes, 0u);
    EXPECT_EQ(a.protocols, c.protocols);
    EXPECT_EQ(a.inverseConvention, c.inverse);
    EXPECT_EQ(a.tckPresent, c.tckPresent);
    EXPECT_EQ(a.tckValid, c.tckValid);
    EXPECT_EQ(a.fi, c.fi);
    EXPECT_EQ(a.di, c.di);
    EXPECT_EQ(a.n, c.n);
    EXPECT_EQ(a.specific, c.specific);
    EXPECT_EQ(a.specificProtocol, c.specificProtocol);
    EXPECT_EQ(a.ifsc, c.ifsc);
    EXPECT_EQ(a.cwi, c.cwi);
    EXPECT_EQ(a.bwi, c.bwi);
    EXPECT_EQ(a.crc, c.crc);
    EXPECT_EQ(smclib_test::ToHex(a.historical), c.historical);
}

// The count is a lower bound, since a TD byte still to come may announce more, but it must never
// run past the real end. For a 4-byte answer cut to 3 bytes the two limits leave exactly 1.
TEST_P(AtrTable, EveryShorterPrefixIsIncompleteWithTheRightCount) {
    const ParsedCase& c = GetParam();
    for (size_t n = 0; n < c.atr.size(); ++n) {
        AtrInfo a = ParseAtr(c.atr.data(), n);
        EXPECT_EQ(a.state, AtrInfo::State::Incomplete) << "prefix of " << n;
        EXPECT_GE(a.missing, 1u) << "prefix of " << n;
        EXPECT_LE(n + a.missing, c.atr.size()) << "prefix of " << n << " overstates what is missing";
    }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Field, AtrTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ParsedCase>& i) { return std::string(i.param.name); });

// T0 = F8 announces all four bytes of group 1 and eight historical bytes. TD1 = 81 announces TD2
// alone, so group 2 has nothing else, and TD2 = 31 announces TA3 and TB3.
TEST(AtrParser, GroupsKeepEachInterfaceByteInItsPlace) {
    AtrInfo a = ParseAtr(Hex("3B F8 13 00 00 81 31 FE 15 59 75 62 69 6B 65 79 34 D4"));
    ASSERT_EQ(a.groups.size(), 3u);
    EXPECT_EQ(a.groups[0].ta, 0x13);
    EXPECT_EQ(a.groups[0].tb, 0x00);
    EXPECT_EQ(a.groups[0].tc, 0x00);
    EXPECT_EQ(a.groups[0].td, 0x81);
    EXPECT_FALSE(a.groups[1].ta || a.groups[1].tb || a.groups[1].tc);
    EXPECT_EQ(a.groups[1].td, 0x31);
    EXPECT_EQ(a.groups[1].protocol, 1);
    EXPECT_EQ(a.groups[2].ta, 0xFE);
    EXPECT_EQ(a.groups[2].tb, 0x15);
    EXPECT_FALSE(a.groups[2].tc || a.groups[2].td);
    EXPECT_EQ(a.groups[2].protocol, 1);
    EXPECT_EQ(smclib::DescribeInterfaceByte(a, a.groups[2], 'A'), "IFSC=254");
    // The high digit of TA1 = 13 selects Fi 372 with its 5 MHz limit, the low digit Di 4.
    EXPECT_EQ(smclib::DescribeInterfaceByte(a, a.groups[0], 'A'), "Fi=372, Di=4, f max 5000 kHz");
}

// TCK is the exclusive-or of the bytes from T0 to the last historical byte, D4 here. The answer
// still counts as complete and both values are kept, so the caller has to look at tckValid.
TEST(AtrParser, WrongTckIsRecordedNotRefused) {
    AtrInfo a = ParseAtr(Hex("3B F8 13 00 00 81 31 FE 15 59 75 62 69 6B 65 79 34 D5"));
    ASSERT_TRUE(a.complete());
    EXPECT_TRUE(a.tckPresent);
    EXPECT_EQ(a.tck, 0xD5);
    EXPECT_EQ(a.tckExpected, 0xD4);
    EXPECT_FALSE(a.tckValid);
}

TEST(AtrParser, T1BytesComeFromTheFirstT1GroupOnly) {
    // TD2 names T=1 (group 3), TD3 names T=1 again (group 4): group 4's bytes are not the first.
    AtrInfo a = ParseAtr(WithTck(Hex("3B 80 81 F1 40 33 00 B1 FE 77 01")));
    ASSERT_TRUE(a.complete()) << a.reason;
    // Had group 4 won, its FE and 77 would give an IFSC of 254 and 7 for both waiting times.
    EXPECT_EQ(a.ifsc, 0x40);
    EXPECT_EQ(a.bwi, 3);
    EXPECT_EQ(a.cwi, 3);
    EXPECT_FALSE(a.crc);
}

TEST(AtrParser, Group2BytesAreGlobalEvenAfterATd1NamingT1) {
    // TD1 = 0xF1: TA2 (specific T=1), TB2, TC2 (WI 0x20) are global, not T=1 parameters.
    AtrInfo a = ParseAtr(WithTck(Hex("3B 80 F1 01 00 20 01")));
    ASSERT_TRUE(a.complete()) << a.reason;
    EXPECT_TRUE(a.specific);
    EXPECT_EQ(a.specificProtocol, 1);
    EXPECT_EQ(a.wi, 0x20);
    // Read as T=1 parameters, TA2 = 01 would give an IFSC of 1 and TB2 = 00 would make CWI and BWI
    // 0. The defaults show that neither was used that way.
    EXPECT_EQ(a.ifsc, 32);
    EXPECT_EQ(a.cwi, 13);
    EXPECT_EQ(a.bwi, 4);
}

TEST(AtrParser, MalformedAnswersGiveAReason) {
    struct Bad {
        std::vector<uint8_t> atr;
        // These all fail on the first byte, which must be 3B or 3F, so the reason names TS. That
        // holds for the forty bytes of 0x80 too.
        const char* contains;
    } cases[] = {
        {Hex("3C 00"), "TS"},
        {Hex("00"), "TS"},
        // A TD chain that never ends within 33 bytes.
        {std::vector<uint8_t>(40, 0x80), "TS"},
    };
    for (const Bad& b : cases) {
        AtrInfo a = ParseAtr(b.atr);
        EXPECT_EQ(a.state, AtrInfo::State::Malformed) << smclib_test::ToHex(b.atr);
        EXPECT_NE(a.reason.find(b.contains), std::string::npos) << a.reason;
    }
    // Fifteen historical bytes and TCK behind fifteen TD bytes: 34 bytes in all.
    std::vector<uint8_t> tooLong = {0x3B, 0x8F};
    tooLong.insert(tooLong.end(), 15, 0x80);
    // This TD byte names T=1, which calls for a TCK, and announces nothing further. The sum is TS
    // and T0, 16 TD bytes, 15 historical bytes and TCK: 2 + 16 + 15 + 1 = 34, one over the limit.
    // Only 18 bytes are passed in, so the length is judged from what they announce.
    tooLong.push_back(0x01);
    AtrInfo t = ParseAtr(tooLong);
    EXPECT_EQ(t.state, AtrInfo::State::Malformed);
    EXPECT_NE(t.reason.find("34 bytes"), std::string::npos) << t.reason;
    std::vector<uint8_t> chain = {0x3B};
    // With a valid TS in front, each 0x80 announces one more TD byte, so this chain reaches the
    // 33-byte limit without an end.
    chain.resize(40, 0x80);
    AtrInfo a = ParseAtr(chain);
    EXPECT_EQ(a.state, AtrInfo::State::Malformed);
    EXPECT_NE(a.reason.find("33"), std::string::npos) << a.reason;
}

// T0 = 02 announces two historical bytes and no TD1. That leaves T=0 alone, without a TCK, so the
// answer ends after 4 bytes and 77 88 are extra.
TEST(AtrParser, BytesBeyondACompleteAnswerAreCountedNotParsed) {
    AtrInfo a = ParseAtr(Hex("3B 02 14 50 77 88"));
    ASSERT_TRUE(a.complete());
    EXPECT_EQ(a.length, 4u);
    EXPECT_EQ(a.extraBytes, 2u);
    EXPECT_EQ(smclib_test::ToHex(a.historical), "14 50");
}

// A reserved index does not make the answer malformed. The factor becomes 0 while the raw index
// stays in fl and dl, so code that divides by di must test for 0 first.
TEST(AtrParser, ReservedTa1ValuesHaveNoFactor) {
    AtrInfo a = ParseAtr(Hex("3B 10 7A"));
    ASSERT_TRUE(a.complete());
    EXPECT_EQ(a.fi, 0u);  // Fi index 7 is reserved
    EXPECT_EQ(a.di, 0u);  // Di index 10 is reserved
    EXPECT_EQ(a.fl, 7);
    EXPECT_EQ(a.dl, 10);
}

// A null pointer counts as no input whatever length comes with it. The two missing bytes are TS
// and T0, the least an answer can have.
TEST(AtrParser, NullInputIsIncomplete) {
    AtrInfo a = ParseAtr(nullptr, 5);
    EXPECT_EQ(a.state, AtrInfo::State::Incomplete);
    EXPECT_EQ(a.missing, 2u);
}

}  // namespace
