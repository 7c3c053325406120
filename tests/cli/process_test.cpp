// The vortanex command run as a process, on the virtual clock: what each verb
// prints, its exit status, and its error paths.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/output_checks.h"

namespace {

// What one run left behind; status stays -1 until the run has ended.
struct Result {
    int status = -1;
    std::string out, err;
};

// Makes one shell word of any text. Within single quotes only the single quote itself is special,
// so each one closes the quotes, adds an escaped quote and opens them again: it's becomes
// 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same to the caller.
std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Needs a running test, because the name of the current test goes into the path. Within one test
// the same name gives the same path each time, which lets a test build an expected message by
// calling it again.
std::string TempPath(const std::string& name) {
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    // The pid keeps runs of the same test (in other builds too) apart.
    return testing::TempDir() + "vx_cli_" + std::to_string(getpid()) + "_" + t->name() + "_" + name;
}

// Runs the command with the virtual clock unless the arguments say otherwise.
Result Vortanex(const std::vector<std::string>& args, bool virtualTime = true, const std::string& stdinFile = "/dev/null") {
    // The global option goes before the arguments, and so before the verb. Every argument is
    // quoted, so spaces, backslashes and empty arguments reach the command unchanged.
    std::string cmd = Quote(VORTANEX_BIN);
    if (virtualTime) cmd += " --virtual-time";
    for (const std::string& a : args) cmd += " " + Quote(a);
    const std::string out = TempPath("stdout"), err = TempPath("stderr");
    // Standard input comes from /dev/null unless a file is given, so a verb that reads it sees the
    // end at once and does not wait for a terminal. The two output streams are kept apart because
    // many tests demand that one of them is empty.
    cmd += " <" + Quote(stdinFile) + " >" + Quote(out) + " 2>" + Quote(err);
    const int raw = std::system(cmd.c_str());
    Result r;
    // system() returns a wait status, not an exit code. An end by signal is turned into 128 plus
    // its number, as shells do: signal 9 gives 137, which cannot pass for the 0, 1 or 2 the tests
    // expect.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    r.out = Slurp(out);
    r.err = Slurp(err);
    // Further runs in the same test use the same two paths, so the files are read into the result
    // first and then removed.
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

// The temporary stream closes at the end of its statement, so the text is completely written
// before the path is handed to a command.
std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = TempPath(name);
    std::ofstream(path) << text;
    return path;
}

// ------------------------------------------------------------------ the main job
TEST(MainJobTest, WholeSessionFromPlugToUnplugLeavesNothing) {
    // With no verb the command runs its whole demonstration session on the default card.
    Result r = Vortanex({});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // Only the order of these parts is fixed; other text may stand between them. The last one is
    // the command's own report that the driver has freed everything, so it must come after the
    // unplugging.
    ExpectInOrder(r.out, {"Reader plugged in", "vendor:", "type:        VORTANEX", "unit:        0", "firmware:    2.1 build 5",
                          "device:      \\Device\\VORTANEXDevice0", "interface:", "Card: present",
                          "ATR: 3B F4 13 00 00 81 31 FE 45 56 58 54 31 87", "IFSC=254", "\"VXT1\"", "correct checksum",
                          "protocols:  T=1", "Protocol T=1 selected", "IFSC = 254", "APDU session",
                          "> 00 A4 04 0C 08 A0 00 00 05 99 56 58 01", "9000: success", "> 00 B0 00 00 20",
                          "03 0A 11 18", "6A82: file not found", "Card powered down", "Card removed", "card absent",
                          "Unplugging the reader", "MSG_DEVICE_STARTED", "QUORLANX: Device Lumtarra started!.",
                          "Nothing left allocated"});
}

// The same session with other cards. The protocol follows from the card's ATR, and the two EMV
// rows also need the mode switch, since the driver judges an answer by other rules there.
TEST(MainJobTest, OtherCardsAndModes) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> parts;
    } cases[] = {
        {{"--card", "t0"}, {"ATR: 3B 64 00 00 56 58 54 30", "Protocol T=0 selected", "9000: success", "Nothing left allocated"}},
        {{"--card", "t1-crc"}, {"EDC CRC", "Protocol T=1 selected", "9000: success", "6A82: file not found", "Nothing left allocated"}},
        {{"--emv", "--card", "emv"}, {"ATR: 3B E2 00 00 81 31 FE 45 56 45", "Protocol T=1 selected", "9000: success"}},
        // EMV mode refuses the cold answer and takes the warm one; the card is
        // then already in T=0 without PPS.
        {{"--emv", "--card", "emv-warm"}, {"ATR: 3B 60 00 00", "Protocol T=0 selected", "9000: success"}},
    };
    for (const Case& c : cases) {
        Result r = Vortanex(c.args);
        ASSERT_EQ(r.status, 0) << c.args[1] << "\n" << r.out << r.err;
        ExpectInOrder(r.out, c.parts);
    }
}

// The only run of the atr verb without the virtual clock option; it shows that the command also
// works when time really passes.
TEST(MainJobTest, RealClockByDefault) {
    Result r = Vortanex({"-q", "atr"}, false);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_HAS(r.out, "3B F4 13 00 00 81 31 FE 45 56 58 54 31 87");
}

