/*
 * Checks ParseScenario from both sides: text that must become a list of steps, and text that must
 * be refused with a line number and a message. The accepting tests go through ParseOk and then
 * look at the steps by position, so a line added in the middle of such a script shifts the index
 * of each step after it. The refusing tests are rows of a table, run one by one through a
 * parameterised fixture. A last test calls the functions that turn statuses, control codes and
 * patterns into text, or text into codes, with no scenario at all.
 */
#include <gtest/gtest.h>

#include "tools/scenario/scenario_parser.h"

namespace vx::scenario {
namespace {

// Returns the scenario by value, which rules out ASSERT_TRUE here: gtest's ASSERT macros need a
// void function. After a parse error the test therefore goes on with whatever the parser left in
// s, and the callers assert the step count before they index.
Scenario ParseOk(const std::string& text) {
    Scenario s;
    ParseError e;
    EXPECT_TRUE(ParseScenario(text, "t.scn", &s, &e)) << "line " << e.line << ": " << e.message;
    return s;
}

TEST(ScenarioParser, ReadsEveryKindOfStep) {
    Scenario s = ParseOk(
        "# header comment\n"
        "registry UseEMVMode dword 0x1\n"
        "registry Blob binary 01 02ff\n"
        "config-descriptor 09 02 09 00 00 01 00 80 32\n"
        "wdm 0\n"
        "\n"
        "plug status=STATUS_INSUFFICIENT_RESOURCES\n"
        "plug\n"
        "call r1 IOCTL_SMARTCARD_TRANSMIT in=0200 out=258   # trailing comment\n"
        "call r2 0x312414 out=16\n"
        "expect 02 09 .. 00\n"
        "reply 028101\n"
        "reply-short 5\n"
        "reply-fail STATUS_IO_TIMEOUT\n"
        "expect-vendor 0x13 0 0x3000 data=0102 result=timeout\n"
        "expect-vendor 16 1 2 result=0xC0000001\n"
        "wait r1 status=STATUS_SUCCESS info=4 out=0A..0C elapsed>=1900\n"
        "wait r2 elapsed=0\n"
        "pending r1\n"
        "cancel r2\n"
        "cleanup\n"
        "advance 50000\n"
        "idle\n"
        "state SCARD_SPECIFIC\n"
        "state 7\n"
        "event MSG_DEVICE_STARTED status=STATUS_SUCCESS\n"
        "no-event 0xE0070006\n"
        "pnp IRP_MN_QUERY_STOP_DEVICE status=STATUS_SUCCESS\n"
        "sleep\n"
        "wake\n"
        "unplug\n");
    ASSERT_EQ(s.steps.size(), 29u);
    // Counts the lines of the text, not the steps, so the comment and the blank line are included.
    EXPECT_EQ(s.lastLine, 31);
    const Step& reg = s.steps[0];
    EXPECT_EQ(reg.kind, StepKind::Registry);
    EXPECT_EQ(reg.id, "UseEMVMode");
    EXPECT_EQ(reg.number, 1u);
    // Spaces between hex bytes are optional and the digits may be lower case: "01 02ff" is three
    // bytes.
    EXPECT_EQ(s.steps[1].bytes, (std::vector<uint8_t>{0x01, 0x02, 0xFF}));
    EXPECT_TRUE(s.steps[1].binary);
    EXPECT_EQ(s.steps[2].bytes.size(), 9u);
    EXPECT_EQ(s.steps[3].code, 0u);
    // Statuses are kept as signed 32-bit values, so a code with the top bit set needs the cast to
    // compare equal.
    EXPECT_EQ(*s.steps[4].status, static_cast<int32_t>(0xC000009Au));
    // A plug without status= leaves the optional empty. That differs from a stated STATUS_SUCCESS,
    // whose value is 0.
    EXPECT_FALSE(s.steps[5].status.has_value());
    const Step& call = s.steps[6];
    // The step keeps its line in the file, which is what a failure is reported against.
    EXPECT_EQ(call.line, 9);
    EXPECT_EQ(call.code, 0x310014u);
    EXPECT_EQ(call.bytes, (std::vector<uint8_t>{0x02, 0x00}));
    EXPECT_EQ(call.number, 258u);
    // The text kept for the step has lost the trailing comment and the blanks before it.
    EXPECT_EQ(call.text, "call r1 IOCTL_SMARTCARD_TRANSMIT in=0200 out=258");
    // A control code may be given as a bare number as well as by name.
    EXPECT_EQ(s.steps[7].code, 0x312414u);
    // ".." stands for any byte and is stored as -1. The four bytes given are filled up with zeros
    // to the 8 of a packet, so the zeros are compared too.
    EXPECT_EQ(s.steps[8].pattern, (Pattern{2, 9, -1, 0, 0, 0, 0, 0}));
    // A reply is filled up to 8 bytes in the same way: 028101 becomes 02 81 01 and five zeros.
    EXPECT_EQ(s.steps[9].bytes, (std::vector<uint8_t>{2, 0x81, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(s.steps[10].number, 5u);
    EXPECT_EQ(*s.steps[11].status, static_cast<int32_t>(0xC00000B5u));
    const Step& v = s.steps[12];
    EXPECT_EQ(v.code, 0x13u);
    EXPECT_EQ(v.index, 0x3000);
    // Says that data= was given at all; step 13 has none and must leave it false.
    EXPECT_TRUE(v.hasBytes);
    // "timeout" is a word of its own for result=, kept as a flag and not as a status.
    EXPECT_TRUE(v.vendorTimeout);
    EXPECT_EQ(*s.steps[13].status, static_cast<int32_t>(0xC0000001u));
    EXPECT_FALSE(s.steps[13].hasBytes);
    const Step& w = s.steps[14];
    EXPECT_EQ(*w.info, 4u);
    // Unlike the packet of expect, the out= pattern keeps the length it was written with: "0A..0C"
    // is three entries, with no zeros added.
    EXPECT_EQ(w.pattern, (Pattern{0x0A, -1, 0x0C}));
    EXPECT_EQ(*w.elapsedMs, 1900u);
    // elapsed>= and elapsed= fill the same value; this flag alone tells a lower bound from an
    // exact time.
    EXPECT_TRUE(w.elapsedAtLeast);
    EXPECT_FALSE(s.steps[15].elapsedAtLeast);
    // A time of 0 is a real demand, so it has to be present in the optional and not look like an
    // absent key.
    EXPECT_EQ(*s.steps[15].elapsedMs, 0u);
    EXPECT_EQ(s.steps[19].number, 50000u);
    EXPECT_EQ(s.steps[21].code, 6u);
    // The card state may be a name, as in the step before, or a plain number.
    EXPECT_EQ(s.steps[22].code, 7u);
    EXPECT_EQ(s.steps[23].code, 0x60070002u);
    EXPECT_EQ(s.steps[24].code, 0xE0070006u);
    EXPECT_EQ(s.steps[25].code, 0x05u);
    EXPECT_EQ(s.steps[28].kind, StepKind::Unplug);
}

// Covers the steps that name a handle, the unplug taken apart into its single steps, and the on
// rules with their replies.
TEST(ScenarioParser, ReadsHandlesUnplugStepsAndAutomaticReplies) {
    Scenario s = ParseOk(
        "on 02 09 reply 02 81 01 reply 0283020105 once\n"
        "on 01 .. 00A4 reply 019000\n"
        "plug\n"
        "open reader-2\n"
        "open x status=STATUS_DELETE_PENDING\n"
        "call r1 IOCTL_SMARTCARD_IS_PRESENT handle=reader-2 nowait\n"
        "call r2 IOCTL_SMARTCARD_GET_STATE out=4\n"
        "cleanup reader-2\n"
        "close reader-2\n"
        "close\n"
        "disconnect\n"
        "surprise-removal\n"
        "remove status=STATUS_SUCCESS\n"
        "delete-pdo\n"
        "on-clear\n"
        "on 02 13 after=5 reply 019000\n"
        "reply 02 81 01 after=0\n"
        "cancel r1 if-pending\n");
    ASSERT_EQ(s.steps.size(), 18u);
    // after= may stand before the reply of an on step; it sets the delay and must not be counted
    // as a packet.
    EXPECT_EQ(*s.steps[15].afterMs, 5u);
    EXPECT_EQ(s.steps[15].replies.size(), 1u);
    EXPECT_FALSE(s.steps[0].afterMs.has_value());
    // A delay of 0 is kept as a value, apart from no delay given, which step 0 shows as an empty
    // optional.
    EXPECT_EQ(*s.steps[16].afterMs, 0u);
    EXPECT_EQ(s.steps[16].bytes, (std::vector<uint8_t>{2, 0x81, 1, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(s.steps[17].ifPending);
    const Step& on = s.steps[0];
    EXPECT_EQ(on.kind, StepKind::On);
    // The pattern of an on step is filled up with zeros like that of expect, so "02 09" matches
    // just the packet with six zeros after it.
    EXPECT_EQ(on.pattern, (Pattern{2, 9, 0, 0, 0, 0, 0, 0}));
    // Each word "reply" opens a new packet, and the closing "once" belongs to the rule and not to
    // the last packet.
    ASSERT_EQ(on.replies.size(), 2u);
    EXPECT_EQ(on.replies[0], (std::vector<uint8_t>{2, 0x81, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(on.replies[1], (std::vector<uint8_t>{2, 0x83, 2, 1, 5, 0, 0, 0}));
    EXPECT_TRUE(on.once);
    EXPECT_EQ(s.steps[1].pattern, (Pattern{1, -1, 0, 0xA4, 0, 0, 0, 0}));
    EXPECT_FALSE(s.steps[1].once);
    EXPECT_EQ(s.steps[3].kind, StepKind::Open);
    EXPECT_EQ(s.steps[3].handle, "reader-2");
    EXPECT_EQ(*s.steps[4].status, static_cast<int32_t>(0xC0000056u));
    EXPECT_EQ(s.steps[5].handle, "reader-2");
    EXPECT_TRUE(s.steps[5].noWait);
    // A call without handle= leaves the name empty, as the bare close in step 9 does.
    EXPECT_EQ(s.steps[6].handle, "");
    EXPECT_FALSE(s.steps[6].noWait);
    EXPECT_EQ(s.steps[7].kind, StepKind::Cleanup);
    EXPECT_EQ(s.steps[7].handle, "reader-2");
    EXPECT_EQ(s.steps[8].kind, StepKind::Close);
    EXPECT_EQ(s.steps[9].handle, "");
    EXPECT_EQ(s.steps[10].kind, StepKind::Disconnect);
    EXPECT_EQ(s.steps[11].kind, StepKind::SurpriseRemoval);
    EXPECT_EQ(s.steps[12].kind, StepKind::Remove);
    // STATUS_SUCCESS is 0, so dereferencing the optional here also relies on the status having
    // been stored.
    EXPECT_EQ(*s.steps[12].status, 0);
    EXPECT_EQ(s.steps[13].kind, StepKind::DeletePdo);
    EXPECT_EQ(s.steps[14].kind, StepKind::OnClear);
}

TEST(ScenarioParser, ReadsTheStatusesARaceAllowsAndTheReaderSteps) {
    Scenario s = ParseOk(
        "reader b\n"
        "plug\n"
        "call r1 IOCTL_SMARTCARD_IS_PRESENT\n"
        "wait r1 status=STATUS_SUCCESS|STATUS_CANCELLED|0xC0000010\n"
        "wait r1 status=STATUS_CANCELLED\n"
        "reader main\n");
    ASSERT_EQ(s.steps.size(), 6u);
    EXPECT_EQ(s.steps[0].kind, StepKind::Reader);
    EXPECT_EQ(s.steps[0].handle, "b");
    // With alternatives split by "|", the first goes into status and the others, in their written
    // order, into orStatus. A single status leaves orStatus empty, as step 4 shows.
    EXPECT_EQ(*s.steps[3].status, 0);
    EXPECT_EQ(s.steps[3].orStatus, (std::vector<int32_t>{static_cast<int32_t>(0xC0000120u),
                                                         static_cast<int32_t>(0xC0000010u)}));
    EXPECT_EQ(*s.steps[4].status, static_cast<int32_t>(0xC0000120u));
    EXPECT_TRUE(s.steps[4].orStatus.empty());
    EXPECT_EQ(s.steps[5].handle, "main");
}

// One row of the table of refused texts.
struct BadLine {
    const char* text;     // lines before the bad one are fine
    int line;
    // Compared as a substring, so the wording around it can change without touching the row.
    const char* message;  // part of the error
};

class ScenarioParserErrors : public ::testing::TestWithParam<BadLine> {};

// Both outputs of the error are checked, since a right message with a wrong line would send the
// reader of a scenario to the wrong place.
TEST_P(ScenarioParserErrors, NameTheLineAndTheFault) {
    Scenario s;
    ParseError e;
    ASSERT_FALSE(ParseScenario(GetParam().text, "t.scn", &s, &e));
    EXPECT_EQ(e.line, GetParam().line);
    EXPECT_NE(e.message.find(GetParam().message), std::string::npos) << e.message;
}

// Each row holds one fault, on its last line. Where a first line is present it sets the scene:
// "wait a info=-1" needs "call a 1" before it, or the unknown ID would be the error found. Several
// rows sit just past a limit: 4294967296 is one more than a dword holds, and 9 bytes are one more
// than a packet. With no name generator the tests are numbered by position, so a row put in the
// middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Lines, ScenarioParserErrors,
    ::testing::Values(
        BadLine{"frobnicate\n", 1, "unknown step 'frobnicate'"},
        BadLine{"plug\nregistry X dword 1\n", 2, "before the first plug"},
        BadLine{"plug\nconfig-descriptor 090209000001008032\n", 2, "before the first plug"},
        BadLine{"plug\nwdm 1\n", 2, "before the first plug"},
        BadLine{"wdm 2\n", 1, "0 or 1"},
        BadLine{"registry X qword 1\n", 1, "dword or binary"},
        BadLine{"registry X dword 4294967296\n", 1, "bad dword"},
        BadLine{"registry X dword\n", 1, "registry needs"},
        BadLine{"registry X binary 0g\n", 1, "bad hex byte '0g'"},
        BadLine{"config-descriptor 0902\n", 1, "at least 9 bytes"},
        BadLine{"plug status=STATUS_BOGUS\n", 1, "unknown status 'STATUS_BOGUS'"},
        BadLine{"plug now\n", 1, "extra argument 'now'"},
        BadLine{"plug colour=red\n", 1, "unknown key 'colour='"},
        BadLine{"unplug 1\n", 1, "extra argument"},
        BadLine{"call r1\n", 1, "missing argument"},
        BadLine{"call r1 IOCTL_SMARTCARD_FLY\n", 1, "unknown control code"},
        BadLine{"call r1 12z\n", 1, "bad control code"},
        BadLine{"call r1 IOCTL_SMARTCARD_POWER\ncall r1 IOCTL_SMARTCARD_POWER\n", 2, "already used"},
        BadLine{"call r1 IOCTL_SMARTCARD_POWER in=123\n", 1, "odd number of hex digits"},
        BadLine{"call r1 IOCTL_SMARTCARD_POWER in=..\n", 1, "'..' is allowed only"},
        BadLine{"call r1 IOCTL_SMARTCARD_POWER out=4 out=5\n", 1, "given twice"},
        BadLine{"call r1 IOCTL_SMARTCARD_POWER out=\n", 1, "empty value"},
        BadLine{"call r1 IOCTL_SMARTCARD_POWER out=4 extra\n", 1, "after the key=value"},
        BadLine{"call r/1 IOCTL_SMARTCARD_POWER\n", 1, "bad request ID"},
        BadLine{"wait r9\n", 1, "no earlier call with ID 'r9'"},
        BadLine{"pending r9\n", 1, "no earlier call"},
        BadLine{"cancel r9\n", 1, "no earlier call"},
        BadLine{"call a 1\nwait a elapsed=5 elapsed>=4\n", 2, "given twice"},
        BadLine{"call a 1\nwait a info=-1\n", 2, "bad info"},
        BadLine{"call a 1\nwait a speed=3\n", 2, "unknown key 'speed='"},
        BadLine{"expect\n", 1, "missing hex bytes"},
        BadLine{"expect 01 02 03 04 05 06 07 08 09\n", 1, "8 bytes, not 9"},
        BadLine{"reply 0102030405060708 09\n", 1, "8 bytes, not 9"},
        BadLine{"reply 02 ..\n", 1, "'..' is allowed only"},
        BadLine{"reply 0\n", 1, "odd number"},
        BadLine{"reply-short 8\n", 1, "from 0 to 7"},
        BadLine{"reply-fail STATUS_SUCCESS\n", 1, "failure status"},
        BadLine{"expect-vendor 0x13 0\n", 1, "missing argument"},
        BadLine{"expect-vendor 0x100 0 0\n", 1, "bad request"},
        BadLine{"expect-vendor 1 0x10000 0\n", 1, "bad value"},
        BadLine{"expect-vendor 1 0 0 result=later\n", 1, "unknown status 'later'"},
        BadLine{"advance soon\n", 1, "bad milliseconds"},
        BadLine{"state SCARD_GONE\n", 1, "unknown card state"},
        BadLine{"event MSG_NOPE\n", 1, "unknown message"},
        BadLine{"no-event MSG_DEVICE_STARTED status=STATUS_SUCCESS\n", 1, "unknown key"},
        BadLine{"pnp IRP_MN_START_DEVICE\n", 1, "use plug and unplug"},
        BadLine{"pnp IRP_MN_FLY\n", 1, "bad PnP minor"},
        BadLine{"plug\x01\n", 1, "control character"},
        BadLine{"open\n", 1, "missing argument"},
        BadLine{"open a/b\n", 1, "bad handle name"},
        BadLine{"close h\n", 1, "no earlier open of handle 'h'"},
        BadLine{"cleanup h\n", 1, "no earlier open of handle 'h'"},
        BadLine{"open a\nclose a b\n", 2, "extra argument"},
        BadLine{"call r1 IOCTL_SMARTCARD_POWER handle=h\n", 1, "no earlier open of handle 'h'"},
        BadLine{"remove now\n", 1, "extra argument"},
        BadLine{"disconnect 1\n", 1, "extra argument"},
        BadLine{"on reply 028101\n", 1, "the packet the driver writes"},
        BadLine{"on 0209 reply\n", 1, "reply without hex bytes"},
        BadLine{"on 0209 reply 02 ..\n", 1, "'..' is allowed only"},
        BadLine{"on 010203040506070809 reply 00\n", 1, "8 bytes, not 9"},
        BadLine{"on 0209 reply 010203040506070809\n", 1, "8 bytes, not 9"},
        BadLine{"on 0209 reply 00 after=soon\n", 1, "bad after"},
        BadLine{"reply 028101 after=1 after=2\n", 1, "'after' given twice"},
        BadLine{"call r1 1\ncancel r1 later\n", 2, "extra argument 'later'"},
        BadLine{"call r1 1\npending r1 if-pending\n", 2, "extra argument"},
        BadLine{"call r1 1\nwait r1 status=STATUS_SUCCESS|STATUS_BOGUS\n", 2, "unknown status 'STATUS_BOGUS'"},
        BadLine{"call r1 1\nwait r1 status=STATUS_SUCCESS|\n", 2, "unknown status ''"},
        BadLine{"reader\n", 1, "missing argument"},
        BadLine{"reader a b\n", 1, "extra argument"},
        BadLine{"reader a/b\n", 1, "bad reader name"}));

TEST(ScenarioParser, NamesRoundTrip) {
    EXPECT_EQ(StatusName(static_cast<int32_t>(0xC0000120u)), "STATUS_CANCELLED");
    // A status without a name is printed as hex, filled up to eight digits.
    EXPECT_EQ(StatusName(0x12345), "0x00012345");
    EXPECT_EQ(*StatusFromName("0xC0000120"), static_cast<int32_t>(0xC0000120u));
    EXPECT_FALSE(StatusFromName("258").has_value());  // statuses are names or 0x hex
    EXPECT_EQ(ControlCodeName(0x312424), "IOCTL_RDR_REQUEST_50_B");
    // A made-up name with the number inside it is not accepted as a control code.
    EXPECT_FALSE(ControlCodeFromName("IOCTL_RDR_0x312408").has_value());
    EXPECT_EQ(PatternString({2, -1, 0x81}), "02 .. 81");
}

}  // namespace
}  // namespace vx::scenario
