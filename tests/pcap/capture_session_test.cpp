// A capture of whole sessions (the driver, the bus, the reader model and a T=0
// or a T=1 card) as Wireshark reads it: the packets the bus carried, in the
// numbers the bus's own trace counts, and the T=1 blocks the dissector gathers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <unistd.h>

#include "driver/device/driver_entry.h"
#include "driver/platform/smartcard.h"
#include "emu/cards/card.h"
#include "emu/reader/reader.h"
#include "host/kernel/host.h"
#include "tests/pcap/tshark.h"
#include "tools/stack/stack.h"

namespace vx::pcap {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Ulong(ULONG v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

size_t Count(const std::string& text, const std::string& line) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l == line) ++n;
    return n;
}

struct Session {
    size_t outPackets = 0, inPackets = 0;
};

// Plugs a reader with the card, powers it, selects the protocol, sends two
// APDUs and unplugs, capturing the cable into path.
Session RecordSession(const char* profile, ULONG protocol, const std::string& path) {
    Session counts;
    stack::Stack s;
    std::string error;
    EXPECT_TRUE(s.capture(path, &error)) << error;
    s.bus().setTrace([&](const std::string& line) {
        if (line.rfind("OUT ", 0) == 0) ++counts.outPackets;
        if (line.rfind("IN ", 0) == 0 && line.rfind("IN fail", 0) != 0 && line.rfind("IN cancelled", 0) != 0)
            ++counts.inPackets;
    });
    emu::Reader reader;
    reader.insertCard(emu::MakeCard(profile));
    EXPECT_EQ(s.load(DriverEntry), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = nullptr;
    host::Handle h;
    EXPECT_EQ(s.plug(&reader, &pdo), STATUS_SUCCESS);
    EXPECT_EQ(s.open(pdo, &h), STATUS_SUCCESS);
    EXPECT_EQ(h.deviceControlSync(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
    EXPECT_EQ(h.deviceControlSync(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(protocol), 4).status, STATUS_SUCCESS);
    for (const Bytes& apdu : {Bytes{0x00, 0xA4, 0x04, 0x0C, 0x08, 0xA0, 0x00, 0x00, 0x05, 0x99, 0x56, 0x58, 0x01},
                              Bytes{0x00, 0x84, 0x00, 0x00, 0x08}}) {
        Bytes in = Ulong(protocol);
        const Bytes len = Ulong(8);
        in.insert(in.end(), len.begin(), len.end());
        in.insert(in.end(), apdu.begin(), apdu.end());
        EXPECT_EQ(h.deviceControlSync(IOCTL_SMARTCARD_TRANSMIT, in, 8 + 258).status, STATUS_SUCCESS);
    }
    s.unplug(pdo, &h);
    s.unload();
    EXPECT_TRUE(s.stopCapture(&error)) << error;
    s.bus().setTrace(nullptr);
    EXPECT_EQ(s.leakReport(), "");
    return counts;
}

class CaptureSession : public ::testing::TestWithParam<std::pair<const char*, ULONG>> {};

TEST_P(CaptureSession, WiresharkSeesEveryPacketTheBusCarried) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    const std::string path = testing::TempDir() + "/" + std::to_string(::getpid()) + "-" + GetParam().first + ".pcapng";
    const Session counts = RecordSession(GetParam().first, GetParam().second, path);
    ASSERT_GT(counts.outPackets, 0u);

    const std::string tshark = std::string("timeout 60 ") + VX_TSHARK + " -r " + path + " -X lua_script:" + VX_DISSECTOR;
    const std::string dirs = RunCommand(tshark + " -Y vortanex -T fields -e vortanex.direction 2>/dev/null");
    EXPECT_EQ(Count(dirs, "host to reader"), counts.outPackets) << dirs;
    EXPECT_EQ(Count(dirs, "reader to host"), counts.inPackets) << dirs;

    // The descriptor reads at the start, decoded by Wireshark itself.
    const std::string vid = RunCommand(tshark + " -Y usb.idVendor -T fields -e usb.idVendor 2>/dev/null");
    EXPECT_NE(vid.find("0x"), std::string::npos) << vid;

    if (GetParam().second == SCARD_PROTOCOL_T1) {
        // Two APDUs: each an I-block from the host and one from the card, with good epilogues.
        const std::string blocks =
            RunCommand(tshark + " -Y vortanex.t1 -T fields -E separator=, -e vortanex.t1.from -e vortanex.t1.type"
                                " -e vortanex.t1.edc_ok 2>/dev/null");
        EXPECT_EQ(Count(blocks, "host,I,1"), 2u) << blocks;
        EXPECT_EQ(Count(blocks, "card,I,1"), 2u) << blocks;
    } else {
        const std::string commands =
            RunCommand(tshark + " -Y vortanex.command==0x13 -T fields -e vortanex.command 2>/dev/null");
        EXPECT_GE(Count(commands, "0x13"), 2u) << commands;
    }
    if (!HasFailure()) std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Protocols, CaptureSession,
                         ::testing::Values(std::make_pair("t0", ULONG{SCARD_PROTOCOL_T0}),
                                           std::make_pair("t1", ULONG{SCARD_PROTOCOL_T1})),
                         [](const auto& info) { return std::string(info.param.first); });

}  // namespace
}  // namespace vx::pcap