// The default card's ATR offers T=1 only, so asking for T=0 must fail in the driver. That is exit
// status 1, a request that failed, and not 2, which is kept for input refused before anything
// runs.
TEST(MainJobTest, AProtocolTheCardDoesNotOfferIsAFailedRequest) {
    Result r = Vortanex({"--protocol", "t0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_HAS(r.err, "protocol selection failed: STATUS_INVALID_DEVICE_REQUEST (0xC0000010)");
    EXPECT_HAS(r.out, "Nothing left allocated");  // the session still ends cleanly
}

// ------------------------------------------------------------------ decode
TEST(DecodeTest, TextNamesEveryPart) {
    Result r = Vortanex({"decode", "3B F4 13 00 00 81 31 FE 45 56 58 54 31 87", "3F 00"});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectInOrder(r.out, {"ATR: 3B F4", "direct convention", "TA1 = 13 --> Fi=372, Di=4", "TD1 = 81", "TA3 = FE --> IFSC=254",
                          "TCK = 87 --> correct checksum", "ATR: 3F 00", "inverse convention", "TCK absent"});
}

// The four inputs are a good ATR, one with a bad TS, one with a wrong TCK and one cut short. Each
// must give its own line, and one that is not valid is enough for exit status 1. The short one
// still counts as valid, as nothing in it is wrong so far.
TEST(DecodeTest, JsonOneObjectPerLineAndGoesOnPastAMalformedOne) {
    Result r = Vortanex({"decode", "--json", "3B 02 14 50", "4B 00", "3B F4 13 00 00 81 31 FE 45 56 58 54 31 88", "3B 04 41"});
    EXPECT_EQ(r.status, 1);  // at least one was not valid
    std::istringstream lines(r.out);
    std::vector<nlohmann::json> objects;
    for (std::string l; std::getline(lines, l);) objects.push_back(nlohmann::json::parse(l));
    ASSERT_EQ(objects.size(), 4u);
    const char* keys[] = {"atr", "complete", "valid", "convention", "groups", "protocols", "fi", "di", "fmax_khz", "n",
                          "specific", "ifsc", "cwi", "bwi", "edc", "historical", "tck", "tck_ok"};
    // Every key must be present even where its value is null, so that a reader of the output need
    // not test for it. contains() is true for a null value.
    for (const auto& o : objects)
        for (const char* k : keys) EXPECT_TRUE(o.contains(k)) << k << " in " << o.dump();
    EXPECT_EQ(objects[0]["valid"], true);
    EXPECT_EQ(objects[0]["historical"], "1450");
    EXPECT_TRUE(objects[0]["tck_ok"].is_null());
    EXPECT_EQ(objects[1]["valid"], false);
    EXPECT_HAS(objects[1]["reason"].get<std::string>(), "TS 4B");
    EXPECT_EQ(objects[2]["complete"], true);
    EXPECT_EQ(objects[2]["valid"], false);
    EXPECT_EQ(objects[2]["tck_ok"], false);
    EXPECT_EQ(objects[3]["complete"], false);
    EXPECT_EQ(objects[3]["valid"], true);
    EXPECT_EQ(objects[3]["missing"], 3);
}

// Text that is not hex is a usage error, unlike a well-formed ATR that breaks the rules. The first
// ATR is good, yet nothing of it may be printed, so all arguments have to be parsed before the
// first is decoded. Position 5 counts from 1 and includes the space.
TEST(DecodeTest, MalformedHexStopsBeforeAnythingIsPrinted) {
    Result r = Vortanex({"decode", "--json", "3B 02 14 50", "3B 0Z"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_HAS(r.err, "ATR 2 ('3B 0Z') is not hex: 'Z' at position 5 is not a hex digit");
}

// ------------------------------------------------------------------ info, atr, apdu
TEST(InfoTest, ReaderAndCard) {
    Result r = Vortanex({"info"});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectInOrder(r.out, {"Reader", "type:        VORTANEX", "unit:        0", "firmware:    2.1 build 5",
                          "device:      \\Device\\VORTANEXDevice0", "interface:   \\??\\", "protocols:   T=0, T=1",
                          "reader says: card clock 4000 kHz", "Card", "state:       present", "'t1'"});
    // For info an empty reader is a result like any other, with exit status 0; the atr and apdu
    // verbs fail with 1 in the same situation.
    Result empty = Vortanex({"--card", "none", "info"});
    ASSERT_EQ(empty.status, 0) << empty.err;
    EXPECT_HAS(empty.out, "state:       absent");
}

// Outside EMV mode the driver takes this card's cold answer, TC2 = 14 included, so both resets can
// be shown one after the other.
TEST(AtrTest, ColdAndWarm) {
    Result cold = Vortanex({"--card", "emv-warm", "atr"});
    ASSERT_EQ(cold.status, 0) << cold.err;
    ExpectInOrder(cold.out, {"Cold reset", "ATR: 3B E0 00 00 40 14", "TC2 = 14"});
    Result warm = Vortanex({"--card", "emv-warm", "-q", "atr", "--warm"});
    ASSERT_EQ(warm.status, 0) << warm.err;
    // Compared as a whole, so that quiet mode adds nothing to the heading and the bare ATR.
    EXPECT_EQ(warm.out, "Warm reset\n3B 60 00 00\n");
}

// The second APDU is given without spaces and must be echoed with them. The read at 0x0250 shows
// that P1 and P2 form one offset: the file's bytes begin 03 0A 11 18, going up by 7, so at 592 the
// value is 3 + 7 * 592 = 4147, which is 33 in its low byte.
TEST(ApduTest, ResponsesWithTheirStatusWordInWords) {
    Result r = Vortanex({"apdu", "00 A4 04 0C 08 A0 00 00 05 99 56 58 01", "00A4020C025001", "00 B0 02 50 08", "00 B0 10 00 01"});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectInOrder(r.out, {"ATR: 3B F4", "Protocol: T=1", "> 00 A4 04 0C", "< 90 00  9000: success", "> 00 A4 02 0C 02 50 01",
                          "9000: success", "> 00 B0 02 50 08", "< 33 3A 41 48 4F 56 5D 64", "9000: success", "> 00 B0 10 00 01",
                          "6B00: wrong parameters P1-P2 (offset outside the file)"});
    Result t0 = Vortanex({"--card", "t0", "--protocol", "t0", "apdu", "00 A4 04 0C 08 A0 00 00 05 99 56 58 01"});
    ASSERT_EQ(t0.status, 0) << t0.err;
    EXPECT_HAS(t0.out, "Protocol: T=0");
    EXPECT_HAS(t0.out, "9000: success");
}

// An APDU is checked for hex, for its least length and for its length bytes: the second case
// announces 5 data bytes and has 2. In the first case the good APDU before the bad one must not be
// sent either, hence the empty standard output.
TEST(ApduTest, BadApdusAreRefusedBeforeTheReaderIsTouched) {
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"apdu", "00 A4 04 00", "00 A4 0"}, "APDU 2 ('00 A4 0') is not usable: '0' has an odd number of hex digits"},
        {{"apdu", "00 A4 04 00 05 01 02"}, "the length bytes do not match the data"},
        {{"apdu", "00 A4"}, "at least 4 bytes"},
        {{"apdu", "hello"}, "'h' at position 1 is not a hex digit"},
    };
    for (const Case& c : cases) {
        Result r = Vortanex(c.args);
        EXPECT_EQ(r.status, 2) << c.args.back();
        EXPECT_EQ(r.out, "");
        EXPECT_HAS(r.err, c.err);
    }
}

// These command lines are correct and the failure comes from the card, so the exit status is 1
// throughout. The message names the request that failed.
TEST(CardErrorsTest, AbsentCardAndFailedRequestsNameTheStatus) {
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"--card", "none", "atr"}, "no card in the reader"},
        {{"--card", "none", "apdu", "00 A4 04 00"}, "no card in the reader"},
        {{"--card", "none"}, "no card in the reader"},
        {{"--card", "mute", "atr"}, "cold reset failed: STATUS_"},
        {{"--card", "t1-silent:1", "apdu", "00 A4 04 0C 08 A0 00 00 05 99 56 58 01"},
         "transmit failed: STATUS_DEVICE_PROTOCOL_ERROR (0xC0000186): the exchange with the card failed"},
        {{"--card", "memory", "atr"}, "cold reset failed: STATUS_"},
    };
    for (const Case& c : cases) {
        Result r = Vortanex(c.args);
        EXPECT_EQ(r.status, 1) << c.args[1] << "\n" << r.out;
        EXPECT_HAS(r.err, c.err);
        // A failed request must not keep the driver from releasing what it holds, so the complaint
        // about leftovers may not appear.
        EXPECT_LACKS(r.err, "left something behind");
    }
}

