// Card capabilities derived from answers to reset, library set-up, and the
// mapping of APDUs to T=0 commands.
#include "tests/smclib/library_fixture.h"

using namespace smclib_test;

namespace {

// Feeds the smart card library answers to reset and command APDUs, then checks what it leaves in
// the shared extension record ext. The capability tests put an ATR in place and read back the
// rates, waiting times, protocol and card state worked out from it. The set-up tests use records
// of their own and follow pool blocks from allocation to release. The T=0 tests place a command
// behind an 8-byte request header, turn it into a TPDU in SmartcardRequest, and send
// SmartcardReply back behind the same kind of header.
class Capabilities : public LibraryTest {};

// T0 is F8, so TA1, TB1, TC1 and TD1 follow, with 8 historical characters. TA1 13 gives Fl 1 and
// Dl 3, and TC1 00 gives N 0. TD1 81 and TD2 31 both name T=1, and the second announces TA3 FE
// (IFSC 254) and TB3 15 (BWI 1, CWI 5). There is no TA2, so the card stays negotiable.
TEST_F(Capabilities, T1TokenWithFasterRateTheReaderRuns) {
    ASSERT_EQ(Reset(Hex("3B F8 13 00 00 81 31 FE 15 59 75 62 69 6B 65 79 34 D4")), STATUS_SUCCESS);
    const SCARD_CARD_CAPABILITIES& cc = ext.CardCapabilities;
    EXPECT_EQ(cc.Fl, 1);
    EXPECT_EQ(cc.Dl, 3);
    EXPECT_EQ(cc.N, 0);
    EXPECT_EQ(cc.Protocol.Supported, (ULONG)SCARD_PROTOCOL_T1);
    EXPECT_EQ(ext.ReaderCapabilities.CurrentState, (ULONG)SCARD_NEGOTIABLE);
    // 3571 kHz x 4 / 372 = 38398 bit/s, within 1 % of 38400.
    EXPECT_EQ(cc.PtsData.Type, PTS_TYPE_OPTIMAL);
    EXPECT_EQ(cc.PtsData.Fl, 1);
    EXPECT_EQ(cc.PtsData.Dl, 3);
    // No TC2 is present, so WI is 10: 10 x 960 x 372 / 3571 kHz = 1000056 us. The faster Dl does
    // not shorten it.
    EXPECT_EQ(cc.T0.WT, 1000056u);
    EXPECT_EQ(cc.T1.IFSC, 254);
    EXPECT_EQ(cc.T1.CWI, 5);
    EXPECT_EQ(cc.T1.BWI, 1);
    EXPECT_EQ(cc.T1.EDC, 0);
    // etu = 372 / (4 x 3571 kHz): BWT = 11 etu + 2 x 960 x 372 / f, CWT = 43 etu.
    EXPECT_EQ(cc.T1.BWT, 200297u);
    // 43 etu is 11 + 2^5 for CWI 5. That comes to 1119.85 us, and the expected value shows that
    // the fraction is cut off, not rounded.
    EXPECT_EQ(cc.T1.CWT, 1119u);
    EXPECT_EQ(ext.T1.IFSC, 254);
    EXPECT_EQ(ext.T1.IFSD, 32);
    EXPECT_EQ(cc.HistoricalChars.Length, 8);
    EXPECT_EQ(std::memcmp(cc.HistoricalChars.Buffer, "Yubikey4", 8), 0);
}

TEST_F(Capabilities, DefaultsForAT0CardWithoutInterfaceBytes) {
    ext.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;  // set before; must stay
    // T0 is 02, so no interface bytes follow, just the two historical characters 14 50. The ATR is
    // written by hand because the test needs the Selected value set above to be there when the
    // update runs.
    std::vector<uint8_t> atr = Hex("3B 02 14 50");
    std::memcpy(ext.CardCapabilities.ATR.Buffer, atr.data(), atr.size());
    ext.CardCapabilities.ATR.Length = 4;
    ext.CardCapabilities.PtsData.Type = PTS_TYPE_OPTIMAL;
    ASSERT_EQ(SmartcardUpdateCardCapabilities(&ext), STATUS_SUCCESS);
    const SCARD_CARD_CAPABILITIES& cc = ext.CardCapabilities;
    EXPECT_EQ(cc.Fl, 1);
    EXPECT_EQ(cc.Dl, 1);
    EXPECT_EQ(cc.Protocol.Supported, (ULONG)SCARD_PROTOCOL_T0);
    EXPECT_EQ(cc.Protocol.Selected, (ULONG)SCARD_PROTOCOL_T1);
    EXPECT_EQ(ext.ReaderCapabilities.CurrentState, (ULONG)SCARD_NEGOTIABLE);
    EXPECT_EQ(cc.PtsData.Type, PTS_TYPE_DEFAULT);  // no TA1
    EXPECT_EQ(cc.T0.WT, 1000056u);
    EXPECT_EQ(cc.T1.IFSC, 32);
    EXPECT_EQ(cc.T1.CWI, 13);
    EXPECT_EQ(cc.T1.BWI, 4);
    // At the default rate: BWT = 11 etu + 16 x 960 x 372 / f.
    EXPECT_EQ(cc.T1.BWT, 1601235u);
    // CWI 13 gives 11 + 8192 = 8203 etu, and one etu is 372 / 3571 kHz because Dl 1 divides by
    // one: 854527 us.
    EXPECT_EQ(cc.T1.CWT, 854527u);
}

TEST_F(Capabilities, SpecificModeSelectsTheProtocolOfTa2) {
    // TD1 91 announces TA2, and TA2 81 has T=1 in its low four bits. The mere presence of TA2 puts
    // the card in specific mode, so no negotiation is left to do.
    ASSERT_EQ(Reset(WithTck(Hex("3B 90 13 91 81 31 20 45"))), STATUS_SUCCESS);
    EXPECT_EQ(ext.CardCapabilities.Protocol.Selected, (ULONG)SCARD_PROTOCOL_T1);
    EXPECT_EQ(ext.ReaderCapabilities.CurrentState, (ULONG)SCARD_SPECIFIC);
    // Here TD1 10 announces TA2 80, whose low bits say T=0. An answer that names T=0 alone carries
    // no TCK, so the five bytes are complete.
    ASSERT_EQ(Reset(Hex("3B 90 11 10 80")), STATUS_SUCCESS);
    EXPECT_EQ(ext.CardCapabilities.Protocol.Selected, (ULONG)SCARD_PROTOCOL_T0);
    EXPECT_EQ(ext.ReaderCapabilities.CurrentState, (ULONG)SCARD_SPECIFIC);
}

TEST_F(Capabilities, CrcAndWaitingIntegersFromTheT1Group) {
    // TD2 71 announces TA3 80 (IFSC 128), TB3 45 (BWI 4, CWI 5) and TC3 01, whose lowest bit asks
    // for CRC instead of LRC. The 31 C0 after them are historical characters.
    ASSERT_EQ(Reset(WithTck(Hex("3B 92 11 81 71 80 45 01 31 C0"))), STATUS_SUCCESS);
    EXPECT_EQ(ext.CardCapabilities.T1.EDC, T1_CRC_CHECK);
    EXPECT_EQ(ext.CardCapabilities.T1.IFSC, 0x80);
    EXPECT_EQ(ext.CardCapabilities.T1.CWI, 5);
    EXPECT_EQ(ext.CardCapabilities.T1.BWI, 4);
    EXPECT_TRUE(ext.CardCapabilities.Protocol.Supported == SCARD_PROTOCOL_T1);
}

TEST_F(Capabilities, WaitingTimeFollowsTc2AndTheClockOfTa1) {
    // TA1 0x94: Fi 512; TC2 0x14: WI 20. WT = 20 x 960 x 512 / 3571 kHz.
    ASSERT_EQ(Reset(Hex("3B 90 94 40 14")), STATUS_SUCCESS);
    EXPECT_EQ(ext.CardCapabilities.T0.WI, 20);
    EXPECT_EQ(ext.CardCapabilities.T0.WT, 2752842u);
}

TEST_F(Capabilities, InverseConventionIsRecorded) {
    // TS 3F marks the inverse convention. T0 65 announces TB1 and TC1 (25 00) and 5 historical
    // characters, which are the remaining bytes.
    ASSERT_EQ(Reset(Hex("3F 65 25 00 2C 09 69 90 00")), STATUS_SUCCESS);
    EXPECT_TRUE(ext.CardCapabilities.InversConvention);
    EXPECT_EQ(ext.CardCapabilities.HistoricalChars.Length, 5);
}

TEST_F(Capabilities, WrongTckIsAccepted) {
    // This is the answer of the first test with its last byte changed from D4 to 00. It must still
    // be parsed in full, so the IFSC from TA3 is checked as well.
    EXPECT_EQ(Reset(Hex("3B F8 13 00 00 81 31 FE 15 59 75 62 69 6B 65 79 34 00")), STATUS_SUCCESS);
    EXPECT_EQ(ext.CardCapabilities.T1.IFSC, 254);
}

TEST_F(Capabilities, UnfinishedOrForeignAnswersLeaveEverythingAsItWas) {
    // A good answer comes first so that the record holds values other than zero. A parser that
    // stores fields before it has reached the end of a bad answer then shows up in the comparisons
    // below.
    ASSERT_EQ(Reset(Hex("3B F8 13 00 00 81 31 FE 15 59 75 62 69 6B 65 79 34 D4")), STATUS_SUCCESS);
    SCARD_CARD_CAPABILITIES before = ext.CardCapabilities;
    ULONG stateBefore = ext.ReaderCapabilities.CurrentState;
    T1_DATA t1Before = ext.T1;
    // In order: TS alone, historical characters cut short, TCK missing, a TS that is neither 3B
    // nor 3F, and a TD1 that announces a TD2 which never comes.
    const char* answers[] = {"3B", "3B F8 13 00 00 81 31 FE 15 59 75", "3B F8 13 00 00 81 31 FE 15 59 75 62 69 6B 65 79 34",
                             "3C 02 14 50", "3B 8F 80"};
    for (const char* hex : answers) {
        std::vector<uint8_t> atr = Hex(hex);
        std::memcpy(ext.CardCapabilities.ATR.Buffer, atr.data(), atr.size());
        ext.CardCapabilities.ATR.Length = (UCHAR)atr.size();
        // The loop itself has just overwritten the ATR, so the copy takes the same bytes over.
        // Without this the comparison of the whole structure would fail on the input and not on a
        // change made by the library.
        before.ATR = ext.CardCapabilities.ATR;
        EXPECT_EQ(SmartcardUpdateCardCapabilities(&ext), STATUS_UNRECOGNIZED_MEDIA) << hex;
        EXPECT_EQ(std::memcmp(&before, &ext.CardCapabilities, sizeof before), 0) << hex;
        EXPECT_EQ(ext.ReaderCapabilities.CurrentState, stateBefore) << hex;
        EXPECT_EQ(std::memcmp(&t1Before, &ext.T1, sizeof t1Before), 0) << hex;
    }
    // A length beyond the buffer is read no further than the buffer.
    ext.CardCapabilities.ATR.Length = 255;
    std::memset(ext.CardCapabilities.ATR.Buffer, 0x80, MAXIMUM_ATR_LENGTH);  // TD bytes without end
    ext.CardCapabilities.ATR.Buffer[0] = 0x3B;
    EXPECT_EQ(SmartcardUpdateCardCapabilities(&ext), STATUS_UNRECOGNIZED_MEDIA);
}

// One row per rate decision. typeBefore is the PTS type in place when the answer is parsed,
// clockKHz is the reader's default clock, and type, fl and dl are what PtsData must hold
// afterwards.
struct PtsCase {
    const char* name;
    const char* atr;
    UCHAR typeBefore;
    ULONG clockKHz;
    UCHAR type, fl, dl;
};

class PtsRule : public LibraryTest, public ::testing::WithParamInterface<PtsCase> {};

TEST_P(PtsRule, KeepsTheCardsRateOnlyWhenTheReaderRunsIt) {
    const PtsCase& c = GetParam();
    // The clock has to be set before Reset, since the card's rate is worked out from it while the
    // answer is parsed.
    ext.ReaderCapabilities.CLKFrequency.Default = c.clockKHz;
    ASSERT_EQ(Reset(Hex(c.atr), c.typeBefore), STATUS_SUCCESS);
    EXPECT_EQ(ext.CardCapabilities.PtsData.Type, c.type);
    EXPECT_EQ(ext.CardCapabilities.PtsData.Fl, c.fl);
    EXPECT_EQ(ext.CardCapabilities.PtsData.Dl, c.dl);
    // Fl and Dl of the card capabilities always are TA1's.
    std::vector<uint8_t> atr = Hex(c.atr);
    // Bit 0x10 of T0 says whether TA1 is present. Without it the default 0x11 applies, which is Fl
    // 1 and Dl 1. PtsData may fall back to the default rate, but these two fields must not follow
    // it.
    UCHAR ta1 = (atr[1] & 0x10) ? atr[2] : 0x11;
    EXPECT_EQ(ext.CardCapabilities.Fl, ta1 >> 4);
    EXPECT_EQ(ext.CardCapabilities.Dl, ta1 & 0x0F);
}

// An optimal type survives only if the card's rate is one the reader runs; otherwise type, Fl and
// Dl all go back to the default. For example, TA1 12 gives 3571 kHz x 2 / 372 = 19199 bit/s and is
// kept, while 96 gives 3571 kHz x 32 / 512, about 223187 bit/s, and is not. In 7A the clock index
// 7 is reserved, so no rate can be worked out. A user type is kept, and a default type ignores a
// faster TA1.
INSTANTIATE_TEST_SUITE_P(
    Table, PtsRule,
    ::testing::Values(PtsCase{"Rate38400", "3B 10 13", PTS_TYPE_OPTIMAL, 3571, PTS_TYPE_OPTIMAL, 1, 3},
                      PtsCase{"Rate19200", "3B 10 12", PTS_TYPE_OPTIMAL, 3571, PTS_TYPE_OPTIMAL, 1, 2},
                      PtsCase{"UserTypeKept", "3B 10 12", PTS_TYPE_USER, 3571, PTS_TYPE_USER, 1, 2},
                      PtsCase{"DefaultTypeStays", "3B 10 13", PTS_TYPE_DEFAULT, 3571, PTS_TYPE_DEFAULT, 1, 1},
                      PtsCase{"Ta1Is11", "3B 10 11", PTS_TYPE_OPTIMAL, 3571, PTS_TYPE_DEFAULT, 1, 1},
                      PtsCase{"NoTa1", "3B 00", PTS_TYPE_OPTIMAL, 3571, PTS_TYPE_DEFAULT, 1, 1},
                      PtsCase{"RateNotListed", "3B 10 96", PTS_TYPE_OPTIMAL, 3571, PTS_TYPE_DEFAULT, 1, 1},
                      PtsCase{"ReservedFactor", "3B 10 7A", PTS_TYPE_OPTIMAL, 3571, PTS_TYPE_DEFAULT, 1, 1},
                      // 3600 kHz x 4 / 372 = 38710: 0.8 % above 38400.
                      PtsCase{"WithinOnePercent", "3B 10 13", PTS_TYPE_OPTIMAL, 3600, PTS_TYPE_OPTIMAL, 1, 3},
                      // 3650 kHz x 4 / 372 = 39247: 2.2 % above.
                      PtsCase{"BeyondOnePercent", "3B 10 13", PTS_TYPE_OPTIMAL, 3650, PTS_TYPE_DEFAULT, 1, 1}),
    [](const ::testing::TestParamInfo<PtsCase>& i) { return std::string(i.param.name); });

TEST(LibrarySetup, VersionAllocationFailureAndRelease) {
    vx::host::HostRun run;
    SMARTCARD_EXTENSION e;
    for (ULONG version : {0x0FFu, 0x151u, 0u}) {
        // The record is filled again for each version so that no attempt starts from what the one
        // before it left.
        FillReaderRecord(e);
        e.Version = version;
        EXPECT_EQ(SmartcardInitialize(&e), STATUS_REVISION_MISMATCH) << version;
        EXPECT_EQ(e.OsData, nullptr);
    }
    // Each of the three allocations failing in turn leaves nothing behind.
    for (uint64_t n = 1; n <= 3; ++n) {
        FillReaderRecord(e);
        vx::host::failNthAllocation(n);
        EXPECT_EQ(SmartcardInitialize(&e), STATUS_INSUFFICIENT_RESOURCES) << n;
        EXPECT_EQ(e.OsData, nullptr);
        // When the third allocation fails, the first two have already succeeded. A count of zero
        // shows that the library gave them back itself, with no call to SmartcardExit.
        EXPECT_EQ(vx::host::outstandingPoolBlocks(smclib::kPoolTag), 0u) << n;
        // The fault has to be removed before the next round and before the successful set-up
        // below.
        vx::host::clearAllocationFaults();
    }
    FillReaderRecord(e);
    e.Version = SMCLIB_VERSION_REQUIRED;
    ASSERT_EQ(SmartcardInitialize(&e), STATUS_SUCCESS);
    ASSERT_NE(e.OsData, nullptr);
    ASSERT_NE(e.SmartcardRequest.Buffer, nullptr);
    ASSERT_NE(e.SmartcardReply.Buffer, nullptr);
    EXPECT_EQ(e.SmartcardRequest.BufferSize, 288u);
    EXPECT_EQ(e.SmartcardReply.BufferSize, 288u);
    EXPECT_EQ(e.OsData->NotificationIrp, nullptr);
    e.SmartcardRequest.Buffer[287] = 1;  // the whole buffer is there
    e.SmartcardReply.Buffer[287] = 1;
    EXPECT_EQ(SmartcardInitialize(&e), STATUS_INVALID_DEVICE_STATE);  // no second set
    SmartcardExit(&e);
    EXPECT_EQ(e.OsData, nullptr);
    EXPECT_EQ(e.SmartcardRequest.Buffer, nullptr);
    // Zero blocks under the library's tag proves that the exit released OsData as well as both
    // buffers.
    EXPECT_EQ(vx::host::outstandingPoolBlocks(smclib::kPoolTag), 0u);
    SmartcardExit(&e);  // a second exit does nothing
    EXPECT_EQ(SmartcardInitialize(nullptr), STATUS_INVALID_PARAMETER);
}

TEST(LibrarySetup, CreateLinkTakesTheFirstFreeReaderName) {
    vx::host::HostRun run;
    UNICODE_STRING device = RTL_CONSTANT_STRING(u"\\Device\\VORTANEXDevice0");
    UNICODE_STRING first = {}, second = {};
    ASSERT_EQ(SmartcardCreateLink(&first, &device), STATUS_SUCCESS);
    // The device is the same, but SCReader0 is taken by the first link, so the second call must
    // move on to the next number.
    ASSERT_EQ(SmartcardCreateLink(&second, &device), STATUS_SUCCESS);
    EXPECT_EQ(vx::host::toUtf8(&first), "\\DosDevices\\SCReader0");
    EXPECT_EQ(vx::host::toUtf8(&second), "\\DosDevices\\SCReader1");
    // The links go before their buffers, because each delete call reads the name out of the buffer
    // freed below. Those buffers belong to the caller once SmartcardCreateLink succeeds.
    EXPECT_EQ(IoDeleteSymbolicLink(&first), STATUS_SUCCESS);
    EXPECT_EQ(IoDeleteSymbolicLink(&second), STATUS_SUCCESS);
    ExFreePool(first.Buffer);
    ExFreePool(second.Buffer);
    UNICODE_STRING link = {};
    EXPECT_EQ(SmartcardCreateLink(&link, nullptr), STATUS_INVALID_PARAMETER);
    vx::host::failService(vx::host::Service::CreateSymbolicLink, STATUS_INSUFFICIENT_RESOURCES);
    // An error other than a taken name must end the search and come back unchanged, with the name
    // buffer already released.
    EXPECT_EQ(SmartcardCreateLink(&link, &device), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(link.Buffer, nullptr);
    vx::host::clearServiceFaults();
    EXPECT_EQ(vx::host::outstandingPoolBlocks(smclib::kPoolTag), 0u);
}

// ------------------------------------------------------------------ T=0

struct T0Case {
    const char* name;
    const char* apdu;
    NTSTATUS status;
    const char* tpdu;
    ULONG le;
};

class T0Mapping : public LibraryTest, public ::testing::WithParamInterface<T0Case> {};

TEST_P(T0Mapping, BuildsTheCommandOfEachCase) {
    const T0Case& c = GetParam();
    SetTransmitBuffers(Hex(c.apdu), 300);
    ext.SmartcardRequest.BufferLength = 0;
    // A leftover value that no row expects, so a request that fails to set Le is noticed.
    ext.T0.Le = 0x1234;
    ASSERT_EQ(SmartcardT0Request(&ext), c.status);
    if (c.status != STATUS_SUCCESS) return;
    EXPECT_EQ(ToHex(ext.SmartcardRequest.Buffer, ext.SmartcardRequest.BufferLength), ToHex(Hex(c.tpdu)));
    EXPECT_EQ(ext.T0.Le, c.le);
}

// Builds a header with the given Lc followed by lc + extra data bytes. With 255 and 0 that is 5 +
// 255 = 260 bytes, the longest case 3 command. An extra of 1 adds an Le, and 2 makes the command
// longer than any short APDU.
std::string LongApdu(int lc, int extra) {
    std::string s = "00 D6 00 00 " + ToHex(std::vector<uint8_t>{(uint8_t)lc});
    for (int i = 0; i < lc + extra; ++i) s += " 5A";
    return s;
}

// These strings must live as long as the program, since T0Case stores just the pointer from
// c_str().
const std::string kCase3Max = LongApdu(255, 0);
const std::string kCase4Max = LongApdu(255, 1);
const std::string kTooLong = LongApdu(255, 2);

// A 4-byte command gets a fifth byte of 00. A lone Le of 00 stands for 256. With Lc the length
// must be 5 + Lc, or 6 + Lc with an Le that is left out of the TPDU: Lc 01 followed by three bytes
// fits neither. Extended lengths, with 00 as the fifth byte and more behind it, are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, T0Mapping,
    ::testing::Values(T0Case{"Case1", "00 A4 00 00", STATUS_SUCCESS, "00 A4 00 00 00", 0},
                      T0Case{"Case2", "00 B0 00 00 10", STATUS_SUCCESS, "00 B0 00 00 10", 16},
                      T0Case{"Case2Le256", "00 B0 00 00 00", STATUS_SUCCESS, "00 B0 00 00 00", 256},
                      T0Case{"Case3", "00 A4 04 00 02 3F 00", STATUS_SUCCESS, "00 A4 04 00 02 3F 00", 0},
                      T0Case{"Case4DropsLe", "00 A4 04 00 02 3F 00 20", STATUS_SUCCESS, "00 A4 04 00 02 3F 00", 0},
                      T0Case{"Case3Longest", kCase3Max.c_str(), STATUS_SUCCESS, kCase3Max.c_str(), 0},
                      T0Case{"TooShort", "00 A4 00", STATUS_INVALID_PARAMETER, "", 0},
                      T0Case{"Empty", "", STATUS_INVALID_PARAMETER, "", 0},
                      T0Case{"LcDisagrees", "00 A4 04 00 03 3F 00", STATUS_INVALID_PARAMETER, "", 0},
                      T0Case{"LcDisagreesLong", "00 A4 04 00 01 3F 00 00", STATUS_INVALID_PARAMETER, "", 0},
                      T0Case{"ExtendedLength", "00 B0 00 00 00 01 00", STATUS_INVALID_PARAMETER, "", 0},
                      T0Case{"ExtendedCase3", "00 D6 00 00 00 00 02 01 02", STATUS_INVALID_PARAMETER, "", 0},
                      T0Case{"BeyondCase4", kTooLong.c_str(), STATUS_INVALID_PARAMETER, "", 0}),
    [](const ::testing::TestParamInfo<T0Case>& i) { return std::string(i.param.name); });

// The 261-byte command loses its last byte and nothing else. The test shares the parameterised
// fixture but has no row, so it must not call GetParam().
TEST_F(T0Mapping, Case4LongestDropsOnlyLe) {
    std::vector<uint8_t> apdu = Hex(kCase4Max);
    SetTransmitBuffers(apdu, 300);
    ASSERT_EQ(SmartcardT0Request(&ext), STATUS_SUCCESS);
    EXPECT_EQ(ext.SmartcardRequest.BufferLength, 260u);
    EXPECT_EQ(std::memcmp(ext.SmartcardRequest.Buffer, apdu.data(), 260), 0);
}

TEST_F(T0Mapping, MissingOrShortRequestBuffer) {
    SetTransmitBuffers(Hex("00 A4 00 00"), 300);
    ext.IoRequest.RequestBufferLength = 7;  // not even the header
    EXPECT_EQ(SmartcardT0Request(&ext), STATUS_INVALID_PARAMETER);
    ext.IoRequest.RequestBuffer = nullptr;
    ext.IoRequest.RequestBufferLength = 12;
    EXPECT_EQ(SmartcardT0Request(&ext), STATUS_INVALID_PARAMETER);
}

TEST_F(T0Mapping, ReplyGoesBehindTheHeader) {
    ASSERT_EQ(Reset(Hex("3B 02 14 50")), STATUS_SUCCESS);
    ext.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
    // An output length of 12 is an exact fit: 8 header bytes, 2 data bytes and the 2 status bytes.
    SetTransmitBuffers(Hex("00 B0 00 00 02"), 12);
    std::vector<uint8_t> answer = Hex("AB CD 90 00");
    std::memcpy(ext.SmartcardReply.Buffer, answer.data(), answer.size());
    ext.SmartcardReply.BufferLength = 4;
    ASSERT_EQ(SmartcardT0Reply(&ext), STATUS_SUCCESS);
    EXPECT_EQ(information, 12u);
    EXPECT_EQ(ToHex(io.data(), 12), "01 00 00 00 08 00 00 00 AB CD 90 00");
}

TEST_F(T0Mapping, ReplyErrors) {
    ext.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
    struct {
        ULONG replyLength;
        ULONG outLength;
        NTSTATUS status;
    } cases[] = {
        {4, 11, STATUS_BUFFER_TOO_SMALL},        // one byte short
        {1, 300, STATUS_DEVICE_PROTOCOL_ERROR},  // no status word
        {0, 300, STATUS_DEVICE_PROTOCOL_ERROR},
        {289, 300, STATUS_DEVICE_PROTOCOL_ERROR},  // more than the reply buffer holds
    };
    for (auto& c : cases) {
        SetTransmitBuffers(Hex("00 B0 00 00 02"), c.outLength);
        ext.SmartcardReply.BufferLength = c.replyLength;
        // A value that must not survive: each failure has to set the reported length to zero.
        information = 77;
        EXPECT_EQ(SmartcardT0Reply(&ext), c.status) << c.replyLength << " " << c.outLength;
        EXPECT_EQ(information, 0u);
        // The 8-byte header and the 5-byte command fill the first 13 bytes. Everything behind them
        // must still hold the 0xEE filler, so a refused reply has copied nothing there.
        for (size_t i = 13; i < io.size(); ++i) ASSERT_EQ(io[i], 0xEE) << "written past the command at " << i;
    }
}

}  // namespace
