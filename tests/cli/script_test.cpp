// The script format of `vortanex script` and the card moves of `vortanex monitor`.
#include <gtest/gtest.h>

#include "tools/vortanex/script.h"
#include "tools/vortanex/verbs.h"

namespace vx::cli {
namespace {

TEST(ScriptTest, ApdusResetsCommentsAndExpectedStatus) {
    const std::string text =
        "# select and read\n"
        "\n"
        "00 A4 04 0C 08 A0 00 00 05 99 56 58 01   -> 9000\n"
        "reset\n"
        "00B0000010 # no check\n"
        "  RESET  \n"
        "00 A4 02 0C 02 6F 00 -> 6a 82\n"
        "00 C0 00 00 00 -> 61xX\n";
    std::vector<ScriptLine> all;
    std::string error;
    ASSERT_TRUE(ParseScript(text, &all, &error)) << error;
    std::vector<ScriptLine> lines;
    for (const ScriptLine& l : all)
        if (l.kind != ScriptLine::Kind::Text) lines.push_back(l);
    EXPECT_EQ(all.size(), 8u);  // the comment and the blank line are kept as text
    EXPECT_EQ(all[0].source, "# select and read");
    // An ASSERT, because the checks below index up to lines[5] and would read past the end of a
    // shorter vector.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].line, 3);
    // Five bytes up to and including the length byte 08, plus the eight data bytes it announces.
    EXPECT_EQ(lines[0].apdu.size(), 13u);
    ASSERT_TRUE(lines[0].expect);
    EXPECT_EQ(lines[0].expectText, "9000");
    EXPECT_EQ(lines[1].kind, ScriptLine::Kind::Reset);
    // Hex digits need no spaces between bytes, and the trailing comment does not become part of
    // the APDU.
    EXPECT_EQ(lines[2].apdu, (Bytes{0x00, 0xB0, 0x00, 0x00, 0x10}));
    EXPECT_FALSE(lines[2].expect);
    EXPECT_EQ(lines[3].kind, ScriptLine::Kind::Reset);
    EXPECT_EQ(lines[4].expectText, "6A82");
    EXPECT_TRUE(StatusMatches(*lines[4].expect, 0x6A, 0x82));
    EXPECT_FALSE(StatusMatches(*lines[4].expect, 0x6A, 0x83));
    // The normalised text has hex digits in upper case and wildcards in lower case, so 61xX
    // becomes 61xx. Both wildcard nibbles belong to SW2, so 61 3F matches while 62 00 fails on
    // SW1.
    EXPECT_EQ(lines[5].expectText, "61xx");
    EXPECT_TRUE(StatusMatches(*lines[5].expect, 0x61, 0x3F));
    EXPECT_FALSE(StatusMatches(*lines[5].expect, 0x62, 0x00));
}

TEST(ScriptTest, ScriptorContinuationResetColdExitAndDataChecks) {
    const std::string text =
        "00 A4 04 0C \\\n"
        "  08 A0 00 00 05 99 56 58 01 -> 90 00\n"
        "Reset   Cold\n"
        "00 B0 00 00 04 -> 03 0a Xx 18 9000\r\n"
        "exit\n"
        "not even hex\n";
    std::vector<ScriptLine> lines;
    std::string error;
    ASSERT_TRUE(ParseScript(text, &lines, &error)) << error;
    // The backslash joins the first two lines into one entry, and parsing stops at exit, so the
    // invalid last line neither causes an error nor adds an entry.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].line, 1);
    EXPECT_EQ(lines[0].apdu.size(), 13u);
    EXPECT_EQ(lines[0].source, "00 A4 04 0C \\\n  08 A0 00 00 05 99 56 58 01 -> 90 00");
    EXPECT_EQ(lines[1].kind, ScriptLine::Kind::ResetCold);
    EXPECT_EQ(lines[2].expectText, "030Axx18 9000");
    EXPECT_TRUE(ResponseMatches(*lines[2].expect, {0x03, 0x0A, 0x77, 0x18, 0x90, 0x00}));
    EXPECT_FALSE(ResponseMatches(*lines[2].expect, {0x03, 0x0B, 0x77, 0x18, 0x90, 0x00}));
    // The extra 11 before the status makes the response one byte too long; a matching start and
    // end are not enough.
    EXPECT_FALSE(ResponseMatches(*lines[2].expect, {0x03, 0x0A, 0x77, 0x18, 0x11, 0x90, 0x00}));
    EXPECT_EQ(lines[3].kind, ScriptLine::Kind::Exit);
    EXPECT_EQ(CommandCount(lines), 3u);
}

TEST(ScriptTest, ErrorsNameTheLine) {
    struct Case {
        const char* text;
        const char* part;
    } cases[] = {
        {"00 A4 04 00\nhello\n", "2: not an APDU"},
        {"00 A4 04\n", "1: a command APDU has at least 4 bytes"},
        {"\n\n00 A4 04 00 05 01 02\n", "3: the length bytes do not match"},
        {"00 A4 04 00 -> 900\n", "1: the expected status"},
        {"00 A4 04 00 -> 90 0G\n", "1: the expected status"},
        {"00 A4 04 00 -> \n", "1: the expected status"},
        {"00 A 4\n", "1: not an APDU"},
        {"00 A4 04 00 -> 0A 9000 1\n", "1: the expected status"},
        {"\n00 A4 \\\n04\n", "2: a command APDU has at least 4 bytes"},
        {"00 A4 04 00 \\\n", "1: the last command ends in '\\'"},
    };
    for (const Case& c : cases) {
        std::vector<ScriptLine> lines;
        std::string error;
        EXPECT_FALSE(ParseScript(c.text, &lines, &error)) << c.text;
        // rfind with position 0 can only match at the start, making this a prefix test that leaves
        // the rest of the message free.
        EXPECT_EQ(error.rfind(c.part, 0), 0u) << c.text << " -> " << error;
    }
}

TEST(CardMoveTest, InsertRemoveAndTheirMistakes) {
    CardMove m;
    std::string e;
    ASSERT_TRUE(ParseCardMove("1500:remove", "t1", &m, &e));
    EXPECT_EQ(m.atMs, 1500u);
    EXPECT_FALSE(m.insert);
    // With no profile in the text, the second argument supplies it.
    ASSERT_TRUE(ParseCardMove("20:insert", "t1", &m, &e));
    EXPECT_TRUE(m.insert);
    EXPECT_EQ(m.profile, "t1");
    // Everything after insert: is the profile, including its own colon.
    ASSERT_TRUE(ParseCardMove("0:insert:t1-bad-edc:2", "t1", &m, &e));
    EXPECT_EQ(m.profile, "t1-bad-edc:2");
    for (const char* bad : {"remove", "x:remove", "10:eject", "10:remove:t0", "10:insert:nosuch", "10:insert:none", "-5:remove"}) {
        EXPECT_FALSE(ParseCardMove(bad, "t1", &m, &e)) << bad;
        EXPECT_NE(e.find(bad), std::string::npos) << e;
    }
}

}  // namespace
}  // namespace vx::cli
