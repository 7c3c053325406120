// The compiled message table: identifiers agree with the driver's, texts are
// exact, rendering is what the event viewer shows, and the compiler refuses
// broken sources.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "driver/device/messages.h"
#include "tools/mc/message_table.h"

namespace {

// Compares the compiled message table with the driver's identifiers and runs the message compiler
// itself on small sources. One list of rows pairs each identifier with its symbolic name and exact
// text, and the table tests check against it; the rendering test covers insertion strings and
// unknown identifiers. The compiler test writes each source to a temporary file, runs the tool as
// a separate process and looks only at whether its status is zero.
struct Row {
    uint32_t id;
    const char* name;
    const char16_t* text;
};

// The texts are compared whole, so the closing line break and a space before it count.
const Row kRows[] = {
    {MSG_LOAD_FAILED, "MSG_LOAD_FAILED", u"QUORLANX: Device Lumtarra load failed: %2.\r\n"},
    {MSG_DEVICE_STARTED, "MSG_DEVICE_STARTED", u"QUORLANX: Device Lumtarra started!.\r\n"},
    {MSG_START_FAILED, "MSG_START_FAILED", u"QUORLANX: Start of device Lumtarra failed with error: %2\r\n"},
    {MSG_HW_TYPE_FAILED, "MSG_HW_TYPE_FAILED", u"QUORLANX: Failure to get the HW type of the reader! Reason: %2.\r\n"},
    {MSG_TEXT, "MSG_TEXT", u"QUORLANX: %2\r\n"},
    {MSG_OUT_OF_MEMORY, "MSG_OUT_OF_MEMORY", u"QUORLANX: Out of Memory!\r\n"},
    {MSG_WRONG_LIBRARY_VERSION, "MSG_WRONG_LIBRARY_VERSION", u"QUORLANX: Wrong PC/SC library version! \r\n"},
    {MSG_ADD_DEVICE_FAILED, "MSG_ADD_DEVICE_FAILED", u"QUORLANX: Add device failed:.\r\n"},
    {MSG_UNKNOWN_HW_TYPE, "MSG_UNKNOWN_HW_TYPE", u"QUORLANX: Driver load error: Unknown HW type!\r\n"},
};

TEST(MessageTable, DriverIdentifiersAndTextsMatchTheCompiledTable) {
    // The loop below finds only missing or changed rows; the size check catches a message added to
    // the table but not here.
    ASSERT_EQ(MessageTableSize(), sizeof(kRows) / sizeof(kRows[0])) << "the table holds exactly these messages";
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        const MessageTableEntry* e = FindMessageByName(r.name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Id, r.id);
        EXPECT_EQ(e->Language, 0x409);
        const char16_t* text = LookupMessage(r.id);
        ASSERT_NE(text, nullptr);
        // Wrapped in strings so that the characters are compared and not the two pointers.
        EXPECT_EQ(std::u16string(text), std::u16string(r.text));
    }
}

TEST(MessageTable, IdentifierLayout) {
    // Informational / error severity, customer bit, facility 7.
    EXPECT_EQ(MSG_DEVICE_STARTED >> 30, 1u);
    EXPECT_EQ(MSG_OUT_OF_MEMORY >> 30, 3u);
    for (const Row& r : kRows) {
        EXPECT_EQ((r.id >> 29) & 1u, 1u) << r.name;
        // Bits 16 to 27 hold the facility: 0x60070063 >> 16 is 0x6007, and the mask leaves 7.
        EXPECT_EQ((r.id >> 16) & 0xFFFu, 7u) << r.name;
    }
}