// ------------------------------------------------------------------ script
TEST(ScriptTest, ScriptorMarkersResetsAndOurChecks) {
    const std::string file = WriteFile("good.apdu",
                                       "# the application, then file 5001\n"
                                       "00 A4 04 0C 08 A0 00 00 05 99 56 58 01 -> 9000\n"
                                       "00 A4 02 0C \\\n"
                                       "   02 50 01\n"
                                       "00 B0 00 00 04 -> 03 0A xx 18 9000\n"
                                       "reset\n"
                                       "00 A4 02 0C 02 50 01 -> 6A82   # the reset left the application\n"
                                       "00 B0 00 00 04 -> 69xx\n"
                                       "exit\n"
                                       "this line is never read\n");
    Result r = Vortanex({"script", file});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // scriptor's layout: the lines of the file as read, "> " what was sent,
    // "< " the answer with its meaning after " : ", "> RESET" / "< OK: ATR".
    ExpectInOrder(r.out, {"Using T=1 protocol", "# the application, then file 5001",
                          "> 00 A4 04 0C 08 A0 00 00 05 99 56 58 01\n< 90 00 : success\n  expected 9000: ok",
                          "00 A4 02 0C \\\n   02 50 01\n> 00 A4 02 0C 02 50 01\n< 90 00 : success",
                          "< 03 0A 11 18 90 00 : success\n  expected 030Axx18 9000: ok", "reset\n> RESET\n< OK: 3B F4 13",
                          "< 6A 82 : file not found", "expected 6A82: ok", "expected 69xx: ok", "exit",
                          "5 commands, 4 checks, 0 mismatches"});
    // The line after exit is not hex, and a malformed line makes the whole file be refused. The
    // run succeeds only if reading stops at exit.
    EXPECT_LACKS(r.out, "never read");
    EXPECT_EQ(r.err, "");
}

// The file is fed in as standard input. The markers work in either case, and only the first of the
// two commands has a check, hence the totals.
TEST(ScriptTest, StandardInputAndResetsInEmvMode) {
    // EMV mode refuses a second cold reset without a power-down: "reset" is a
    // warm reset, "reset cold" powers the card down first.
    const std::string text = "00 A4 04 0C 08 A0 00 00 05 99 56 58 01 -> 9000\nreset\nRESET COLD\n00 A4 04 0C 08 A0 00 00 05 99 56 58 01\n";
    const std::string file = WriteFile("stdin.apdu", text);
    // A dash and no file name at all must both mean standard input; the empty string stands for
    // leaving the argument out.
    for (const char* dash : {"-", ""}) {
        std::vector<std::string> args = {"--emv", "--card", "emv", "script"};
        if (*dash) args.push_back(dash);
        Result r = Vortanex(args, true, file);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ExpectInOrder(r.out, {"> 00 A4 04 0C", "90 00 : success", "> RESET\n< OK: 3B E2 00 00 81 31 FE 45 56 45",
                              "> RESET COLD\n< OK: 3B E2 00 00", "> 00 A4 04 0C", "< 90 00 : success",
                              "2 commands, 1 check, 0 mismatches"});
        EXPECT_LACKS(r.out, "\nreset\n");  // standard input is not echoed
    }
}

// File 5001 cannot be selected before the application, so the first check fails with 6A82. The
// second one must still run and hold: a mismatch does not stop the script, it only turns the exit
// status into 1.
TEST(ScriptTest, AMismatchIsReportedAndFailsTheRun) {
    const std::string file = WriteFile("mismatch.apdu", "00 A4 02 0C 02 50 01 -> 9000\n00 A4 04 0C 08 A0 00 00 05 99 56 58 01 -> 9000\n");
    Result r = Vortanex({"script", file});
    EXPECT_EQ(r.status, 1);
    ExpectInOrder(r.out, {"MISMATCH at line 1: expected 9000, the card answered 6A82", "expected 9000: ok",
                          "2 commands, 2 checks, 1 mismatch"});
    EXPECT_HAS(r.err, "1 of 2 checks did not hold");
}

