// The vortanex command against the emulated reader as a USB device: the
// command runs as a child under umockdev's preload and finds the reader
// through libusb; this process holds the testbed and the reader model, and
// moves the card or pulls the reader out when the command's output says it
// has got that far. Real time; every run is bounded and its process stopped
// by its pid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "emu/cards/card.h"
#include "emu/reader/reader.h"
#include "tests/cli/output_checks.h"
#include "tests/emulated_usb/emulated_usb.h"
#include "tests/emulated_usb/preload.h"
#include "tests/pcap/tshark.h"

extern char** environ;

// The thread sanitizer checks the command (a child, which has no GLib in it)
// in full. In this process, umockdev's worker and GLib's allocator are not
// built for it and report what it cannot see them synchronise; those reports
// name GLib or umockdev frames and are left out.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\nrace:libumockdev.so\nrace:libgobject-2.0.so\n";
}

namespace {

using vx::testing::EmulatedUsb;
using vx::testing::EmulatedUsbOptions;

struct Result {
    int status = -1;
    std::string out, err;
};

// Runs vortanex with args under the preload. onLine sees each line of its
// standard output as it comes. The run is stopped after limitMs.
Result Vortanex(const std::vector<std::string>& args, const std::function<void(const std::string&)>& onLine = {},
           int limitMs = 20000) {
    int outPipe[2], errPipe[2];
    EXPECT_EQ(pipe(outPipe), 0);
    EXPECT_EQ(pipe(errPipe), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    posix_spawn_file_actions_addclose(&fa, outPipe[0]);
    posix_spawn_file_actions_addclose(&fa, errPipe[0]);
    std::vector<std::string> envs;
    std::string asan = "verify_asan_link_order=0";
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) asan = std::string(*e + 13) + ":" + asan;
        else if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) envs.push_back(*e);
    }
    envs.push_back("LD_PRELOAD=libumockdev-preload.so.0");
    // A sanitized vortanex accepts the preload in front of its runtime.
    envs.push_back("ASAN_OPTIONS=" + asan);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = {VORTANEX_BIN};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    Result r;
    int rc = posix_spawn(&pid, VORTANEX_BIN, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << VORTANEX_BIN << ": " << std::strerror(rc);
        close(outPipe[0]);
        close(errPipe[0]);
        return r;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    std::string partial;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            ADD_FAILURE() << "vortanex did not end within " << limitMs << " ms; stopped\n" << r.out << r.err;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        if (fds[0].revents) {
            ssize_t n = read(outPipe[0], buf, sizeof buf);
            if (n <= 0) {
                outOpen = false;
            } else {
                r.out.append(buf, static_cast<size_t>(n));
                partial.append(buf, static_cast<size_t>(n));
                for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
                    std::string line = partial.substr(0, nl);
                    partial.erase(0, nl + 1);
                    if (onLine) onLine(line);
                }
            }
        }
        if (fds[1].revents) {
            ssize_t n = read(errPipe[0], buf, sizeof buf);
            if (n <= 0) errOpen = false;
            else r.err.append(buf, static_cast<size_t>(n));
        }
    }
    close(outPipe[0]);
    close(errPipe[0]);
    int raw = 0;
    waitpid(pid, &raw, 0);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return r;
}

bool Has(const std::string& line, const char* part) { return line.find(part) != std::string::npos; }

class VortanexUsbTest : public ::testing::Test {
protected:
    void plug(const std::string& card, EmulatedUsbOptions options = {}) {
        if (!card.empty()) reader_.insertCard(vx::emu::MakeCard(card));
        usb_ = std::make_unique<EmulatedUsb>(&reader_, options);
        ASSERT_TRUE(usb_->ok()) << usb_->error();
    }
    void TearDown() override {
        if (usb_) {
            EXPECT_EQ(usb_->urbsInFlight(), 0u);
        }
        usb_.reset();
    }
    vx::emu::Reader reader_;
    std::unique_ptr<EmulatedUsb> usb_;
};

TEST_F(VortanexUsbTest, MainJobThroughLibusb) {
    plug("t1");
    Result r = Vortanex({"--device", "usb"}, [&](const std::string& line) {
        if (Has(line, "Take the card out")) reader_.removeCard();
    });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    ExpectInOrder(r.out, {"the reader usb through libusb", "Reader plugged in", "firmware:    2.1 build 5",
                          "reader says: card clock 4000 kHz", "Card: present",
                          "ATR: 3B F4 13 00 00 81 31 FE 45 56 58 54 31 87", "Protocol T=1 selected", "APDU session",
                          "< 90 00  9000: success", "6A82: file not found", "Card removed: tracking request STATUS_SUCCESS",
                          "MSG_DEVICE_STARTED", "Nothing left allocated"});
}

TEST_F(VortanexUsbTest, AtrAndApduOnT0AndT1) {
    struct Case {
        const char* card;
        const char* protocol;
        const char* atr;
    };
    for (const Case& c : {Case{"t0", "t0", "3B 64 00 00 56 58 54 30"}, Case{"t1", "t1", "3B F4 13 00 00 81 31 FE 45"}}) {
        SCOPED_TRACE(c.card);
        vx::emu::Reader reader;
        reader.insertCard(vx::emu::MakeCard(c.card));
        EmulatedUsb usb(&reader);
        ASSERT_TRUE(usb.ok()) << usb.error();
        Result atr = Vortanex({"--device", "usb:1:2", "atr"});
        EXPECT_EQ(atr.status, 0) << atr.out << atr.err;
        EXPECT_HAS(atr.out, c.atr);
        Result apdu = Vortanex({"--device", "usb:2f4e:0101", "--protocol", c.protocol, "apdu",
                           "00 A4 04 0C 08 A0 00 00 05 99 56 58 01", "00 A4 02 0C 02 50 01", "00 B0 00 00 08"});
        EXPECT_EQ(apdu.status, 0) << apdu.out << apdu.err;
        ExpectInOrder(apdu.out, {std::string("Protocol: T=") + (c.protocol[1] == '0' ? "0" : "1"), "9000: success",
                                 "9000: success", "< 03 0A 11 18 1F 26 2D 34", "9000: success"});
        EXPECT_EQ(usb.urbsInFlight(), 0u);
    }
}