TEST(MessageTable, RenderingAsTheViewerShowsIt) {
    // Rendering drops the closing line break; the next check shows that a space before it stays.
    EXPECT_EQ(RenderMessage(MSG_DEVICE_STARTED), "QUORLANX: Device Lumtarra started!.");
    EXPECT_EQ(RenderMessage(MSG_WRONG_LIBRARY_VERSION), "QUORLANX: Wrong PC/SC library version! ");
    // The driver supplies no insertion strings: %2 stays as written.
    EXPECT_EQ(RenderMessage(MSG_TEXT), "QUORLANX: %2");
    // %2 picks the second string; the first is not shown.
    EXPECT_EQ(RenderMessage(MSG_TEXT, {"first", "second"}), "QUORLANX: second");
    EXPECT_EQ(RenderMessage(0x60070063u), "");
    EXPECT_EQ(LookupMessage(0x60070063u), nullptr);
    // The number alone is not enough: severity and facility are part of the id.
    EXPECT_EQ(LookupMessage(0xE0070002u), nullptr);
}

// Runs the compiler on Source; its exit status.
int Compile(const std::string& source, const std::string& tag) {
    std::string in = testing::TempDir() + "vx_mc_" + tag + ".mc";
    std::string out = testing::TempDir() + "vx_mc_" + tag + ".cpp";
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // the compiler reads it. Binary mode keeps the line ends as written.
    std::ofstream(in, std::ios::binary) << source;
    std::string cmd = std::string("\"") + VX_MC_PATH + "\" --customer-bit \"" + in + "\" \"" + out + "\" 2>/dev/null";
    int rc = std::system(cmd.c_str());
    std::remove(in.c_str());
    std::remove(out.c_str());
    // This is the raw value from std::system, so callers compare it with 0 and nothing else.
    return rc;
}

const char kHeader[] =
    "MessageIdTypedef=NTSTATUS\n"
    "SeverityNames=(Informational=0x1:S_I\n Error=0x3:S_E)\n"
    "FacilityNames=(Smartcard=0x7:F_S)\n"
    "LanguageNames=(English=0x409:MSG00409)\n";

TEST(MessageCompiler, AcceptsAWellFormedSourceAndRefusesBrokenOnes) {
    const std::string good = "MessageId=0x1 Severity=Error Facility=Smartcard SymbolicName=MSG_A\nLanguage=English\nA\n.\n";
    // The good source must pass too: a header or command line that failed by itself would make
    // every refusal below pass for the wrong reason.
    EXPECT_EQ(Compile(std::string(kHeader) + good, "good"), 0);

    struct Case {
        const char* what;
        std::string body;
    } cases[] = {
        {"text not ended by a dot line", "MessageId=0x1 Severity=Error Facility=Smartcard SymbolicName=MSG_A\n"
                                         "Language=English\nA\n"},
        {"unknown severity", "MessageId=0x1 Severity=Fatal Facility=Smartcard SymbolicName=MSG_A\n"
                             "Language=English\nA\n.\n"},
        {"unknown facility", "MessageId=0x1 Severity=Error Facility=Nowhere SymbolicName=MSG_A\n"
                             "Language=English\nA\n.\n"},
        {"unknown language", "MessageId=0x1 Severity=Error Facility=Smartcard SymbolicName=MSG_A\n"
                             "Language=Klingon\nA\n.\n"},
        {"duplicate identifier", good + "MessageId=0x1 Severity=Error Facility=Smartcard SymbolicName=MSG_B\n"
                                        "Language=English\nB\n.\n"},
        {"message without a text", "MessageId=0x1 Severity=Error Facility=Smartcard SymbolicName=MSG_A\n"},
        {"unknown keyword", "MessageId=0x1 Colour=Red\nLanguage=English\nA\n.\n"},
        {"number too large", "MessageId=0x10000 Severity=Error Facility=Smartcard SymbolicName=MSG_A\n"
                             "Language=English\nA\n.\n"},
    };
    // Numbers the temporary files, bad0 to bad7, one for each case.
    int n = 0;
    for (const Case& c : cases) EXPECT_NE(Compile(std::string(kHeader) + c.body, "bad" + std::to_string(n++)), 0) << c.what;
}

}  // namespace