TEST(ScriptTest, BadFilesAreRefusedBeforeAnythingRuns) {
    const std::string bad = WriteFile("bad.apdu", "00 A4 04 00\n# fine\n00 A4 04 0C 08 A0 00\n");
    const std::string empty = WriteFile("empty.apdu", "# nothing\n\n");
    struct Case {
        std::string file;
        std::string err;
    } cases[] = {
        {bad, bad + ":3: the length bytes do not match"},
        {empty, "holds no command"},
        {TempPath("missing.apdu"), "cannot read '" + TempPath("missing.apdu") + "': No such file or directory"},
        {testing::TempDir(), "it is a directory"},
    };
    for (const Case& c : cases) {
        Result r = Vortanex({"script", c.file});
        EXPECT_EQ(r.status, 2) << c.file;
        EXPECT_EQ(r.out, "");
        EXPECT_HAS(r.err, c.err);
    }
}

// ------------------------------------------------------------------ monitor
TEST(MonitorTest, CardMovesAsTheyHappen) {
    Result r = Vortanex({"monitor", "--move", "500:remove", "--move", "800:insert:t0", "--move", "1200:remove", "--for", "1500"});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectInOrder(r.out, {"3 card moves scheduled", "card present", "ATR: 3B F4", "501.000 ms  card removed",
                          "801.000 ms  card inserted", "ATR: 3B 64 00 00 56 58 54 30", "1201.000 ms  card removed",
                          "1500.000 ms  done"});
    // An insert without a profile must bring a usable card even though the run began with none;
    // its ATR is the default card's.
    Result empty = Vortanex({"--card", "none", "monitor", "--move", "300:insert", "--for", "400"});
    ASSERT_EQ(empty.status, 0) << empty.err;
    ExpectInOrder(empty.out, {"no card", "card inserted", "ATR: 3B F4", "done"});
}

// The three values fail in different parts: the time, the action and the card profile. The message
// has to repeat the value, so that the user can tell which of several moves was wrong.
TEST(MonitorTest, BadMovesAreRefused) {
    for (const char* bad : {"soon:remove", "100:eject", "100:insert:nosuch"}) {
        Result r = Vortanex({"monitor", "--move", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.out, "");
        EXPECT_HAS(r.err, bad);
    }
}

// ------------------------------------------------------------------ mem
TEST(MemTest, SelectReadWriteVerify) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> out;
        const char* err;
    } cases[] = {
        {{"mem", "select"}, 0, {"Memory card selected", "ATR: A2 13 10 91", "Query: 07"}, ""},
        {{"mem", "read", "0", "16"}, 0, {"Zone 0, 16 bytes from address 0:", "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF"}, ""},
        {{"mem", "read", "--zone", "2", "0", "4"}, 0, {"Zone 2, 4 bytes", "03 00 00 00"}, ""},
        {{"mem", "write", "--pin", "123456", "0x10", "01 02 03"}, 0, {"PIN: 00, done", "Write of 3 bytes at 16 of zone 0: 00, done"}, ""},
        {{"mem", "write", "0x10", "01 02 03"}, 1, {"05, PIN required"}, "the card refused the write: PIN required"},
        {{"mem", "verify", "123456"}, 0, {"PIN: 00, done"}, ""},
        {{"mem", "verify", "111111"}, 1, {"PIN: 82, wrong PIN, 2 tries left"}, "did not accept the PIN"},
        {{"--card", "t1", "mem", "select"}, 1, {}, "refused the memory card: result 02, not a memory card"},
        {{"--card", "none", "mem", "select"}, 1, {}, "no card in the reader"},
    };
    // Each run is a new process with a new card, so no case sees the writes or PIN tries of
    // another: the write without a PIN is refused although the case before it gave one, and a
    // wrong PIN always leaves 2 tries.
    for (const Case& c : cases) {
        Result r = Vortanex(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.out << r.err;
        ExpectInOrder(r.out, c.out);
        EXPECT_HAS(r.err, c.err);
    }
}

// Lengths of 0 and 300 lie on either side of the allowed 1 to 256. The PIN 12345 has an odd number
// of digits and so does not make whole bytes. All of it is refused with status 2 before a session
// starts.
TEST(MemTest, BadArgumentsAreRefused) {
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"mem", "read", "0", "0"}, "the length must be 1 to 256"},
        {{"mem", "read", "0", "300"}, "the length must be 1 to 256"},
        {{"mem", "read", "zero", "4"}, "address 'zero' is not a number"},
        {{"mem", "write", "0", "0G"}, "the data is not hex"},
        {{"mem", "verify", "12345"}, "the PIN must be 1 to 4 bytes"},
        {{"mem"}, "A subcommand is required"},
    };
    for (const Case& c : cases) {
        Result r = Vortanex(c.args);
        EXPECT_EQ(r.status, 2) << c.args.back();
        EXPECT_EQ(r.out, "");
        EXPECT_HAS(r.err, c.err);
    }
}

// ------------------------------------------------------------------ options, help, trace, log
TEST(OptionsTest, MistakesOnTheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"--card", "nosuch"}, "unknown card profile 'nosuch' (vortanex --list-cards shows them)"},
        {{"--card", "t1-bad-edc:x", "atr"}, "unknown card profile 't1-bad-edc:x'"},
        {{"--frobnicate"}, "--frobnicate"},
        {{"--protocol", "t2"}, "--protocol"},
        {{"transmogrify"}, "transmogrify"},
        {{"-q", "-v", "info"}, "excludes"},
        {{"decode"}, "ATR is required"},
    };
    for (const Case& c : cases) {
        Result r = Vortanex(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_HAS(r.err, c.err);
        // A wrong card profile gets its own message, which can point to the list of cards; the
        // other mistakes must point to the help.
        if (std::string(c.err).find("profile") == std::string::npos) {
            EXPECT_HAS(r.err, "--help");
        }
    }
}

// Help is a successful run and goes to standard output. The top page must name the verbs and the
// global options, and each verb must have a page with its own usage line.
TEST(OptionsTest, HelpForTheCommandAndEachVerb) {
    Result top = Vortanex({"--help"});
    EXPECT_EQ(top.status, 0);
    for (const char* verb : {"decode", "info", "atr", "apdu", "script", "monitor", "mem", "scenario", "--card", "--emv",
                             "--protocol", "--trace", "--log", "--list-cards", "--virtual-time"})
        EXPECT_HAS(top.out, verb);
    for (const char* verb : {"decode", "info", "atr", "apdu", "script", "monitor", "mem", "scenario"}) {
        Result r = Vortanex({verb, "--help"});
        EXPECT_EQ(r.status, 0) << verb;
        EXPECT_HAS(r.out, std::string("vortanex ") + verb);
    }
    Result memRead = Vortanex({"mem", "read", "--help"});
    EXPECT_EQ(memRead.status, 0);
    EXPECT_HAS(memRead.out, "ADDR");
}