TEST_F(VortanexUsbTest, MonitorSeesTheCardMoveAndTheReaderLeave) {
    plug("t1");
    Result r = Vortanex({"--device", "usb", "monitor", "--for", "15000"}, [&](const std::string& line) {
        if (Has(line, "ATR: 3B F4")) reader_.removeCard();
        else if (Has(line, "card removed")) reader_.insertCard(vx::emu::MakeCard("t0"));
        else if (Has(line, "ATR: 3B 64")) usb_->unplug();
    });
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    ExpectInOrder(r.out, {"card present", "ATR: 3B F4", "card removed", "card inserted", "ATR: 3B 64 00 00", "reader unplugged"});
    EXPECT_HAS(r.err, "the reader at /dev/bus/usb/001/002 was unplugged");
    EXPECT_EQ(r.err.find("left something behind"), std::string::npos) << r.err;
}

TEST_F(VortanexUsbTest, TraceShowsThePacketsOnTheCable) {
    plug("t1");
    Result r = Vortanex({"--device", "usb", "--trace", "-q", "atr"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ExpectInOrder(r.err,  // the trace goes to standard error
                   {"reader /dev/bus/usb/001/002 plugged in", "host> 02 01 00 00 00 00 00 00", "<rdr  01 06 3B F4"});
}

size_t CountLines(const std::string& text, const std::string& prefix) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.rfind(prefix, 0) == 0) ++n;
    return n;
}

// A capture of a real reader's traffic holds what the cable carried, as
// usbmon on this machine would show it: the reader's own bus and address,
// every packet the trace shows, the descriptors Wireshark decodes itself.
TEST_F(VortanexUsbTest, ACaptureHoldsThePacketsOnTheCable) {
    if (!vx::pcap::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    plug("t1");
    const std::string path = ::testing::TempDir() + "/vx-usb-" + std::to_string(::getpid()) + ".pcapng";
    Result r = Vortanex({"--device", "usb", "--trace", "--pcap", path, "-q", "apdu", "00 84 00 00 08"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The trace's packet lines: "  12.345 ms host> ..." and "<rdr ".
    size_t out = 0, in = 0;
    {
        std::istringstream lines(r.err);
        for (std::string l; std::getline(lines, l);) {
            if (l.find(" host> ") != std::string::npos) ++out;
            if (l.find(" <rdr ") != std::string::npos) ++in;
        }
    }
    ASSERT_GT(out, 0u) << r.err;
    const std::string tshark = std::string("timeout 60 ") + VX_TSHARK + " -r " + path + " -X lua_script:" + VX_DISSECTOR;
    const std::string dirs = vx::pcap::RunCommand(tshark + " -Y vortanex -T fields -e vortanex.direction 2>/dev/null");
    EXPECT_EQ(CountLines(dirs, "host to reader"), out) << dirs << r.err;
    EXPECT_EQ(CountLines(dirs, "reader to host"), in) << dirs << r.err;
    const std::string where =
        vx::pcap::RunCommand(tshark + " -Y usb.idVendor -T fields -E separator=, -e usb.bus_id -e usb.device_address -e usb.idVendor 2>/dev/null");
    EXPECT_NE(where.find("1,2,0x2f4e"), std::string::npos) << where;
    if (!HasFailure()) std::remove(path.c_str());
}

TEST_F(VortanexUsbTest, ListShowsTheReaderAndNothingOnceItLeft) {
    plug("");
    Result r = Vortanex({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_HAS(r.out, "usb:1:2  2f4e:0101  /dev/bus/usb/001/002");
    usb_->unplug();
    r = Vortanex({"list", "--id", "1234:5678"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_HAS(r.out, "No reader found (looked for 2f4e:0101 1234:5678)");
    r = Vortanex({"list", "--id", "12345"});
    EXPECT_EQ(r.status, 2);
}

TEST_F(VortanexUsbTest, AReaderThatCannotBeUsedGetsAClearMessage) {
    EmulatedUsbOptions busy;
    busy.claimBusy = true;
    plug("t1", busy);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"--device", "usb", "info"}, 1, "cannot be claimed: LIBUSB_ERROR_BUSY (the device is in use"},
        {{"--device", "usb:9:9", "info"}, 1, "no USB device at bus 9 address 9 is plugged in"},
        {{"--device", "usb:1234:5678", "info"}, 1, "no USB device 1234:5678 is plugged in"},
        {{"--device", "usb:x", "info"}, 2, "names no USB device"},
        {{"--device", "usb", "--virtual-time", "info"}, 2, "a real reader runs in real time"},
        {{"--device", "usb", "monitor", "--move", "100:remove"}, 2, "--move needs the emulated reader"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        Result r = Vortanex(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_HAS(r.err, c.message);
        EXPECT_EQ(r.out.find("Reader"), std::string::npos) << r.out;
    }
}

}  // namespace

// The testbed's uevents are sent through libudev in this process, which finds
// the device in the testbed only under the preload.
int main(int argc, char** argv) {
    vx::testing::EnsureUmockdevPreload(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
