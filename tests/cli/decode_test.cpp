// Hex input and the ATR decoding behind `vortanex decode`.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "tools/vortanex/atr_decode.h"
#include "tools/vortanex/card_names.h"
#include "tools/vortanex/hex.h"
#include "tools/vortanex/status_text.h"

namespace vx::cli {
namespace {

// One spelling to parse: bytes is compared only when ok is true, errorPart only when ok is false.
struct HexCase {
    const char* text;
    bool ok;
    Bytes bytes;
    const char* errorPart;
};

// The failing rows pin down how a bad spot is reported: positions count characters from 1, so the
// G of "3G" and the x of "0x3B" are both at position 2. A 0x prefix is not accepted here, unlike
// in ParseNumber below. Separators alone count as no bytes.
TEST(HexTest, AcceptsTheUsualSpellingsAndNamesTheBadSpot) {
    const HexCase cases[] = {
        {"3B 02 14 50", true, {0x3B, 0x02, 0x14, 0x50}, ""},
        {"3b021450", true, {0x3B, 0x02, 0x14, 0x50}, ""},
        {"3B:02:14:50", true, {0x3B, 0x02, 0x14, 0x50}, ""},
        {"  00a4 0400 ", true, {0x00, 0xA4, 0x04, 0x00}, ""},
        {"3B 0", false, {}, "odd number"},
        {"3B0", false, {}, "odd number"},
        {"3G", false, {}, "'G' at position 2"},
        {"0x3B", false, {}, "'x' at position 2"},
        {"", false, {}, "no bytes"},
        {"  : ", false, {}, "no bytes"},
    };
    for (const HexCase& c : cases) {
        std::string error;
        std::optional<Bytes> b = ParseHex(c.text, &error);
        EXPECT_EQ(b.has_value(), c.ok) << c.text;
        // The second half of the condition keeps an unexpected parse failure from dereferencing an
        // empty optional; the check above has already reported that failure.
        if (c.ok && b) {
            EXPECT_EQ(*b, c.bytes) << c.text;
        }
        if (!c.ok) {
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.text << " -> " << error;
        }
    }
}

// The second argument is the largest value accepted, so 255 passes with a limit of 255 and 256
// does not. Trailing letters and a bare 0x are refused, and so is a number too big for 64 bits,
// which must not wrap round into the range.
TEST(HexTest, NumbersInDecimalOrHexWithinRange) {
    std::string e;
    EXPECT_EQ(ParseNumber("255", 255, &e), 255u);
    EXPECT_EQ(ParseNumber("0x1F", 255, &e), 31u);
    EXPECT_FALSE(ParseNumber("256", 255, &e));
    EXPECT_NE(e.find("above 255"), std::string::npos);
    EXPECT_FALSE(ParseNumber("12a", 1000, &e));
    EXPECT_FALSE(ParseNumber("0x", 1000, &e));
    EXPECT_FALSE(ParseNumber("99999999999999999999", 0xFFFFFFFFu, &e));
}

// Dereferences the parse result without looking at it, so the tests must pass well-formed hex; a
// bad ATR is fine as long as its digits are.
nlohmann::ordered_json Json(const std::string& hex) {
    std::string e;
    return AtrJson(*ParseHex(hex, &e));
}

// T0 = F4 announces TA1 to TD1 and four historical bytes. TD1 = 81 brings only TD2 and names T=1,
// and TD2 = 31 brings TA3 and TB3. That makes three groups, the second holding nothing but its TD.
// TCK is the XOR of all bytes from T0 to the last historical byte: F4 ^ 13 ^ 00 ^ 00 ^ 81 ^ 31 ^
// FE ^ 45 ^ 56 ^ 58 ^ 54 ^ 31 = 87.
TEST(AtrJsonTest, T1CardWithEveryGroupAndItsChecksum) {
    const auto j = Json("3B F4 13 00 00 81 31 FE 45 56 58 54 31 87");
    EXPECT_EQ(j["atr"], "3BF41300008131FE4556585431" "87");
    EXPECT_EQ(j["complete"], true);
    EXPECT_EQ(j["valid"], true);
    EXPECT_EQ(j["convention"], "direct");
    ASSERT_EQ(j["groups"].size(), 3u);
    EXPECT_EQ(j["groups"][0]["TA"], "13");
    EXPECT_EQ(j["groups"][0]["TD"], "81");
    EXPECT_TRUE(j["groups"][1]["TA"].is_null());
    EXPECT_EQ(j["groups"][1]["TD"], "31");
    EXPECT_EQ(j["groups"][2]["TA"], "FE");
    EXPECT_EQ(j["groups"][2]["TB"], "45");
    EXPECT_TRUE(j["groups"][2]["TD"].is_null());
    EXPECT_EQ(j["protocols"], nlohmann::ordered_json::array({1}));
    EXPECT_EQ(j["fi"], 372);
    EXPECT_EQ(j["di"], 4);
    EXPECT_EQ(j["fmax_khz"], 5000);
    EXPECT_EQ(j["n"], 0);
    EXPECT_EQ(j["specific"], false);
    EXPECT_EQ(j["ifsc"], 254);
    EXPECT_EQ(j["bwi"], 4);
    EXPECT_EQ(j["cwi"], 5);
    EXPECT_EQ(j["edc"], "lrc");
    EXPECT_EQ(j["historical"], "56585431");
    EXPECT_EQ(j["tck"], "87");
    EXPECT_EQ(j["tck_ok"], true);
    EXPECT_FALSE(j.contains("reason"));
}

// One ATR with the fields expected of it. For a row that is not complete, edc, specific, n and
// protocols are fillers that the loop does not compare.
struct AtrCase {
    const char* name;
    const char* hex;
    bool complete, valid;
    const char* convention;
    const char* edc;
    bool specific;
    int n;
    std::vector<int> protocols;
    bool tckNull;  // tck and tck_ok null
    const char* reasonPart;
};

// Complete and valid are separate verdicts: a cut-off answer can still be valid so far, and a
// whole one with a wrong TCK is complete but not valid. The last row has only 22 bytes but
// announces 2 + 5 * 4 interface bytes + 15 historical bytes + TCK = 38, and that is enough to
// refuse it.
TEST(AtrJsonTest, Table) {
    const AtrCase cases[] = {
        {"T=0 only, no TCK", "3B 02 14 50", true, true, "direct", "lrc", false, 0, {0}, true, ""},
        {"inverse convention", "3F 00", true, true, "inverse", "lrc", false, 0, {0}, true, ""},
        {"CRC and guard time", "3B F4 13 00 0A 81 71 FE 45 01 56 58 54 43 BE", true, true, "direct", "crc", false, 10, {1}, false,
         ""},
        {"specific mode by TA2", "3B F2 96 00 00 91 81 31 FE 45 56 45 ED", true, true, "direct", "lrc", true, 0, {1}, false, ""},
        {"bad TCK", "3B F4 13 00 00 81 31 FE 45 56 58 54 31 88", true, false, "direct", "lrc", false, 0, {1}, false,
         "should be 87"},
        {"missing historical bytes", "3B 04 41 42", false, true, "direct", "lrc", false, 0, {}, true, ""},
        {"TS not 3B or 3F", "4B 00", false, false, "invalid", "lrc", false, 0, {}, true, "TS 4B"},
        {"longer than 33 bytes", "3B FF 11 00 00 F1 11 00 00 F1 11 00 00 F1 11 00 00 F1 11 00 00 01", false, false, "direct",
         "lrc", false, 0, {}, true, "more than 33"},
    };
    for (const AtrCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto j = Json(c.hex);
        EXPECT_EQ(j["complete"], c.complete);
        EXPECT_EQ(j["valid"], c.valid);
        EXPECT_EQ(j["convention"], c.convention);
        // An answer that was cut short may still lack the bytes these fields come from, so they
        // are compared for complete answers only.
        if (c.complete) {
            EXPECT_EQ(j["edc"], c.edc);
            EXPECT_EQ(j["specific"], c.specific);
            EXPECT_EQ(j["n"], c.n);
            EXPECT_EQ(j["protocols"].get<std::vector<int>>(), c.protocols);
        }
        EXPECT_EQ(j["tck"].is_null(), c.tckNull);
        EXPECT_EQ(j["tck_ok"].is_null(), c.tckNull);
        if (c.valid) {
            EXPECT_FALSE(j.contains("reason"));
        } else {
            // Stops here if the key is absent, because reading a missing key from a const json
            // object is undefined.
            ASSERT_TRUE(j.contains("reason"));
            EXPECT_NE(j["reason"].get<std::string>().find(c.reasonPart), std::string::npos) << j["reason"];
        }
    }
}

// Ten of the fourteen bytes are there. The missing four are three historical bytes and the TCK,
// which is announced because the answer names T=1.
TEST(AtrJsonTest, IncompleteSaysHowManyBytesAreMissing) {
    const auto j = Json("3B F4 13 00 00 81 31 FE 45 56");
    EXPECT_EQ(j["complete"], false);
    EXPECT_EQ(j["valid"], true);
    EXPECT_EQ(j["missing"], 4);
}

// The three flags are the expected verdicts for normal mode and for EMV mode after a cold and
// after a warm reset.
struct VerdictCase {
    const char* hex;
    bool normal, emvCold, emvWarm;
    const char* whyPart;  // in the first refusal's reason
};

// The same ATR is judged three times, since the EMV rules refuse more than the normal ones and
// differ between cold and warm. In the TB3 = 40 row CWI is 0 and N is 0, so 2^0 = 1 is not above 0
// + 1 and EMV refuses it both times, while normal mode takes it.
TEST(AtrJsonTest, TheDriversOwnCheckJudgesEachMode) {
    const VerdictCase cases[] = {
        {"3B F4 13 00 00 81 31 FE 45 56 58 54 31 87", true, true, true, ""},
        {"3B 02 14 50", true, false, true, "TB1 absent"},
        {"3B E0 00 00 40 14", true, false, false, "TC2 = 14, not 0A"},
        {"3B E2 25 00 81 31 FE 45 56 45 DF", true, false, true, "TB1 = 25, not 00"},
        {"3B 80 0E 8E", false, false, false, "TD1 = 0E names a protocol other than T=0 and T=1"},
        {"3B A0 00 01 A1", false, false, false, "TD1 = 01 names T=1 but announces no TD2"},
        {"3B F2 96 00 00 91 81 31 FE 45 56 45 ED", true, false, false, "TA2 = 81 with TA1 = 96"},
        {"3B A2 00 81 31 FE 40 56 45 BF", true, false, false, "TB3 = 40: 2^CWI is not above N + 1 = 1"},
        {"3B 64 00 00 56", false, false, false, "incomplete (3 more bytes announced)"},
        {"4B 00", false, false, false, "TS 4B"},
    };
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(c.hex);
        const auto j = Json(c.hex);
        const auto& d = j["driver"];
        EXPECT_EQ(d["normal"]["accepted"], c.normal);
        EXPECT_EQ(d["emv_cold"]["accepted"], c.emvCold);
        EXPECT_EQ(d["emv_warm"]["accepted"], c.emvWarm);
        if (c.normal && c.emvCold) {
            EXPECT_TRUE(d["emv_cold"]["why"].is_null());
        } else {
            // The first refusal is the one in normal mode if there is one, otherwise the one after
            // the EMV cold reset. A refusal after the warm reset is checked by its flag alone.
            const auto& refused = c.normal ? d["emv_cold"] : d["normal"];
            EXPECT_NE(refused["why"].get<std::string>().find(c.whyPart), std::string::npos) << refused["why"];
        }
    }
}

// In the T=15 answer the TCK is 18, since 80 ^ 80 ^ 1F ^ 07 = 18; the 00 behind it is the one
// extra byte, and it does not spoil completeness.
TEST(AtrJsonTest, FieldsOfIncompleteSpecificAndT15Answers) {
    // Four historical bytes announced, one arrived.
    auto inc = Json("3B 64 00 00 56");
    EXPECT_EQ(inc["historical"], "56");
    EXPECT_EQ(inc["missing"], 3);
    // TA2 81: specific mode T=1, the card cannot change to negotiable mode.
    auto spec = Json("3B F2 96 00 00 91 81 31 FE 45 56 45 ED");
    EXPECT_EQ(spec["specific_protocol"], 1);
    EXPECT_EQ(spec["specific_can_change"], false);
    EXPECT_EQ(spec["wi"], 10);
    auto neg = Json("3B 02 14 50");
    EXPECT_TRUE(neg["specific_protocol"].is_null());
    EXPECT_TRUE(neg["clock_stop"].is_null());
    // TD2 1F: a T=15 group whose TA3 07 names no clock stop and classes A, B
    // and C; one byte after the answer.
    auto t15 = Json("3B 80 80 1F 07 18 00");
    EXPECT_EQ(t15["complete"], true);
    EXPECT_EQ(t15["clock_stop"], "not supported");
    EXPECT_EQ(t15["classes"], "ABC");
    EXPECT_EQ(t15["extra_bytes"], 1);
    auto wi = Json("3B E0 00 00 40 14");
    EXPECT_EQ(wi["wi"], 20);
}

// An entry must cover the whole ATR, and the names come back in file order, with each indented
// line of an entry as a name of its own. Dots, character classes and .* work as patterns. The
// alternative in round brackets is not treated as one, or its name would appear in the first
// result.
TEST(CardNamesTest, WholeAtrMatchesPlainAndRegularExpressionEntries) {
    const std::string path = testing::TempDir() + "vx_cli_smartcard_list.txt";
    // The stream is a temporary that closes at the end of the statement, so the whole list is on
    // disk before the first lookup.
    std::ofstream(path) << "# comment\n"
                           "3B 02 14 50\n\tFirst card\n\thttp://example.org/\n\n"
                           "3B 02 14 ..\n\tAny 3B 02 14\n\n"
                           "3B 02 1[0-4] 5[01]\n\tA regular expression\n\n"
                           "3B 02 14\n\tA prefix, which must not match\n\n"
                           "3B 02 14 50 11\n\tLonger\n\n"
                           "3B 02 .*\n\tAny length\n\n"
                           "3B (02|03) 14 50\n\tSyntax left alone\n";
    EXPECT_EQ(CardNames({0x3B, 0x02, 0x14, 0x50}, path),
              (std::vector<std::string>{"First card", "http://example.org/", "Any 3B 02 14", "A regular expression", "Any length"}));
    EXPECT_EQ(CardNames({0x3B, 0x02, 0x14, 0x50, 0x11}, path), (std::vector<std::string>{"Longer", "Any length"}));
    EXPECT_EQ(CardNames({0x3B, 0x03, 0x15, 0x50}, path), std::vector<std::string>{});
    // A list that cannot be opened gives no names rather than an error.
    EXPECT_EQ(CardNames({0x3B, 0x02, 0x14, 0x50}, path + ".missing"), std::vector<std::string>{});
    // The list is kept between calls; a list rewritten since is read again.
    std::ofstream(path) << "3B 03 15 50\n\tRewritten\n";
    EXPECT_EQ(CardNames({0x3B, 0x03, 0x15, 0x50}, path), std::vector<std::string>{"Rewritten"});
    // The old entries must be gone as well, so a rewritten list replaces the kept one and is not
    // merged into it.
    EXPECT_EQ(CardNames({0x3B, 0x02, 0x14, 0x50}, path), std::vector<std::string>{});
    std::remove(path.c_str());
    // Once the file is removed, the kept list must not answer for it.
    EXPECT_EQ(CardNames({0x3B, 0x03, 0x15, 0x50}, path), std::vector<std::string>{});
}

// The quoted text comes from the historical bytes 56 58 54 31. The second ATR announces four of
// them and brings one, so three are missing; no TCK is counted, as no TD names a protocol other
// than T=0.
TEST(AtrTextTest, NamesEachByteAndTheMeaning) {
    std::string e;
    const std::string t = DescribeAtr(*ParseHex("3B F4 13 00 00 81 31 FE 45 56 58 54 31 87", &e));
    for (const char* part : {"TS = 3B --> direct convention", "TA1 = 13 --> Fi=372, Di=4", "TC1 = 00 --> extra guard time N=0",
                             "TD1 = 81 --> T=1", "TA3 = FE --> IFSC=254", "TB3 = 45 --> BWI=4, CWI=5", "\"VXT1\"",
                             "TCK = 87 --> correct checksum", "negotiable", "14 bytes, complete"})
        EXPECT_NE(t.find(part), std::string::npos) << part << "\n" << t;
    const std::string inc = DescribeAtr(*ParseHex("3B 04 41", &e));
    EXPECT_NE(inc.find("incomplete: 3 more bytes"), std::string::npos) << inc;
}

// Some status words carry a number in SW2: 61 10 means 0x10 = 16 bytes, 6C 00 means 256 because
// zero stands for the full length, and the low digit of 63 C2 is the count of tries left.
TEST(StatusTextTest, StatusWordsInWords) {
    EXPECT_EQ(StatusWordText(0x90, 0x00), "9000: success");
    EXPECT_EQ(StatusWordText(0x6A, 0x82), "6A82: file not found");
    EXPECT_EQ(StatusWordText(0x61, 0x10), "6110: success, 16 more bytes available (GET RESPONSE)");
    EXPECT_EQ(StatusWordText(0x6C, 0x00), "6C00: wrong Le, exactly 256 bytes available");
    EXPECT_EQ(StatusWordText(0x63, 0xC2), "63C2: warning: verification failed, 2 tries left");
    EXPECT_EQ(StatusWordText(0x12, 0x34), "1234: unknown status word");
    EXPECT_EQ(Plural(1, "command"), "1 command");
    EXPECT_EQ(Plural(0, "byte"), "0 bytes");
    EXPECT_EQ(Plural(2, "mismatch"), "2 mismatches");
    // The literal does not fit a signed 32-bit integer, so it is cast to the negative value that
    // NTSTATUS uses for errors.
    EXPECT_EQ(NtStatusText(static_cast<int32_t>(0xC0000178)),
              "STATUS_NO_MEDIA (0xC0000178): there is no card in the reader (or it was pulled out)");
}

}  // namespace
}  // namespace vx::cli
