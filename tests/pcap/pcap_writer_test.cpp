/*
 * Checks the capture writer in two ways: byte by byte against the pcapng and usbmon layouts, and
 * end to end by letting tshark decode a capture through the dissector. Session stands in for the
 * bus and turns a transfer into a submit record and a complete record with the same id;
 * SampleSession strings such transfers into one short card session. The two tests that use it
 * write the records in order and close the writer before the file is read back. The order matters
 * to the byte test, which compares packet n of the file with record n.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/pcap/tshark.h"
#include "tools/pcap/usb_pcap_writer.h"

namespace vx::pcap {
namespace {

using Record = usb::UsbCaptureRecord;
using Bytes = std::vector<uint8_t>;

// The process id keeps test processes that run side by side from writing the same file.
std::string TempPath(const char* name) {
    return testing::TempDir() + "/" + std::to_string(::getpid()) + "-" + name;
}

// Reads four bytes, lowest first: 88 77 66 55 gives 0x55667788. The top byte is widened before its
// shift, since 0x80 or more shifted by 24 does not fit a signed int. The caller makes sure that at
// + 3 is inside b.
uint32_t Get32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A file that cannot be opened comes back empty, which the caller's size check turns into a
// failure.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The traffic of a small session, as the bus reports it: the descriptor reads
// at start, one T=1 exchange (the host's block in two data packets, the
// command, the card's answer in one packet) and a card-removed event.
class Session {
public:
    // The submit record holds the eight setup bytes and the length asked for; the complete record
    // holds what came back. Value and length are stored low byte first, so value 0x0100 becomes 00
    // 01 and length 18 becomes 12 00.
    void control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t length, const Bytes& answer) {
        Record s;
        s.id = ++id_;
        s.transfer = Record::Transfer::Control;
        // Only the direction bit is kept, so the endpoint number stays 0, the control pipe.
        s.endpoint = requestType & 0x80;
        s.setupPresent = true;
        const uint8_t setup[8] = {requestType, request, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                  0, 0, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
        std::copy(setup, setup + 8, s.setup);
        s.status = usb::kCaptureInProgress;
        s.length = length;
        s.timeUs = t_++;
        records.push_back(s);
        Record c = s;
        c.event = Record::Event::Complete;
        c.setupPresent = false;
        c.status = 0;
        c.length = static_cast<uint32_t>(answer.size());
        c.data = answer;
        c.timeUs = t_++;
        records.push_back(c);
    }
    // Host data travels with the submission, so the completion drops the bytes but keeps the
    // length of 8. The transfer type is left at the record's default.
    void out(const Bytes& packet) {
        Record s;
        s.id = ++id_;
        s.endpoint = 0x02;
        s.status = usb::kCaptureInProgress;
        s.length = 8;
        s.data = packet;
        s.timeUs = t_++;
        records.push_back(s);
        Record c = s;
        c.event = Record::Event::Complete;
        c.status = 0;
        c.data.clear();
        c.timeUs = t_++;
        records.push_back(c);
    }
    // The reverse of out: the submission only asks for 8 bytes, and the packet appears in the
    // completion with its own size.
    void in(const Bytes& packet, int32_t status = 0) {
        Record s;
        s.id = ++id_;
        s.transfer = Record::Transfer::Interrupt;
        s.endpoint = 0x81;
        s.status = usb::kCaptureInProgress;
        s.length = 8;
        s.timeUs = t_++;
        records.push_back(s);
        Record c = s;
        c.event = Record::Event::Complete;
        c.status = status;
        c.length = static_cast<uint32_t>(packet.size());
        c.data = packet;
        c.timeUs = t_++;
        records.push_back(c);
    }
    std::vector<Record> records;

private:
    uint64_t id_ = 0;
    // Microseconds, advanced by one for each event, so no two records of a session share a time.
    uint64_t t_ = 1000;
};

// Eight transfers, so sixteen records. The configuration answer is 9 + 9 + 7 + 7 = 32 bytes and
// declares the pipes that in and out use: 0x81 as interrupt, 0x02 as bulk.
Session SampleSession() {
    Session s;
    s.control(0x80, 6, 0x0100, 18, {18, 0x01, 0x10, 0x01, 0xFF, 0, 0, 8, 0x4E, 0x2F, 0x01, 0x01, 0, 1, 0, 0, 0, 1});
    s.control(0x80, 6, 0x0200, 32,
              {9, 0x02, 32, 0, 1, 1, 0, 0x80, 50, 9, 0x04, 0, 0, 2, 0xFF, 0, 0, 0,
               7, 0x05, 0x81, 0x03, 8, 0, 1, 7, 0x05, 0x02, 0x02, 8, 0, 0});
    s.control(0x00, 9, 1, 0, {});
    // I-block N(S)=0: 00 A4 04 00 (INF 4 bytes), LRC A0.
    s.out({0x01, 0x06, 0x00, 0x00, 0x04, 0x00, 0xA4, 0x04});
    // The second byte counts the block bytes in the packet, 6 before and 2 here, so the block is
    // 00 00 04 00 A4 04 00 A4. Its last byte is the xor of the seven before it: 04 xor A4 xor 04 =
    // A4.
    s.out({0x01, 0x02, 0x00, 0xA4, 0, 0, 0, 0});
    s.out({0x02, 0x14, 0x08, 0x01, 0x00, 0x00, 0x0D, 0x04});
    // The card's I-block N(S)=0 with 90 00, LRC 92.
    s.in({0x01, 0x06, 0x00, 0x00, 0x02, 0x90, 0x00, 0x92});
    s.in({0x02, 0x81, 0x00, 0, 0, 0, 0, 0});
    return s;
}

TEST(UsbPcapWriter, WritesASectionAnInterfaceAndOneBlockARecord) {
    const std::string path = TempPath("plain.pcapng");
    UsbPcapWriter w;
    std::string error;
    ASSERT_TRUE(w.open(path, 0, &error)) << error;
    const Session s = SampleSession();
    for (const Record& r : s.records) w.write(r);
    ASSERT_TRUE(w.close(&error)) << error;

    const Bytes b = ReadFile(path);
    ASSERT_GE(b.size(), 28u);
    EXPECT_EQ(Get32(b, 0), 0x0A0D0D0Au);
    // The section type above reads the same in either byte order; this magic is what shows that
    // the file is little-endian.
    EXPECT_EQ(Get32(b, 8), 0x1A2B3C4Du);
    size_t at = 0, blocks = 0, packets = 0;
    // Twelve bytes are the smallest block: type, length and the repeated length. The length is
    // checked against the file size before the trailing copy is read at the end it points to.
    while (at + 12 <= b.size()) {
        const uint32_t type = Get32(b, at), length = Get32(b, at + 4);
        ASSERT_EQ(length % 4, 0u);
        ASSERT_LE(at + length, b.size());
        EXPECT_EQ(Get32(b, at + length - 4), length) << "trailing length of block " << blocks;
        if (type == 1) {
            EXPECT_EQ(b[at + 8] | b[at + 9] << 8, 220) << "link type: USB Linux, memory-mapped header";
        }
        // An enhanced packet block has its captured length at 20 and its data from 28. That data
        // is the 64-byte usbmon header and then the record's bytes, so an 8-byte packet is
        // captured as 72.
        if (type == 6) {
            const uint32_t captured = Get32(b, at + 20);
            const Record& r = s.records[packets];
            EXPECT_EQ(captured, 64 + r.data.size());
            EXPECT_EQ(b[at + 28 + 8], static_cast<uint8_t>(r.event));
            EXPECT_EQ(b[at + 28 + 10], r.endpoint);
            ++packets;
        }
        at += length;
        ++blocks;
    }
    EXPECT_EQ(at, b.size());
    EXPECT_EQ(packets, s.records.size());
    // A failed ASSERT returns before this and leaves the capture in the temp folder.
    std::remove(path.c_str());
}

TEST(UsbPcapWriter, UsbmonHeaderCarriesTimeStatusAndLengths) {
    Record r;
    r.event = Record::Event::Complete;
    r.id = 0x1122334455667788ull;
    r.transfer = Record::Transfer::Interrupt;
    r.endpoint = 0x81;
    r.status = usb::kCaptureCancelled;
    r.length = 0;
    // The time comes from the second argument: 3,000,250 microseconds split into 3 seconds and
    // 250. Without data the packet is the header alone.
    const Bytes p = UsbPcapWriter::UsbmonPacket(r, 3'000'250);
    ASSERT_EQ(p.size(), 64u);
    EXPECT_EQ(Get32(p, 0), 0x55667788u);
    EXPECT_EQ(p[9], 1);                    // interrupt
    EXPECT_EQ(p[14], '-');                 // no setup
    EXPECT_EQ(p[15], '>');                 // no data in this event
    EXPECT_EQ(Get32(p, 16), 3u);           // seconds
    EXPECT_EQ(Get32(p, 24), 250u);         // microseconds
    // Get32 is unsigned, so 0xFFFFFFFE is cast back to the signed status. In Linux terms -2 is
    // ENOENT, the status of a cancelled URB.
    EXPECT_EQ(static_cast<int32_t>(Get32(p, 28)), -2);
    EXPECT_EQ(Get32(p, 48), 1u);           // interval of an interrupt pipe
}

TEST(UsbPcapWriter, AFileThatCannotBeWrittenIsAClearError) {
    UsbPcapWriter w;
    std::string error;
    EXPECT_FALSE(w.open("/nonexistent-folder/x.pcapng", 0, &error));
    EXPECT_NE(error.find("/nonexistent-folder/x.pcapng"), std::string::npos) << error;
}

TEST(Dissector, TsharkDecodesPacketsAndGathersT1Blocks) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    const std::string path = TempPath("session.pcapng");
    UsbPcapWriter w;
    std::string error;
    ASSERT_TRUE(w.open(path, 0, &error)) << error;
    // The loop binds to a member of the temporary, which keeps the whole Session alive until the
    // loop ends.
    for (const Record& r : SampleSession().records) w.write(r);
    ASSERT_TRUE(w.close(&error)) << error;

    // Standard error is merged in so that a tshark failure shows in the assertion's message. The
    // price is that its notice about the running user has to be filtered out below, or it would
    // count as a row.
    const std::string out = RunCommand(std::string("timeout 60 ") + VX_TSHARK + " -r " + path + " -X lua_script:" +
                                VX_DISSECTOR +
                                " -Y vortanex -T fields -E separator=, -e vortanex.kind -e vortanex.command"
                                " -e vortanex.status -e vortanex.t1.from -e vortanex.t1.type -e vortanex.t1.ns"
                                " -e vortanex.t1.len -e vortanex.t1.inf -e vortanex.t1.edc_ok -e vortanex.card 2>&1");
    std::istringstream lines(out);
    std::vector<std::string> rows;
    for (std::string l; std::getline(lines, l);)
        if (!l.empty() && l.find("Running as user") == std::string::npos) rows.push_back(l);
    // Three packets out, two in.
    ASSERT_EQ(rows.size(), 5u) << out;
    EXPECT_EQ(rows[0], "0x01,,,,,,,,,") << "a data packet";
    EXPECT_EQ(rows[2], "0x02,0x14,,host,I,0,4,00 a4 04 00,1,") << "the command with the host's gathered block";
    EXPECT_EQ(rows[3], "0x01,,,card,I,0,2,90 00,1,") << "the card's block";
    EXPECT_EQ(rows[4], "0x02,,0x81,,,,,,,removed");
    std::remove(path.c_str());
}

}  // namespace
}  // namespace vx::pcap
