// The runner against a minimal test driver: for each kind of step, a file
// that passes and one that fails where and how it should.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <vector>

#include "tests/scenario/test_driver.h"
#include "tools/scenario/scenario_runner.h"

namespace vx::scenario {
namespace {

// Parses and runs a text against the test driver in this process, without a file or the command
// line. The defaults of 0 leave allocations alone and name no particular seed. A text that does
// not parse is reported but still run as far as it was read, so look at the parse error first when
// both show up.
Outcome RunText(const std::string& text, uint64_t failAlloc = 0, uint64_t seed = 0) {
    Scenario sc;
    ParseError e;
    EXPECT_TRUE(ParseScenario(text, "t.scn", &sc, &e)) << e.line << ": " << e.message;
    RunnerOptions opt;
    opt.entry = TestDriverEntry;
    opt.failAlloc = failAlloc;
    opt.seed = seed;
    return RunScenario(sc, opt);
}

// One scenario and where it must end. The lines are counted from 1 within the text, so a step
// added to a row's text can move its failLine.
struct Case {
    const char* name;
    const char* text;
    int failLine;         // 0: the file passes
    // A part of the message is enough; passing rows leave it empty and it is not looked at.
    const char* message;  // part of the failure
};

class RunnerSteps : public ::testing::TestWithParam<Case> {};

// Holds a failing row to the exact line as well as the message. A run that fails too early, say in
// plug instead of in the step under test, does not count as the expected failure.
TEST_P(RunnerSteps, PassOrFailWhereTheyShould) {
    const Case& c = GetParam();
    Outcome o = RunText(c.text);
    // A failure here prints the line and message of the run, as nothing else would show where a
    // passing file went wrong.
    if (c.failLine == 0) {
        EXPECT_TRUE(o.passed) << c.name << ": line " << o.line << ": " << o.message;
    } else {
        EXPECT_FALSE(o.passed) << c.name;
        EXPECT_EQ(o.line, c.failLine) << c.name << ": " << o.message;
        EXPECT_NE(o.message.find(c.message), std::string::npos) << c.name << ": " << o.message;
    }
}

// The request ID is t, so text put after it has to wait for t and must not use that ID again.
// Being a pointer and not a literal, it cannot be joined to neighbouring string literals; its
// users build a std::string, and the table below spells the line out.
constexpr const char* kTransmit = "call t IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8\n";

INSTANTIATE_TEST_SUITE_P(
    Files, RunnerSteps,
    ::testing::Values(
        Case{"plug", "plug\nunplug\n", 0, ""},
        Case{"plug twice", "plug\nplug\n", 2, "plugged already"},
        Case{"plug status", "registry FailStart dword 0xC000009A\nplug status=STATUS_INSUFFICIENT_RESOURCES\nunplug\n",
             0, ""},
        Case{"plug fails", "registry FailStart dword 0xC000009A\nplug\n", 2,
             "start ended with STATUS_INSUFFICIENT_RESOURCES, expected STATUS_SUCCESS"},
        Case{"config-descriptor",
             "config-descriptor 09022000010100803209040000020000000007058302080000070504020800 00\n"
             "plug\ncall t IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8\nexpect 0209\nreply 028101\n"
             "wait t status=STATUS_SUCCESS\nunplug\n",
             0, ""},
        Case{"config-descriptor without interface 0",
             "config-descriptor 09022000010100803209040100020000000007058102080000070502020800 00\nplug\n", 2,
             "start ended with STATUS_DEVICE_PROTOCOL_ERROR"},
        Case{"exchange",
             "plug\ncall t IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8\nexpect 02 09\nreply 02 81 01\n"
             "wait t status=STATUS_SUCCESS info=8 out=0281..00 elapsed=0\nstate SCARD_PRESENT\nunplug\n",
             0, ""},
        Case{"expect differs", "plug\ncall t IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8\nexpect 02 0A\n", 3,
             "the driver wrote 02 09 00 00 00 00 00 00, expected 02 0A"},
        Case{"expect with nothing written", "plug\nexpect 02 09\n", 2, "the driver wrote nothing"},
        Case{"wait status", "plug\ncall t IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8\nexpect 0209\n"
                            "reply 028101\nwait t status=STATUS_CANCELLED\n",
             5, "ended with STATUS_SUCCESS, expected STATUS_CANCELLED"},
        Case{"wait one of the statuses a race allows",
             "plug\ncall t IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8\nexpect 0209\n"
             "reply 028101\nwait t status=STATUS_CANCELLED|STATUS_SUCCESS\nunplug\n",
             0, ""},
        Case{"wait none of the statuses a race allows",
             "plug\ncall t IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8\nexpect 0209\n"
             "reply 028101\nwait t status=STATUS_CANCELLED|STATUS_TIMEOUT\n",
             5, "ended with STATUS_SUCCESS, expected STATUS_CANCELLED or STATUS_TIMEOUT"},
        Case{"two readers in one driver load",
             "plug\ncall t1 IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8\nexpect 0209\nreply 028101\n"
             "wait t1 status=STATUS_SUCCESS\n"
             "reader b\nplug\ncall t2 IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8\nexpect 0209\n"
             "reply 028100\nwait t2 status=STATUS_SUCCESS out=028100\nstate SCARD_ABSENT\n"
             "reader main\nstate SCARD_PRESENT\nunplug\nreader b\nstate SCARD_ABSENT\nunplug\n",
             0, ""},
        Case{"a step acts on the reader selected",
             "plug\nreader b\nplug\nreader main\ncall t IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8\n"
             "reader b\nexpect 0209\n",
             7, "the driver wrote nothing"},
        Case{"each reader is plugged once", "plug\nreader b\nplug\nplug\n", 4, "plugged already"},
        Case{"a packet left with another reader",
             "plug\nreader b\nplug\nreply-fail STATUS_UNSUCCESSFUL\nreply 028101\nreader main\nunplug\n", 7,
             "1 reply packet(s) were not read"},
        Case{"a reader left plugged is not checked for leaks, the others are unplugged",
             "plug\nreader b\nplug\nreader main\nunplug\n", 0, ""},
        Case{"wait out", "plug\ncall t IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8\nexpect 0209\n"
                         "reply 028101\nwait t out=0282\n",
             5, "output 02 81, expected 02 82"},
        Case{"wait info", "plug\ncall g IOCTL_SMARTCARD_GET_STATE out=4\nwait g info=8\n", 3,
             "information 4, expected 8"},
        Case{"time limit", "plug\ncall t IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8\nexpect 0209\n"
                           "wait t status=STATUS_IO_TIMEOUT elapsed=1000\nunplug\n",
             0, ""},
        Case{"time limit too short", "plug\ncall t IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8\nexpect 0209\n"
                                     "wait t elapsed>=1001\n",
             4, "took 1000 ms, expected at least 1001 ms"},
        Case{"wait never completes", "plug\ncall p IOCTL_SMARTCARD_IS_PRESENT out=8\nwait p\n", 3,
             "did not complete"},
        Case{"pending", "plug\ncall p IOCTL_SMARTCARD_IS_PRESENT out=8\npending p\nreply 028101\n"
                        "wait p status=STATUS_SUCCESS out=028101\nunplug\n",
             0, ""},
        Case{"pending but done", "plug\ncall p IOCTL_SMARTCARD_IS_PRESENT out=8\nreply 028101\npending p\n", 4,
             "completed with STATUS_SUCCESS"},
        Case{"cancel", "plug\ncall p IOCTL_SMARTCARD_IS_PRESENT out=8\ncancel p\nwait p status=STATUS_CANCELLED\n"
                       "unplug\n",
             0, ""},
        Case{"cancel after completion", "plug\ncall g IOCTL_SMARTCARD_GET_STATE out=4\nwait g\ncancel g\n", 4,
             "had completed already"},
        Case{"unplug ends a waiting request",
             "plug\ncall p IOCTL_SMARTCARD_IS_PRESENT out=8\nunplug\nwait p status=STATUS_DEVICE_NOT_CONNECTED\n", 0,
             ""},
        Case{"unplug finds an unexpected packet",
             "plug\ncall t IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8\nwait t status=STATUS_IO_TIMEOUT\n"
             "unplug\n",
             4, "wrote 02 09 00 00 00 00 00 00, which was not expected"},
        Case{"reply-short", "plug\nreply 028101\nstate SCARD_PRESENT\nreply-short 5\nstate SCARD_UNKNOWN\nunplug\n", 0,
             ""},
        Case{"reply-short state", "plug\nreply 028101\nreply-short 5\nstate SCARD_PRESENT\n", 4,
             "card state is 0, expected 2"},
        Case{"reply-fail stops the read", "plug\nreply-fail STATUS_UNSUCCESSFUL\nreply 028101\nstate SCARD_PRESENT\n",
             4, "card state is 0, expected 2"},
        Case{"reply left unread", "plug\nreply-fail STATUS_UNSUCCESSFUL\nreply 028101\n", 3,
             "1 reply packet(s) were not read"},
        Case{"vendor", "plug\ncall v IOCTL_RDR_REQUEST_50 in=13020000300102\n"
                       "expect-vendor 0x13 2 0x3000 data=0102\nwait v status=STATUS_SUCCESS\nunplug\n",
             0, ""},
        Case{"vendor result", "plug\ncall v IOCTL_RDR_REQUEST_50 in=1000000000\n"
                              "expect-vendor 0x10 0 0 result=STATUS_UNSUCCESSFUL\nwait v status=STATUS_UNSUCCESSFUL\n"
                              "unplug\n",
             0, ""},
        Case{"vendor timeout", "plug\ncall v IOCTL_RDR_REQUEST_50 in=0F00000000\nexpect-vendor 15 0 0 result=timeout\n"
                               "wait v status=STATUS_IO_TIMEOUT elapsed=5000\nunplug\n",
             0, ""},
        Case{"vendor differs", "plug\ncall v IOCTL_RDR_REQUEST_50 in=13020000300102\nexpect-vendor 0x13 2 0x3001\n",
             3, "index 3000, expected vendor request 13 value 0002 index 3001"},
        Case{"vendor data differs", "plug\ncall v IOCTL_RDR_REQUEST_50 in=13020000300102\nexpect-vendor 0x13 2 0x3000\n",
             3, "data stage: 2 bytes 01 02, expected no data"},
        Case{"vendor never comes", "plug\nexpect-vendor 0x13 0 0\n", 2, "no control request came"},
        Case{"advance", "plug\ncall t IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8\nexpect 0209\nadvance 999\n"
                        "pending t\nadvance 1\nidle\npending t\n",
             8, "completed with STATUS_IO_TIMEOUT"},
        Case{"event", "plug\nevent MSG_DEVICE_STARTED status=STATUS_SUCCESS\nno-event MSG_OUT_OF_MEMORY\nunplug\n", 0,
             ""},
        Case{"event missing", "plug\nevent MSG_OUT_OF_MEMORY\n", 2, "no event 0xE0070006 in the log"},
        Case{"event status", "plug\nevent MSG_DEVICE_STARTED status=STATUS_UNSUCCESSFUL\n", 2,
             "logged with STATUS_SUCCESS"},
        Case{"no-event", "plug\nno-event MSG_DEVICE_STARTED\n", 2, "was logged"},
        Case{"sleep and wake", "plug\nsleep\nreply 028101\nstate SCARD_UNKNOWN\nwake\nstate SCARD_PRESENT\nunplug\n", 0,
             ""},
        Case{"sleep stops the read", "plug\nsleep\nreply 028101\nstate SCARD_PRESENT\n", 4, "card state is 0"},
        Case{"pnp", "plug\npnp IRP_MN_QUERY_STOP_DEVICE status=STATUS_NOT_SUPPORTED\n"
                    "pnp IRP_MN_QUERY_REMOVE_DEVICE status=STATUS_SUCCESS\nunplug\n",
             0, ""},
        Case{"pnp status", "plug\npnp IRP_MN_QUERY_STOP_DEVICE status=STATUS_SUCCESS\n", 2,
             "ended with STATUS_NOT_SUPPORTED, expected STATUS_SUCCESS"},
        Case{"cleanup", "plug\ncleanup\ncall g IOCTL_SMARTCARD_GET_STATE out=4\nwait g status=STATUS_SUCCESS\nunplug\n",
             0, ""},
        Case{"leak after unplug", "registry Leak dword 1\nplug\nunplug\n", 3, "left behind"},
        Case{"no reader", "reply 028101\n", 1, "with no reader plugged"},
        Case{"two handles",
             "plug\nopen a\nopen b\ncall t IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8 handle=a\n"
             "expect 0209\nreply 028101\nwait t status=STATUS_SUCCESS\nclose a\n"
             "call g IOCTL_SMARTCARD_GET_STATE out=4 handle=b\nwait g info=4\nunplug\n",
             0, ""},
        Case{"closed handle", "plug\nopen a\nclose a\ncall g IOCTL_SMARTCARD_GET_STATE out=4 handle=a\n", 4,
             "handle a is not open"},
        Case{"open twice", "plug\nopen a\nopen a\n", 3, "handle a is open already"},
        Case{"close without a default handle", "plug\nclose\n", 2, "no default handle is open"},
        Case{"unplug in steps",
             "plug\nopen a\ncall p IOCTL_SMARTCARD_IS_PRESENT out=8 handle=a\ndisconnect\nsurprise-removal\n"
             "pending p\nremove status=STATUS_SUCCESS\nwait p status=STATUS_DEVICE_NOT_CONNECTED\nclose a\n"
             "delete-pdo\n",
             0, ""},
        Case{"disconnect fails transfers",
             "plug\ndisconnect\ncall t IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8\n"
             "wait t status=STATUS_DEVICE_NOT_CONNECTED\nunplug\n",
             0, ""},
        Case{"removal status", "plug\nsurprise-removal\nremove status=STATUS_UNSUCCESSFUL\n", 3,
             "removal ended with STATUS_SUCCESS, expected STATUS_UNSUCCESSFUL"},
        Case{"steps after delete-pdo", "plug\ndisconnect\nsurprise-removal\nremove\ndelete-pdo\nremove\n", 6,
             "remove with no reader plugged"},
        Case{"automatic reply",
             "on 0209 reply 028101\nplug\ncall t IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8\n"
             "wait t status=STATUS_SUCCESS out=028101\ncall u IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8\n"
             "wait u out=028101\nunplug\n",
             0, ""},
        Case{"automatic reply with a pattern and two packets",
             "plug\non 02 .. 07 reply 028101 reply 028100\n"
             "call t IOCTL_SMARTCARD_TRANSMIT in=0209070000000000 out=8\nwait t out=0281\nstate SCARD_ABSENT\n"
             "call u IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8\nexpect 0209\nreply 028101\n"
             "wait u out=028101\nunplug\n",
             0, ""},
        Case{"automatic reply once",
             "on 0209 reply 028101 once\nplug\ncall t IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8\n"
             "wait t out=028101\ncall u IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8\n"
             "wait u status=STATUS_IO_TIMEOUT\n",
             6, "wrote 02 09 00 00 00 00 00 00, which was not expected"},
        Case{"automatic reply without an answer",
             "plug\non 02 .. 05\ncall t IOCTL_SMARTCARD_TRANSMIT in=0209050000000000 out=8\n"
             "wait t status=STATUS_IO_TIMEOUT elapsed=1000\nunplug\n",
             0, ""},
        Case{"on-clear", "on 0209 reply 028101\non-clear\nplug\ncall t IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8\n"
                         "expect 0209\nreply 028100\nwait t out=028100\nunplug\n",
             0, ""},
        Case{"nowait", "plug\ncall t IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 out=8 nowait\nexpect 0209\n"
                       "reply 028101\nwait t status=STATUS_SUCCESS\nunplug\n",
             0, ""}),
    [](const ::testing::TestParamInfo<Case>& info) {
        // gtest takes only letters, digits and underscores in the name of a test, while the rows
        // are named in plain words: "wait out" becomes wait_out. Two rows that differ only in
        // blanks or punctuation would get the same name, which gtest refuses.
        std::string n;
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can have.
        for (const char* p = info.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return n;
    });

// Every allocation of a whole exchange made to fail in turn: the run must end
// clean each time, and a file that leaks is still caught in this mode.
TEST(RunnerFailAlloc, EveryAllocationFailureEndsClean) {
    // The request p is left waiting when the unplug comes, so the sweep also covers failures while
    // an unfinished request is being ended.
    const std::string text = std::string("plug\n") + kTransmit +
                             "expect 0209\nreply 028101\nwait t status=STATUS_SUCCESS\n"
                             "call p IOCTL_SMARTCARD_IS_PRESENT out=8\nunplug\n";
    // A number beyond the last allocation does no harm, since that run is simply unfaulted.
    for (uint64_t n = 1; n <= 30; ++n) {
        Outcome o = RunText(text, n);
        // The text still asks for STATUS_SUCCESS, which a failed allocation can make impossible.
        // In this mode passing therefore means a clean end, not that each scripted status came.
        EXPECT_TRUE(o.passed) << "--fail-alloc " << n << ": line " << o.line << ": " << o.message;
    }
    // 1000 is meant to lie far past the allocations of this short file, so that the mode is on
    // while nothing is failed. The leak must then be reported just as in an ordinary run.
    Outcome leak = RunText("registry Leak dword 1\nplug\nunplug\n", 1000);
    EXPECT_FALSE(leak.passed);
    EXPECT_NE(leak.message.find("left behind"), std::string::npos) << leak.message;
}

// A file in a temporary directory, removed with the object.
struct TempFile {
    // Filled in after mkstemp has chosen the name; the tests need it for the arguments and for the
    // expected output.
    std::string path;
    // The file is complete and closed when the constructor returns, so the runner can open it by
    // its path at once. Keep the object alive until the last run that names it.
    explicit TempFile(const std::string& text) {
        // An array and not a pointer to a literal, because mkstemp writes the chosen characters
        // over the X's.
        char name[] = "/tmp/vx_runner_XXXXXX";
        int fd = mkstemp(name);
        path = name;
        // The stream takes over the descriptor, so the fclose below closes both and writes out
        // what is buffered.
        FILE* f = fdopen(fd, "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    // Goes by the path alone, so the object should not be copied: the first copy to end would
    // remove the file under the other.
    ~TempFile() { std::remove(path.c_str()); }
};

// Calls the command-line entry of the runner as a shell would and returns its exit code. What it
// writes to the error stream is dropped, so the tests see just the result lines in out.
int Main(std::vector<std::string> args, std::ostringstream& out) {
    std::ostringstream err;
    std::vector<char*> argv;
    // The verb takes the place of argv[0]. It has to go in before the pointers are taken, since
    // inserting moves the strings.
    args.insert(args.begin(), "scenario");
    // The pointers lead into args, which is this function's own copy and outlives the call.
    for (auto& a : args) argv.push_back(a.data());
    return RunScenarioMain(static_cast<int>(argv.size()), argv.data(), TestDriverEntry, out, err);
}

// Two requests let loose at once: which of them the driver sees first, and
// when each completes, is the run's schedule.
constexpr const char* kTwoRequests =
    "plug\ncall a IOCTL_SMARTCARD_GET_STATE out=4 nowait\ncall b IOCTL_SMARTCARD_TRANSMIT in=0209000000000000 "
    "out=8 nowait\ncall c IOCTL_SMARTCARD_GET_STATE out=4 nowait\nexpect 0209\nreply 028101\nwait a\nwait b\n"
    "wait c\nunplug\n";

// Runs each seed three times: twice with a trace, which must be equal to the last character, and
// once without, which must still pass.
TEST(RunnerMain, TheSameSeedReplaysTheSameRunAndATraceChangesNothing) {
    TempFile f(kTwoRequests);
    // A set, so equal traces of different seeds fall together and its size is the number of
    // distinct schedules seen.
    std::set<std::string> traces;
    for (const char* seed : {"1", "2", "3", "4", "5", "6", "7", "8"}) {
        std::ostringstream first, again, quiet;
        // Stops the test on a failed run, since comparing the traces of two failures would say
        // little.
        ASSERT_EQ(Main({"--trace", "--seed", seed, f.path}, first), 0) << first.str();
        ASSERT_EQ(Main({"--trace", "--seed", seed, f.path}, again), 0);
        EXPECT_EQ(first.str(), again.str()) << "seed " << seed;
        traces.insert(first.str());
        // Without the trace the run is the same: it passes, and so does a
        // range of seeds.
        ASSERT_EQ(Main({"--seed", seed, f.path}, quiet), 0);
        // Compared whole: without --trace a passing file prints its one line and nothing else.
        EXPECT_EQ(quiet.str(), "PASS " + f.path + "\n");
    }
    // Guards against a seed that is accepted and then ignored. In that case the comparisons above
    // would all hold, with a single trace for the eight seeds.
    EXPECT_GT(traces.size(), 1u);
    std::ostringstream range;
    EXPECT_EQ(Main({"--seed", "1..40", f.path}, range), 0);
    // A range gives one line for the file, not one for each seed.
    EXPECT_EQ(range.str(), "PASS " + f.path + " (seeds 1..40)\n");
}

// The file fails under any seed, as nothing is sent after the plug. What is tested is which seed
// gets printed.
TEST(RunnerMain, AFailurePrintsItsSeed) {
    TempFile f("plug\nexpect 02 09\n");
    std::ostringstream out;
    EXPECT_EQ(Main({"--seed", "17", f.path}, out), 1);
    // The expected bytes appear filled up to eight, as the parser stored them: "02 09" and six
    // zeros. The line is 2, that of the expect.
    EXPECT_EQ(out.str(), "FAIL " + f.path + ":2: the driver wrote nothing (it went idle); expected 02 09 00 00 00 00 00 00 (seed 17)\n");
    std::ostringstream range;
    EXPECT_EQ(Main({"--seed", "3..9", f.path}, range), 1);
    // With all seeds of the range failing, the first one, 3, has to be named.
    EXPECT_NE(range.str().find("(seed 3)"), std::string::npos) << range.str();
    std::ostringstream defaults;
    EXPECT_EQ(Main({f.path}, defaults), 1);
    // Without --seed the run uses seed 1 and says so, which lets a failure of a plain run be
    // repeated too.
    EXPECT_NE(defaults.str().find("(seed 1)"), std::string::npos) << defaults.str();
}

// Exit code 2 is for arguments that cannot be used, apart from 1 for a file that failed. The file
// itself would pass, so a bad seed that slipped through would show up as 0.
TEST(RunnerMain, SeedArguments) {
    TempFile f("plug\nunplug\n");
    // Zero is refused both alone and as the end of a range, and a range needs both ends in rising
    // order. The last entry has more digits than a 64-bit number can hold, so it must be refused
    // and not cut down to some other seed.
    for (const char* bad : {"0", "x", "-3", "5..2", "1..", "..4", "1..0", "99999999999999999999999"}) {
        std::ostringstream out;
        EXPECT_EQ(Main({"--seed", bad, f.path}, out), 2) << bad;
    }
    std::ostringstream out;
    // The option stands last with no value after it, so the parser must not read past the end of
    // the arguments.
    EXPECT_EQ(Main({f.path, "--seed"}, out), 2);
}

// --count-alloc prints the allocations a file's run makes: a sweep of
// --fail-alloc from 1 to that number reaches every one of them.
TEST(RunnerMain, CountAllocPrintsWhereASweepStops) {
    const std::string text = std::string("plug\n") + kTransmit + "expect 0209\nreply 028101\nwait t\nunplug\n";
    TempFile f(text);
    std::ostringstream out;
    ASSERT_EQ(Main({"--count-alloc", f.path}, out), 0);
    std::string s = out.str();
    const std::string tag = "ALLOCATIONS ";
    // Splits the output in two: what stands before the tag is the file's usual line, and the rest
    // is the count.
    size_t at = s.find(tag);
    ASSERT_NE(at, std::string::npos) << s;
    EXPECT_EQ(s.substr(0, at), "PASS " + f.path + "\n");
    uint64_t n = std::stoull(s.substr(at + tag.size()));
    // Builds the tail again from the number just read. That proves the number is followed by the
    // path and the end of the line, which stoull alone would let pass.
    EXPECT_EQ(s.substr(at), tag + std::to_string(n) + " " + f.path + "\n");
    // Rules out a counter that stays near zero, with which the checks below would prove little.
    ASSERT_GT(n, 5u);
    // The last allocation can be failed; one beyond it changes nothing.
    Scenario sc;
    ParseError e;
    ASSERT_TRUE(ParseScenario(text, "t.scn", &sc, &e));
    RunnerOptions opt;
    opt.entry = TestDriverEntry;
    // Both runs below use the same text as the file, so n holds for them as well. Failing
    // allocation n + 1 must change nothing, as the run makes n.
    opt.failAlloc = n + 1;
    Outcome beyond = RunScenario(sc, opt);
    EXPECT_TRUE(beyond.passed);
    EXPECT_EQ(beyond.allocations, n);
    // Now the last one fails. The count stays n, so a failed allocation is counted like any other
    // and nothing more is allocated after it. If n were 12, failing number 13 and failing number
    // 12 would both report 12. Whether the run passed is not checked here.
    opt.failAlloc = n;
    Outcome last = RunScenario(sc, opt);
    EXPECT_EQ(last.allocations, n);
}

// A race planted on purpose in the test driver (RacyHandOff): the answer,
// sent by the reader's own timer after the command, is dropped when it comes
// before the driver is ready to take it. Most interleavings pass; a seed that
// fails fails the same way every time, and the same seed passes once the
// fault is gone (the mend).
TEST(Replay, AFailingRaceReplaysFromItsSeedAndPassesWithTheMend) {
    // after=0 hands the answer to the timer without any delay, so the order of answer and driver
    // is left to the schedule. With a longer delay the driver would have time to get ready.
    const std::string race = "plug\non 0209 reply 028101 after=0\n" + std::string(kTransmit) +
                             "wait t status=STATUS_SUCCESS out=028101\nunplug\n";
    // The same text with one line in front: it must stand before the plug, and it moves every
    // later step down by one line.
    const std::string faulty = "registry RacyHandOff dword 1\n" + race;
    // Seeds that hit the race, in rising order; the loops below run them again with and without
    // the fault.
    std::vector<uint64_t> failing;
    // The outcome of the lowest failing seed, kept whole as the pattern for its repeats.
    Outcome first;
    const uint64_t kSeeds = 400;
    for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
        Outcome o = RunText(faulty, 0, seed);
        // The outcome has to carry the seed it was run with, or a failure could not be repeated
        // from its report.
        EXPECT_EQ(o.seed, seed);
        if (o.passed) continue;
        if (failing.empty()) first = o;
        failing.push_back(seed);
    }
    // Without a failing seed the loops below would run zero times and the test would pass having
    // shown nothing.
    ASSERT_FALSE(failing.empty()) << "no interleaving of " << kSeeds << " hit the planted race";
    // Fewer than 200 of the 400 may fail. If most did, the fault would not depend on the schedule,
    // and the replay would prove nothing about seeds.
    EXPECT_LT(failing.size(), kSeeds / 2) << "the race should need an unlucky interleaving";
    // A dropped answer leaves the request waiting until its time limit, hence a timeout and not
    // some other error.
    EXPECT_NE(first.message.find("ended with STATUS_IO_TIMEOUT, expected STATUS_SUCCESS"), std::string::npos)
        << first.message;
    // Four seeds at most, ten runs each, to bound the time this takes.
    for (size_t i = 0; i < failing.size() && i < 4; ++i) {
        for (int again = 0; again < 10; ++again) {
            Outcome o = RunText(faulty, 0, failing[i]);
            EXPECT_FALSE(o.passed) << "seed " << failing[i];
            // Line and message are known just for the first failing seed; the other seeds only
            // have to fail again.
            if (i == 0) {
                EXPECT_EQ(o.line, first.line);
                EXPECT_EQ(o.message, first.message);
            }
        }
    }
    // Here each failing seed is used, not just four. These are the schedules that showed the
    // fault, so passing under them says more than passing under fresh seeds.
    for (uint64_t seed : failing) {
        Outcome o = RunText(race, 0, seed);
        EXPECT_TRUE(o.passed) << "seed " << seed << ": line " << o.line << ": " << o.message;
    }
}

// A driver entry that does not come back: the event starts unsignalled, lives on this stack and is
// set by nobody. The null timeout makes the wait endless, so the return below serves only the
// compiler.
NTSTATUS HangingEntry(PDRIVER_OBJECT, PUNICODE_STRING) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
    return STATUS_SUCCESS;
}

// A hang stops the process: the file's FAIL line with its seed, the report,
// and nothing after it.
TEST(RunnerMain, AHangEndsTheRunWithTheFilesFailLine) {
    // This style starts the test program afresh for the child and does not go on from a fork,
    // which matters in a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs the test from its beginning and so makes a file of its own with another name.
    // That is why the expected text below has a pattern where the path stands.
    TempFile f("plug\nunplug\n");
    auto run = [&] {
        // Named strings, because argv needs characters that can be written and that live through
        // the call.
        std::string verb = "scenario", seed = "--seed", n = "5", path = f.path;
        char* argv[] = {verb.data(), seed.data(), n.data(), path.data()};
        std::ostringstream err;
        // The result lines go to std::cerr here, since a death test matches only what the child
        // writes to standard error.
        RunScenarioMain(4, argv, HangingEntry, std::cerr, err);
        // Reached only if the runner returns. The last matcher looks for these words and must not
        // find them.
        std::fprintf(stderr, "the runner went on\n");
    };
    // Three things are asked of the child's output: the FAIL line of the file with time and seed,
    // the report naming the thread and its wait, and no sign of the runner having gone on. The
    // line is 1, that of the plug, and t=0 shows that no time passed before the hang was noticed.
    // The round brackets are escaped because the first matcher is a regular expression.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1),
        ::testing::AllOf(::testing::ContainsRegex("FAIL /tmp/vx_runner_[A-Za-z0-9]+:1: kernel reports hang: every thread "
                                                  "of the run waits and no wait has a time limit \\(t=0 us\\) \\(seed 5\\)"),
                         ::testing::HasSubstr("main: KeWaitForSingleObject on event"),
                         ::testing::Not(::testing::HasSubstr("went on"))));
}

TEST(RunnerMain, PrintsOneLinePerFileAndExitsByTheWorst) {
    std::ostringstream out, err;
    // Arrays and not literals, as argv holds pointers to characters that can be written.
    char verb[] = "scenario", missing[] = "/nonexistent/x.scn";
    char* argv[] = {verb, missing};
    // A file that cannot be read counts as a failed file, with exit code 1, and not as a wrong
    // command line.
    EXPECT_EQ(RunScenarioMain(2, argv, TestDriverEntry, out, err), 1);
    EXPECT_EQ(out.str(), "FAIL /nonexistent/x.scn:0: cannot read the file\n");
    char bad[] = "--fail-alloc", zero[] = "0";
    char* argv2[] = {verb, bad, zero, missing};
    // Allocations are numbered from 1, so 0 is refused on the command line, although RunText
    // passes 0 as the option value for no failure. The file named is missing too, which would give
    // 1; the 2 shows that the bad argument wins.
    EXPECT_EQ(RunScenarioMain(4, argv2, TestDriverEntry, out, err), 2);
    char* argv3[] = {verb};
    // The verb alone names no file, and that is a usage error, not an empty run that passes.
    EXPECT_EQ(RunScenarioMain(1, argv3, TestDriverEntry, out, err), 2);
}

}  // namespace
}  // namespace vx::scenario