TEST(OptionsTest, ListCards) {
    Result r = Vortanex({"--list-cards"});
    EXPECT_EQ(r.status, 0);
    // The space after the short names matters: without it "t1" would already be found in "t1-crc"
    // and a missing entry would go unnoticed.
    for (const char* name : {"t0 ", "t1 ", "t1-crc", "emv ", "memory", "t1-bad-edc", "none"}) EXPECT_HAS(r.out, name);
}

// Follows one APDU through the layers: the request to the driver, the reader's packets and the T=1
// blocks put together from them. The IFS exchange comes before the first I-block, whose LEN is 13
// for 5 header bytes and 8 bytes of data.
TEST(TraceTest, PacketsRequestsAndT1BlocksWithTimes) {
    Result r = Vortanex({"--trace", "apdu", "00 A4 04 0C 08 A0 00 00 05 99 56 58 01"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The trace goes to standard error; the results stay alone on standard output.
    ExpectInOrder(r.err, {"0.000 ms req   request IOCTL_SMARTCARD_GET_STATE", "host> 02 09 00 00 00 00 00 00  CMD_GET_CARD_STATUS",
                          "CMD_COLD_RESET", "<rdr  01 06 3B F4 13 00 00 81", "done    IOCTL_SMARTCARD_POWER STATUS_SUCCESS",
                          "CMD_PPS_EXCHANGE", "request IOCTL_SMARTCARD_TRANSMIT", "CMD_T1_EXCHANGE",
                          "sends T=1 S-block IFS request", "card answers T=1 S-block IFS response",
                          "sends T=1 I-block N(S)=0 M=0 (NAD 00 PCB 00 LEN 13) INF 00 A4 04 0C", "LRC ok",
                          "card answers T=1 I-block N(S)=0 M=0 (NAD 00 PCB 00 LEN 2) INF 90 00", "CMD_POWER_OFF",
                          "reader unplugged"});
    EXPECT_HAS(r.out, "9000: success");
    // Neither packet lines nor request lines may leak into the results, or a program reading
    // standard output would have to filter them.
    EXPECT_LACKS(r.out, "host>");
    EXPECT_LACKS(r.out, " req ");
    // A CRC epilogue is judged as the host side computes it.
    Result crc = Vortanex({"--trace", "--card", "t1-crc", "apdu", "00 A4 04 0C 08 A0 00 00 05 99 56 58 01"});
    ASSERT_EQ(crc.status, 0) << crc.err;
    ExpectInOrder(crc.err, {"edc=2", "sends T=1 I-block N(S)=0", "CRC ok", "card answers T=1 I-block", "CRC ok"});
    // The order check above would pass over a block judged wrong somewhere in between, so the word
    // is ruled out for the whole trace.
    EXPECT_LACKS(crc.err, "WRONG");
    // --trace-file: the trace in the file, nothing of it on either stream.
    const std::string file = TempPath("trace.txt");
    Result tf = Vortanex({"--trace-file", file, "apdu", "00 A4 04 0C 08 A0 00 00 05 99 56 58 01"});
    ASSERT_EQ(tf.status, 0) << tf.err;
    EXPECT_HAS(Slurp(file), "CMD_T1_EXCHANGE");
    EXPECT_EQ(tf.err, "");
    EXPECT_LACKS(tf.out, "host>");
    // The folder does not exist, so the trace file cannot be created. That is found before the
    // session begins and counts as a usage error.
    Result bad = Vortanex({"--trace-file", testing::TempDir() + "/nosuch/dir/trace.txt", "info"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
}

// The R-block carries N(R)=0, the number of the damaged block, and so the card sends N(S)=0 again
// instead of going on. The command itself must succeed as if nothing had happened.
TEST(TraceTest, DamagedBlocksShowTheirEpilogueAndTheRecovery) {
    // The card's answer to the first I-block arrives with a wrong LRC; the
    // trace judges the epilogue and shows the R-block that asks again.
    Result r = Vortanex({"--trace", "--card", "t1-bad-edc:2", "apdu", "00 A4 04 0C 08 A0 00 00 05 99 56 58 01"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ExpectInOrder(r.err, {"sends T=1 I-block N(S)=0", "card answers T=1 I-block N(S)=0 M=0 (NAD 00 PCB 00 LEN 2) INF 90 00, LRC WRONG",
                          "sends T=1 R-block N(R)=0 EDC/parity error (NAD 00 PCB 81 LEN 0), LRC ok",
                          "card answers T=1 I-block N(S)=0 M=0 (NAD 00 PCB 00 LEN 2) INF 90 00, LRC ok"});
    EXPECT_HAS(r.out, "9000: success");
}

// The log is shown only on request: the second run, without the option, must not even print its
// heading.
TEST(LogTest, EventLogFromTheMessageTable) {
    Result r = Vortanex({"--log", "info"});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectInOrder(r.out, {"Event log:", "\\Device\\VORTANEXDevice0", "information 0x60070002 MSG_DEVICE_STARTED",
                          "\"QUORLANX: Device Lumtarra started!.\"", "final status STATUS_SUCCESS"});
    Result none = Vortanex({"info"});
    EXPECT_LACKS(none.out, "Event log");
}

// ------------------------------------------------------------------ scenario
TEST(ScenarioVerbTest, StillRunsScenarioFiles) {
    const std::string file = std::string(VX_SOURCE_ROOT) + "/tests/scenarios/card/cold_reset_t0.scn";
    Result r = Vortanex({"scenario", file}, false);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_HAS(r.out, "PASS");
    Result missing = Vortanex({"scenario", TempPath("nosuch.scn")}, false);
    EXPECT_NE(missing.status, 0);
}

// ------------------------------------------------------------------ reports that say what happened
TEST(MonitorTest, EachEventIsTheStateTheDriverReportsAfterIt) {
    // Both moves come before the first tracking request is answered; the card
    // is gone at the end, and the last event must say so.
    Result r = Vortanex({"--json", "monitor", "--move", "50:insert", "--move", "100:remove", "--for", "300"});
    // The output is one JSON object per line. Lines without an event field are other records and
    // are skipped, so after the loop the two strings describe the last event.
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string lastEvent, lastState;
    for (std::string l; std::getline(lines, l);) {
        const auto j = nlohmann::json::parse(l);
        if (j.contains("event")) {
            lastEvent = j["event"];
            lastState = j["state"];
        }
    }
    // Both values come from the same record and must agree; an event worked out from an older
    // state could still say that the card was inserted.
    EXPECT_EQ(lastState, "absent");
    EXPECT_NE(lastEvent.find("removed"), std::string::npos) << lastEvent;
}

// Among the bad values, 4294967296 is 2^32, the first number that does not fit 32 bits and would
// become 0 if it were cut down. A negative number, zero, a word and an empty value must be refused
// as well.
TEST(MonitorTest, BadDurationsAreCommandLineErrors) {
    for (const char* bad : {"-1", "18000000000000000", "4294967296", "soon", "0", ""}) {
        Result r = Vortanex({"monitor", "--for", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_EQ(r.out, "") << bad;
        EXPECT_HAS(r.err, "--for");
    }
}

// Without --for the monitor has no end of its own, so the test must send a signal. A stop by
// SIGTERM is a normal end: status 0, the driver unloaded with nothing left allocated, and no error
// text.
TEST(MonitorTest, WithoutForItWatchesUntilSigtermThenStopsCleanly) {
    const std::string out = TempPath("stdout"), err = TempPath("stderr");
    // The command runs in the background; once it watches, SIGTERM goes to its
    // pid, and the shell reports its exit status.
    const std::string script = "timeout --foreground 60 " + Quote(VORTANEX_BIN) + " --virtual-time monitor >" + Quote(out) + " 2>" + Quote(err) +
                               " & p=$!; i=0; while ! grep -q Watching " + Quote(out) +
                               " 2>/dev/null && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; kill -TERM $p; wait $p";
    // The script already contains quoted paths, and quoting it again as a whole hands it to the
    // inner shell unchanged. Its last command is wait, so its exit status is the monitor's.
    const int raw = std::system(("sh -c " + Quote(script)).c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0) << Slurp(out) << Slurp(err);
    const std::string text = Slurp(out);
    ExpectInOrder(text, {"until Ctrl-C", "card present", "stopped", "Nothing left allocated"});
    EXPECT_EQ(Slurp(err), "");
}

// A bare status code does not tell the user what went wrong, so each error must also give the
// cause found in that very request. Reading 10 bytes from address 250 runs to address 259, which
// the reader answers with its own result code. In the EMV case both refusals are told, cold before
// warm.
TEST(ExplanationTest, EachFailureSaysWhatTheDriverDidInThatRequest) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> err;
    } cases[] = {
        {{"--protocol", "t0", "apdu", "00 A4 04 00"},
         {"STATUS_INVALID_DEVICE_REQUEST", "the card offers none of the protocols asked for (asked for T=0; the card's ATR offers T=1)"}},
        {{"mem", "read", "250", "10"},
         {"reading 10 bytes from address 250 of zone 0 failed", "the reader answered with its result 03 (address out of range)"}},
        {{"--emv", "--card", "emv-tc2", "atr"},
         {"STATUS_IO_TIMEOUT", "the driver refused the answer to the cold reset, 3B E0 00 00 40 14 (EMV mode): TC2 = 14",
          "then the driver refused the answer to the warm reset"}},
        {{"--card", "memory", "atr"}, {"cold reset failed", "use 'vortanex mem select'"}},
        {{"--card", "atr-t14", "apdu", "00 A4 04 00"}, {"TD1 = 0E names a protocol other than T=0 and T=1"}},
    };
    for (const Case& c : cases) {
        Result r = Vortanex(c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        ExpectInOrder(r.err, c.err);
        // This text would explain a different request from the one that failed, so it may not turn
        // up in any of the cases.
        EXPECT_LACKS(r.err, "for a memory card: not selected");
    }
}

// In EMV mode the driver answers a refused cold reset with a warm one by itself. The user asked
// for one reset and sees two, so the output has to show the refused answer, the reason and the
// retry.
TEST(AtrTest, EmvShowsTheRefusedColdAnswerAndTheWarmOneTheDriverTook) {
    Result r = Vortanex({"--emv", "--card", "emv-warm", "atr"});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectInOrder(r.out, {"Cold reset: 3B E0 00 00 40 14", "refused by the driver (EMV mode): TC2 = 14, not 0A",
                          "Warm reset (the driver's retry)", "ATR: 3B 60 00 00"});
    // The refused answer must not be presented in the layout of an accepted one.
    EXPECT_LACKS(r.out, "Cold reset\nATR");
}

// An empty PIN is refused by its length and not taken as no PIN given, for verify as well as for
// the option of write. Zones beyond 2 are refused by the command itself, so the reader never sees
// them.
TEST(MemTest, EmptyPinAndZonesThatDoNotExistAreRefused) {
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"mem", "verify", ""}, "the PIN must be 1 to 4 bytes"},
        {{"mem", "write", "--pin", "", "0x10", "01"}, "the PIN must be 1 to 4 bytes"},
        {{"mem", "read", "--zone", "3", "0", "1"}, "--zone is 0 (main memory), 1 (protection) or 2 (security), not 3"},
        {{"mem", "write", "--zone", "255", "0", "01"}, "not 255"},
    };
    for (const Case& c : cases) {
        Result r = Vortanex(c.args);
        EXPECT_EQ(r.status, 2) << c.args.back();
        EXPECT_EQ(r.out, "");
        EXPECT_HAS(r.err, c.err);
    }
}

// Quiet mode drops headings and explanations but keeps the results. Both sides are checked for
// three verbs, since each prints its own chatter.
TEST(QuietTest, QuietLeavesOnlyTheResults) {
    Result mainJob = Vortanex({"-q"});
    ASSERT_EQ(mainJob.status, 0) << mainJob.err;
    ExpectInOrder(mainJob.out, {"ATR: 3B F4", "Protocol T=1 selected", "> 00 A4 04 0C", "9000: success", "Card removed",
                                "Nothing left allocated"});
    for (const char* chatter : {"vendor:", "Reader plugged in", "APDU session", "SELECT file 5001", "TS = 3B", "Event log"})
        EXPECT_LACKS(mainJob.out, chatter);
    Result info = Vortanex({"-q", "info"});
    ASSERT_EQ(info.status, 0);
    EXPECT_HAS(info.out, "type:        VORTANEX");
    EXPECT_LACKS(info.out, "Reader\n");
    EXPECT_LACKS(info.out, "reader says");
    Result monitor = Vortanex({"-q", "monitor", "--move", "100:remove", "--for", "200"});
    ASSERT_EQ(monitor.status, 0);
    EXPECT_HAS(monitor.out, "card removed");
    EXPECT_LACKS(monitor.out, "Watching");
    EXPECT_LACKS(monitor.out, "ATR:");
}

// IFSC is known from the ATR, but IFSD is settled only by the S(IFS) exchange that goes with the
// first command. It can therefore be shown only after the first SELECT, and before the second.
TEST(MainJobTest, ShowsTheIfsdInForceAfterTheFirstBlock) {
    Result r = Vortanex({});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectInOrder(r.out, {"IFSC = 254", "SELECT the application by name", "IFSD = 252 (agreed with the card by S(IFS)",
                          "SELECT file 5001"});
}

TEST(ScenarioVerbTest, GlobalOptionsAndBadFiles) {
    const std::string good = std::string(VX_SOURCE_ROOT) + "/tests/scenarios/card/cold_reset_t0.scn";
    Result traced = Vortanex({"--trace", "scenario", good});
    ASSERT_EQ(traced.status, 0) << traced.err;
    // Compared as a whole: with the trace switched on, standard output must still hold nothing but
    // the verdict.
    EXPECT_EQ(traced.out, "PASS " + good + "\n");
    EXPECT_NE(traced.err, "");  // the trace, on standard error
    // An option's value before the verb is not taken for the verb.
    const std::string traceFile = TempPath("scenario_trace.txt");
    Result toFile = Vortanex({"--trace-file", traceFile, "scenario", good});
    ASSERT_EQ(toFile.status, 0) << toFile.err;
    EXPECT_EQ(toFile.err, "");
    EXPECT_NE(Slurp(traceFile), "");
    // A scenario file without steps must not count as passed. One case puts it after a good file
    // and still expects empty standard output, so all files have to be read before the first one
    // runs.
    const std::string empty = WriteFile("empty.scn", "# nothing\n\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"scenario", TempPath("nosuch.scn")}, "cannot read"},
        {{"scenario", good, empty}, empty + " holds no step"},
        {{"--card", "t0", "scenario", good}, "--card does not apply to scenario runs"},
        {{"scenario"}, "at least one FILE"},
    };
    // An option that has no meaning for scenarios, such as --card, is refused and not silently
    // ignored.
    for (const Case& c : cases) {
        Result r = Vortanex(c.args);
        EXPECT_EQ(r.status, 2) << c.args.back();
        EXPECT_EQ(r.out, "");
        EXPECT_HAS(r.err, c.err);
    }
}

// Also checks that "help VERB" gives the same usage line as "VERB --help", and that an unknown
// verb there is an error with status 2.
TEST(OptionsTest, VersionHelpVerbAndAlignedCardList) {
    Result v = Vortanex({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_HAS(v.out, "vortanex 1.0");
    for (const char* verb : {"apdu", "script", "monitor", "mem", "scenario"}) {
        Result h = Vortanex({"help", verb});
        EXPECT_EQ(h.status, 0) << verb;
        EXPECT_HAS(h.out, std::string("vortanex ") + verb);
    }
    Result bad = Vortanex({"help", "nosuch"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    Result list = Vortanex({"--list-cards"});
    std::istringstream lines(list.out);
    std::string l;
    std::getline(lines, l);  // the heading
    size_t column = 0;
    while (std::getline(lines, l)) {
        const size_t name = l.find_first_not_of(' ');
        // The end of the name is the first space after it, and the description starts at the next
        // character that is not a space. In "  t0   text" the name is at 2, the space at 4 and the
        // text at 7.
        const size_t text = l.find_first_not_of(' ', l.find(' ', name));
        // The first entry sets the column for the others. Zero can mean not set yet, because a
        // name always comes before the description.
        if (!column) column = text;
        EXPECT_EQ(text, column) << l;
    }
    EXPECT_HAS(list.out, "atr:HEX");
    EXPECT_HAS(list.out, "memory:FILE");
}

// ------------------------------------------------------------------ the conventions of pcsc-tools, OpenSC and pyscard
TEST(JsonTest, EveryVerbPrintsRecordsWithTheSameFields) {
    const std::string script = WriteFile("json.apdu", "00 A4 04 0C 08 A0 00 00 05 99 56 58 01 -> 9000\nreset\n");
    const std::vector<std::vector<std::string>> runs = {
        {"apdu", "00 A4 04 0C 08 A0 00 00 05 99 56 58 01"},
        {"script", script},
        {"atr"},
        {"info"},
        {"monitor", "--move", "100:remove", "--for", "200"},
        {"mem", "read", "0", "4"},
    };
    for (const auto& args : runs) {
        std::vector<std::string> a = {"--json"};
        a.insert(a.end(), args.begin(), args.end());
        Result r = Vortanex(a);
        ASSERT_EQ(r.status, 0) << args[0] << r.err;
        std::istringstream lines(r.out);
        int requests = 0;
        for (std::string l; std::getline(lines, l);) {
            nlohmann::json j;
            ASSERT_NO_THROW(j = nlohmann::json::parse(l)) << l;
            // The closing record sums up the run and reports no request, so the common fields are
            // not demanded of it.
            if (j["verb"] == "end") continue;
            for (const char* k : {"verb", "time_ms", "request", "status", "status_value", "data"})
                EXPECT_TRUE(j.contains(k)) << k << " in " << l;
            ++requests;
        }
        // Without this a verb that printed no request at all would pass, as the loop would have
        // nothing to check.
        EXPECT_GT(requests, 0) << args[0];
    }
    // Reads with no file selected, which the card refuses with 6986. The request to the driver
    // still succeeded, so status is STATUS_SUCCESS and only sw shows the refusal; data holds the
    // whole answer, status word included.
    Result apdu = Vortanex({"--json", "apdu", "00 B0 00 00 01"});
    std::istringstream lines(apdu.out);
    std::string last, l;
    while (std::getline(lines, l)) last = l;
    const auto j = nlohmann::json::parse(last);
    EXPECT_EQ(j["request"], "IOCTL_SMARTCARD_TRANSMIT");
    EXPECT_EQ(j["status"], "STATUS_SUCCESS");
    EXPECT_EQ(j["status_value"], 0);
    EXPECT_EQ(j["sw"], "6986");
    EXPECT_EQ(j["data"], "6986");
    EXPECT_EQ(j["command"], "00B0000001");
}

// A card made from a given ATR must answer APDUs as well. This ATR has no TD1 and therefore means
// T=0.
TEST(OwnCardTest, AnAtrOfOnesOwn) {
    Result t0 = Vortanex({"--card", "atr:3B 02 14 50", "apdu", "00 A4 04 0C 08 A0 00 00 05 99 56 58 01"});
    ASSERT_EQ(t0.status, 0) << t0.err;
    ExpectInOrder(t0.out, {"ATR: 3B 02 14 50", "Protocol: T=0", "9000: success"});
    // EMV mode refuses this one after the cold reset and takes it after the warm one.
    Result emv = Vortanex({"--emv", "--card", "atr:3B021450", "atr"});
    ASSERT_EQ(emv.status, 0) << emv.err;
    ExpectInOrder(emv.out, {"Cold reset: 3B 02 14 50", "TB1 absent", "Warm reset (the driver's retry)"});
    // Two kinds of bad ATR: text that is not hex is a usage error with status 2, while 4B 00 is
    // proper hex with a wrong TS. The second is handed to the reader, fails there as a real card
    // would, and gives status 1.
    Result bad = Vortanex({"--card", "atr:3B 0", "atr"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_HAS(bad.err, "atr:HEX");
    Result broken = Vortanex({"--card", "atr:4B 00", "atr"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_HAS(broken.err, "the reader reported the cold reset as failed");
}

TEST(OwnCardTest, AMemoryCardKeptInAFile) {
    const std::string image = TempPath("card.bin");
    // Starts without an image, so the first run has to create one.
    std::remove(image.c_str());
    Result write = Vortanex({"--card", "memory:" + image, "mem", "write", "--pin", "123456", "0x20", "C0 FF EE"});
    ASSERT_EQ(write.status, 0) << write.err;
    EXPECT_EQ(Slurp(image).size(), 516u);
    // A new process reads back what the first one wrote, so the data can only have come through
    // the file.
    Result read = Vortanex({"--card", "memory:" + image, "mem", "read", "0x20", "3"});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_HAS(read.out, "C0 FF EE");
    // A wrong PIN costs a try on the next run too.
    Result wrong = Vortanex({"--card", "memory:" + image, "mem", "verify", "111111"});
    EXPECT_EQ(wrong.status, 1);
    // A fresh card has 2 tries left after one wrong PIN. Here the second run must report one
    // fewer, which shows that the error counter is stored in the image along with the data.
    Result again = Vortanex({"--card", "memory:" + image, "mem", "verify", "111111"});
    EXPECT_HAS(again.out, "1 tries left");
    // A file of the wrong size is refused and not filled up or overwritten, because it may be
    // something else entirely.
    const std::string junk = WriteFile("junk.bin", "abc");
    Result bad = Vortanex({"--card", "memory:" + junk, "mem", "select"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_HAS(bad.err, "is not a memory card image: a memory card image is 516 bytes, not 3");
}

TEST(PcapTest, ACaptureFileOfTheSessionOrAClearErrorBeforeAnythingRuns) {
    const std::string path = TempPath("session.pcapng");
    const Result r = Vortanex({"--pcap", path, "--card", "t0", "apdu", "00 84 00 00 08"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string capture = Slurp(path);
    ASSERT_GE(capture.size(), 4u);
    // A pcapng file starts with the block type 0A 0D 0D 0A, which reads the same in either byte
    // order, so the check does not depend on the machine.
    EXPECT_EQ(capture.substr(0, 4), std::string("\x0A\x0D\x0D\x0A", 4)) << "a pcapng section header";
    // A header alone would pass the check above. Asking for more than 64 * 40 = 2560 bytes makes
    // sure that the session's traffic was recorded too.
    EXPECT_GT(capture.size(), 64u * 40) << "the session's transfers";
    std::remove(path.c_str());

    // The capture file is opened before the session starts, so a path that cannot be written costs
    // no run: status 2 and nothing on standard output.
    const Result bad = Vortanex({"--pcap", "/nonexistent-folder/x.pcapng", "apdu", "00 84 00 00 08"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_HAS(bad.err, "cannot write the capture file '/nonexistent-folder/x.pcapng'");
}

}  // namespace

namespace {

// On the virtual clock the seed fixes the run: the same seed, the same trace.
TEST(SeedTest, TheSameSeedReplaysTheSameRun) {
    Result a = Vortanex({"--seed", "7", "--trace"});
    Result b = Vortanex({"--seed", "7", "--trace"});
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, b.out);
    // Zero is outside the allowed range and must be refused as a mistake on the command line, not
    // replaced by some other seed.
    Result zero = Vortanex({"--seed", "0"});
    EXPECT_EQ(zero.status, 2);
    EXPECT_HAS(zero.err, "the seed is a whole number from 1");
}

}  // namespace
