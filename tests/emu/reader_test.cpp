// The reader firmware driven packet by packet through its USB device
// interface: every answer checked against the packet protocol's tables.
#include <gtest/gtest.h>

#include <algorithm>

#include "emu/cards/memory_card.h"
#include "emu/cards/processor_card.h"
#include "emu/reader/reader.h"
#include "tests/emu/fake_port.h"
#include "tests/emu/t1_block.h"

namespace vx::emu {
namespace {

using test::Packet;
using test::ReaderBench;
using Packets = std::vector<usb::Bytes>;

using test::T1Block;

const Bytes kSelectAid = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x05, 0x99, 0x56, 0x58, 0x01, 0x00};

class ReaderTest : public ::testing::Test {
protected:
    void Insert(const std::string& profile) {
        bench.reader.insertCard(MakeCard(profile));
        bench.drain();  // the insertion event
    }
    Packets ColdReset() { return bench.command({}, {0x02, 0x01}, false); }
    // Cold reset and the PPS exchange for T=1 at Fl 1, Dl 3.
    void PowerT1(bool crc = false) {
        ASSERT_FALSE(ColdReset().empty());
        const Packets p = bench.command({0xFF, 0x11, 0x13, 0xFD}, {0x02, 0x12, 0x04, 0x01});
        ASSERT_EQ(p, (Packets{Packet({0x01, 0x04, 0xFF, 0x11, 0x13, 0xFD})}));
        crc_ = crc;
    }
    Packets T1(const Bytes& block, uint8_t wtx = 0) {
        return bench.command(block, {0x02, 0x14, static_cast<uint8_t>(block.size()), static_cast<uint8_t>(crc_ ? 2 : 1), wtx,
                                     bench.reader.dl(), 5, bwi_});
    }
    Packets T0(const Bytes& tpdu, uint16_t le) {
        return bench.command(tpdu, {0x02, 0x13, static_cast<uint8_t>(tpdu.size()), bench.reader.dl(),
                                    static_cast<uint8_t>(le == 256 ? 0xFF : le), static_cast<uint8_t>(le == 256 ? 1 : 0)});
    }
    ReaderBench bench;
    bool crc_ = false;
    uint8_t bwi_ = 4;
};

TEST(ReaderUsb, DescriptorsOfferInterfaceZeroWithTwoEightBytePipes) {
    Reader r;
    const Bytes d = r.deviceDescriptor();
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d[1], 1);
    EXPECT_EQ(d[7], 8);   // control pipe packet size
    EXPECT_EQ(d[17], 1);  // one configuration
    const Bytes c = r.configurationDescriptor();
    ASSERT_EQ(c.size(), size_t(c[2] | (c[3] << 8)));
    EXPECT_EQ(c[4], 1);  // one interface
    // Interface 0, alternate 0, two endpoints: pipe 0 in (0x81), pipe 1 out (0x02), 8 bytes each.
    EXPECT_EQ(c[9 + 2], 0);
    EXPECT_EQ(c[9 + 3], 0);
    EXPECT_EQ(c[9 + 4], 2);
    EXPECT_EQ(c[18 + 2], 0x81);
    EXPECT_EQ(c[18 + 4], 8);
    EXPECT_EQ(c[25 + 2], 0x02);
    EXPECT_EQ(c[25 + 4], 8);
}

TEST_F(ReaderTest, SimpleCommandsAnswerWithTheirStatus) {
    EXPECT_EQ(bench.command({}, {0x02, 0x09}, false), (Packets{Packet({0x02, 0x82, 0x00, 0x00})}));
    EXPECT_EQ(bench.command({}, {0x02, 0x0E}, false), (Packets{Packet({0x02, 0x83, 0x05, 0x01, 0x02})}));
    // Card clock 4000 kHz, features T=0, T=1, memory, PPS.
    EXPECT_EQ(bench.command({}, {0x02, 0x10}, false), (Packets{Packet({0x02, 0x84, 0x0F, 0xA0, 0x00, 0x0F})}));
    Insert("t1");
    EXPECT_EQ(bench.command({}, {0x02, 0x09}, false), (Packets{Packet({0x02, 0x82, 0x01, 0x01})}));
    ColdReset();
    EXPECT_EQ(bench.command({}, {0x02, 0x09}, false), (Packets{Packet({0x02, 0x82, 0x03, 0x01})}));
    // Power-off and guard time are only written.
    EXPECT_TRUE(bench.command({}, {0x02, 0x16, 0x05}, false).empty());
    EXPECT_EQ(bench.reader.guardTime(), 5);
    EXPECT_TRUE(bench.command({}, {0x02, 0x0B}, false).empty());
    EXPECT_FALSE(bench.reader.cardPowered());
}

TEST_F(ReaderTest, ColdResetSendsTheAtrInDataPacketsAtWireSpeed) {
    Insert("t1");
    bench.times.clear();
    const uint64_t start = bench.port.nowUs();
    const Packets p = ColdReset();
    const Bytes atr = static_cast<ProcessorCard*>(bench.reader.card())->config().coldAtr;
    ASSERT_EQ(atr.size(), 14u);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0][1], 6);
    EXPECT_EQ(p[1][1], 6);
    EXPECT_EQ(p[2][1], 2);
    EXPECT_EQ(ReaderBench::Gather(p), atr);
    EXPECT_EQ(bench.reader.atr(), atr);
    // 400 + 20000 cycles at 4 MHz, then 14 characters of 12 etu at 93 us: about 20.7 ms,
    // plus a frame per packet.
    EXPECT_GE(bench.times[0] - start, 20000u);
    EXPECT_LE(bench.times[0] - start, 23000u);
    EXPECT_EQ(bench.times[1] - bench.times[0], 1000u);
    EXPECT_EQ(bench.times[2] - bench.times[1], 1000u);
}

// Every packet from the host takes a frame on the output pipe, and the card
// work of a command starts once the command's own frame has passed.
TEST_F(ReaderTest, PacketsFromTheHostEachTakeAFrameBeforeTheCommandRuns) {
    Insert("t1");
    ASSERT_FALSE(ColdReset().empty());
    bench.times.clear();
    uint64_t start = bench.port.nowUs();
    ASSERT_EQ(bench.command({0xFF, 0x11, 0x13, 0xFD}, {0x02, 0x12, 0x04, 0x01}).size(), 1u);
    // Two frames in (the data packet, the command), 4 + 4 characters of 12 etu
    // at 93 us with the 16 etu turnaround between them, one frame out.
    EXPECT_EQ(bench.times[0] - start, 2000u + 4464u + 372u + 4464u + 1000u);

    // A T=1 block of 254 bytes of INF: 258 bytes in 43 data packets, then
    // the command: 44 frames before the card sees the block.
    bench.times.clear();
    start = bench.port.nowUs();
    Bytes inf = {0x00, 0xD6, 0x00, 0x00, 249};
    inf.resize(254, 0x5A);
    ASSERT_FALSE(T1(T1Block(0x00, inf)).empty());
    EXPECT_GE(bench.times[0] - start, 44000u + 258u * 11u * 93u / 4u + 1000u);
    // Written later than the last frame ended, a packet takes its own frame
    // from the time it is written.
    bench.port.advance(50000);
    bench.times.clear();
    start = bench.port.nowUs();
    ASSERT_EQ(bench.command({}, {0x02, 0x09}, false).size(), 1u);
    EXPECT_EQ(bench.times[0] - start, 2000u);
}

TEST_F(ReaderTest, ResetFailuresTable) {
    struct Case {
        const char* profile;  // nullptr: empty slot
        Packets expected;
    } cases[] = {
        {nullptr, {Packet({0x02, 0x81, 0x00})}},
        {"mute", {Packet({0x01, 0x01, kFailMute})}},
        {"memory", {Packet({0x01, 0x01, kFailMute})}},  // no asynchronous ATR
    };
    for (const Case& c : cases) {
        if (c.profile) Insert(c.profile);
        EXPECT_EQ(ColdReset(), c.expected) << (c.profile ? c.profile : "empty");
        EXPECT_EQ(bench.command({}, {0x02, 0x15}, false), c.expected) << "warm";
        bench.reader.removeCard();
        bench.drain();
    }
}

TEST_F(ReaderTest, WarmResetGivesTheWarmAtr) {
    Insert("emv-warm");
    EXPECT_EQ(ReaderBench::Gather(ColdReset()), (Bytes{0x3B, 0xE0, 0x00, 0x00, 0x40, 0x14}));
    EXPECT_EQ(ReaderBench::Gather(bench.command({}, {0x02, 0x15}, false)), (Bytes{0x3B, 0x60, 0x00, 0x00}));
}

TEST_F(ReaderTest, PpsExchangeTable) {
    struct Case {
        const char* profile;
        Bytes request;
        uint8_t length;
        Packets expected;
        uint8_t dlAfter;
    } cases[] = {
        {"t1", {0xFF, 0x11, 0x13, 0xFD}, 4, {Packet({0x01, 0x04, 0xFF, 0x11, 0x13, 0xFD})}, 3},
        {"t1", {0xFF, 0x01, 0xFE}, 3, {Packet({0x01, 0x03, 0xFF, 0x01, 0xFE})}, 1},
        {"pps-refuse", {0xFF, 0x11, 0x13, 0xFD}, 4, {Packet({0x01, 0x03, 0xFF, 0x01, 0xFE})}, 1},
        {"pps-silent", {0xFF, 0x11, 0x13, 0xFD}, 4, {Packet({0x01, 0x01, kFailMute})}, 1},
        {"t0", {0xFF, 0x10, 0x11, 0xFE}, 4, {Packet({0x01, 0x04, 0xFF, 0x10, 0x11, 0xFE})}, 1},
        // Malformed requests: bad PCK, count not matching, no PPSS.
        {"t1", {0xFF, 0x11, 0x13, 0x00}, 4, {Packet({0x01, 0x01, kFailBadCommand})}, 1},
        {"t1", {0xFF, 0x11, 0x13, 0xFD}, 3, {Packet({0x01, 0x01, kFailBadCommand})}, 1},
        {"t1", {0x00, 0x11, 0x13, 0x02}, 4, {Packet({0x01, 0x01, kFailBadCommand})}, 1},
    };
    for (const Case& c : cases) {
        Insert(c.profile);
        ColdReset();
        EXPECT_EQ(bench.command(c.request, {0x02, 0x12, c.length, 0x01}), c.expected) << c.profile;
        EXPECT_EQ(bench.reader.dl(), c.dlAfter) << c.profile;
        bench.reader.removeCard();
        bench.drain();
    }
}

TEST_F(ReaderTest, PpsWithoutPowerOrCard) {
    EXPECT_EQ(bench.command({0xFF, 0x01, 0xFE}, {0x02, 0x12, 0x03, 0x01}), (Packets{Packet({0x02, 0x81, 0x00})}));
    Insert("t1");
    EXPECT_EQ(bench.command({0xFF, 0x01, 0xFE}, {0x02, 0x12, 0x03, 0x01}), (Packets{Packet({0x01, 0x01, kFailNotPowered})}));
}

TEST_F(ReaderTest, T0RunsTheProcedureBytesAndPassesStatusWordsThrough) {
    for (const char* profile : {"t0", "t0-bytewise"}) {
        Insert(profile);
        ColdReset();
        // SELECT by name: case 3 over T=0, answered 61 13.
        Bytes select(kSelectAid.begin(), kSelectAid.end() - 1);
        EXPECT_EQ(ReaderBench::Gather(T0(select, 0)), (Bytes{0x61, 0x13})) << profile;
        // GET RESPONSE 19 bytes: FCI and 90 00.
        Bytes fci = ReaderBench::Gather(T0({0x00, 0xC0, 0x00, 0x00, 0x13}, 0x13));
        ASSERT_EQ(fci.size(), 21u);
        EXPECT_EQ(fci[0], 0x6F);
        EXPECT_EQ(fci[20], 0x00);
        EXPECT_EQ(fci[19], 0x90);
        // Select the EF and read 256 bytes (P3 = 0).
        T0({0x00, 0xA4, 0x02, 0x0C, 0x02, 0x50, 0x01}, 0);
        const Packets read = T0({0x00, 0xB0, 0x00, 0x00, 0x00}, 256);
        const Bytes data = ReaderBench::Gather(read);
        ASSERT_EQ(data.size(), 258u);
        EXPECT_EQ(data[1], 10);  // 1 * 7 + 3
        EXPECT_EQ(data[256], 0x90);
        EXPECT_EQ(read.size(), 43u);  // 42 packets of 6, one of 6 bytes: 258 = 43 * 6
        // UPDATE BINARY with data (one byte at a time for the bytewise card).
        EXPECT_EQ(ReaderBench::Gather(T0({0x00, 0xD6, 0x00, 0x00, 0x03, 1, 2, 3}, 0)), (Bytes{0x90, 0x00}));
        EXPECT_EQ(static_cast<ProcessorCard*>(bench.reader.card())->applet().file(0x5001)[2], 3);
        // A record read with the wrong length: 6C 14 comes back as is.
        EXPECT_EQ(ReaderBench::Gather(T0({0x00, 0xB2, 0x01, 0x1C, 0x00}, 256)), (Bytes{0x6C, 0x14}));
        EXPECT_EQ(ReaderBench::Gather(T0({0x00, 0xB2, 0x01, 0x1C, 0x14}, 0x14)).size(), 22u);
        bench.reader.removeCard();
        bench.drain();
    }
}

TEST_F(ReaderTest, T0CaseOneWithFourByteCommand) {
    Insert("t0");
    ColdReset();
    // VERIFY without data: the tries left, P3 appended by the reader.
    EXPECT_EQ(ReaderBench::Gather(T0({0x00, 0x20, 0x00, 0x01}, 0)), (Bytes{0x63, 0xC3}));
}

TEST_F(ReaderTest, T0FailuresTable) {
    struct Case {
        const char* profile;
        Bytes tpdu;
        std::initializer_list<uint8_t> cmd;  // empty: the usual one
        Packets expected;
    } cases[] = {
        {"t0-silent", {0x00, 0x84, 0x00, 0x00, 0x08}, {}, {Packet({0x01, 0x01, kFailMute})}},
        {"t1", {0x00, 0x84, 0x00, 0x00, 0x08}, {}, {Packet({0x01, 0x01, kFailMute})}},  // T=1 card does not talk T=0
        // Length in byte 2 does not match the payload.
        {"t0", {0x00, 0x84, 0x00, 0x00, 0x08}, {0x02, 0x13, 0x06, 0x01, 0x08}, {Packet({0x01, 0x01, kFailBadCommand})}},
        // Lc does not match the data.
        {"t0", {0x00, 0xD6, 0x00, 0x00, 0x05, 1, 2}, {0x02, 0x13, 0x07, 0x01}, {Packet({0x01, 0x01, kFailBadCommand})}},
        // Le byte 5 set without 0xFF in byte 4.
        {"t0", {0x00, 0x84, 0x00, 0x00, 0x00}, {0x02, 0x13, 0x05, 0x01, 0x10, 0x01}, {Packet({0x01, 0x01, kFailBadCommand})}},
        {"t0", {0x00, 0x84, 0x00}, {0x02, 0x13, 0x03, 0x01}, {Packet({0x01, 0x01, kFailBadCommand})}},
    };
    for (const Case& c : cases) {
        Insert(c.profile);
        ColdReset();
        Packets got = c.cmd.size() ? bench.command(c.tpdu, c.cmd) : T0(c.tpdu, c.tpdu.size() == 5 ? c.tpdu[4] : 0);
        EXPECT_EQ(got, c.expected) << c.profile;
        bench.reader.removeCard();
        bench.drain();
    }
    // Not powered; no card at all.
    Insert("t0");
    EXPECT_EQ(T0({0x00, 0x84, 0x00, 0x00, 0x08}, 8), (Packets{Packet({0x01, 0x01, kFailNotPowered})}));
    bench.reader.removeCard();
    bench.drain();
    EXPECT_EQ(T0({0x00, 0x84, 0x00, 0x00, 0x08}, 8), (Packets{Packet({0x02, 0x81, 0x00})}));
}

TEST_F(ReaderTest, SlowT0CardTakesItsTimeInVirtualTime) {
    Insert("slow");
    ColdReset();
    bench.times.clear();
    const uint64_t start = bench.port.nowUs();
    const Packets p = T0({0x00, 0x84, 0x00, 0x00, 0x08}, 8);
    EXPECT_EQ(ReaderBench::Gather(p).size(), 10u);
    EXPECT_GE(bench.times.front() - start, 2500000u);
    EXPECT_LE(bench.times.front() - start, 2530000u);
}

TEST_F(ReaderTest, T1ExchangesBlocksWithChainingIfsAndSequence) {
    Insert("t1");
    PowerT1();
    Packets p = T1(T1Block(0xC1, {0xFE}));
    EXPECT_EQ(ReaderBench::Gather(p), T1Block(0xE1, {0xFE}));
    p = T1(T1Block(0x00, kSelectAid));
    Bytes b = ReaderBench::Gather(p);
    ASSERT_TRUE(EdcValid(b, false));
    EXPECT_EQ(b[1], 0x00);
    T1(T1Block(0x40, {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x50, 0x01}));
    // Extended READ BINARY of 600 bytes: three chained blocks from the card.
    b = ReaderBench::Gather(T1(T1Block(0x00, {0x00, 0xB0, 0x00, 0x00, 0x00, 0x02, 0x58})));
    EXPECT_EQ(b[1], 0x20);  // N(S) 0, more
    EXPECT_EQ(b[2], 254);
    b = ReaderBench::Gather(T1(T1Block(0x90, {})));
    EXPECT_EQ(b[1], 0x60);
    b = ReaderBench::Gather(T1(T1Block(0x80, {})));
    EXPECT_EQ(b[1], 0x00);
    EXPECT_EQ(b[2], 94);  // 602 - 2 * 254
    EXPECT_EQ(bench.reader.bwi(), 4);
    EXPECT_EQ(bench.reader.cwi(), 5);
    EXPECT_EQ(bench.reader.stats().rateMismatches, 0u);
}

TEST_F(ReaderTest, T1WithCrcEpilogue) {
    Insert("t1-crc");
    PowerT1(true);
    const Bytes b = ReaderBench::Gather(T1(T1Block(0x00, kSelectAid, true)));
    EXPECT_TRUE(EdcValid(b, true));
}

TEST_F(ReaderTest, T1FaultsGiveTheirStatus) {
    struct Case {
        const char* profile;
        Packets expected;
        bool checkEpilogue;
    } cases[] = {
        {"t1-bad-edc", {Packet({0x02, 0x86})}, true},
        {"t1-parity", {Packet({0x02, 0x86})}, true},
        {"t1-parity", {Packet({0x02, 0x86})}, false},  // a parity error is never passed on
        {"t1-silent", {Packet({0x02, 0x87, 0x00})}, false},
        {"t1-cwt", {Packet({0x02, 0x87, 0x01})}, false},
    };
    for (const Case& c : cases) {
        ReaderOptions o;
        o.checkT1Epilogue = c.checkEpilogue;
        bench.reader.setOptions(o);
        Insert(c.profile);
        PowerT1();
        EXPECT_EQ(T1(T1Block(0x00, kSelectAid)), c.expected) << c.profile;
        bench.reader.removeCard();
        bench.drain();
    }
    // Passed on as it came (the default), the damaged block keeps its wrong epilogue.
    bench.reader.setOptions(ReaderOptions{});
    Insert("t1-bad-edc");
    PowerT1();
    const Bytes b = ReaderBench::Gather(T1(T1Block(0x00, kSelectAid)));
    EXPECT_EQ(b.size(), 3u + 21 + 1);
    EXPECT_FALSE(EdcValid(b, false));
    // R-block: the card repeats its block, now whole.
    EXPECT_TRUE(EdcValid(ReaderBench::Gather(T1(T1Block(0x81, {}))), false));
}

TEST_F(ReaderTest, T1TimeoutComesAfterTheBlockWaitingTime) {
    Insert("t1-silent");
    PowerT1();
    const uint64_t start = bench.port.nowUs();
    bench.times.clear();
    T1(T1Block(0x00, kSelectAid));
    // BWT at BWI 4: 11 etu + 16 * 960 * 372 / 4 MHz = about 1.43 s.
    EXPECT_GE(bench.times.front() - start, 1428000u);
    EXPECT_LE(bench.times.front() - start, 1440000u);
}

TEST_F(ReaderTest, T1WaitingTimeExtension) {
    Insert("t1-wtx");
    bwi_ = 1;
    ASSERT_FALSE(ColdReset().empty());
    const Bytes req = ReaderBench::Gather(T1(T1Block(0x00, kSelectAid)));
    ASSERT_EQ(req[1], 0xC3);
    const uint8_t m = req[3];
    // Without the extension in byte 4 the answer comes too late.
    EXPECT_EQ(T1(T1Block(0xE3, {m}), 0), (Packets{Packet({0x02, 0x87, 0x00})}));
    // The card now repeats the answer it was not let to give; ask again with the extension.
    const Bytes b = ReaderBench::Gather(T1(T1Block(0x81, {}), m));
    EXPECT_TRUE(EdcValid(b, false));
    EXPECT_EQ(b[2], 21);
    EXPECT_EQ(bench.reader.wtx(), m);
}

TEST_F(ReaderTest, T1MalformedCommands) {
    Insert("t1");
    PowerT1();
    const Bytes good = T1Block(0x00, kSelectAid);
    struct Case {
        Bytes payload;
        std::initializer_list<uint8_t> cmd;
    } cases[] = {
        {good, {0x02, 0x14, static_cast<uint8_t>(good.size() + 1), 1, 0, 3, 5, 4}},  // length byte wrong
        {good, {0x02, 0x14, static_cast<uint8_t>(good.size()), 3, 0, 3, 5, 4}},      // epilogue length 3
        {good, {0x02, 0x14, static_cast<uint8_t>(good.size()), 2, 0, 3, 5, 4}},      // LEN does not fit a CRC
        {{0x00, 0x00}, {0x02, 0x14, 0x02, 1, 0, 3, 5, 4}},                            // shorter than a prologue
    };
    for (const Case& c : cases) EXPECT_EQ(bench.command(c.payload, c.cmd), (Packets{Packet({0x01, 0x01, kFailBadCommand})}));
    // The card saw none of them: the next good block is its first.
    EXPECT_EQ(ReaderBench::Gather(T1(good))[1], 0x00);
}

TEST_F(ReaderTest, BadPacketsAreRefusedWithoutHarm) {
    Insert("t0");
    ColdReset();
    bench.write(Bytes(7, 0x01));
    EXPECT_EQ(bench.lastStatus, usb::kStatusUnsuccessful);
    EXPECT_EQ(bench.reader.outTransfer(0x03, Packet({0x02, 0x09})), usb::kStatusUnsuccessful);
    EXPECT_TRUE(bench.drain().empty());
    // A data packet with count 7 spoils the command it belongs to, and only that one.
    bench.write(Packet({0x01, 0x07, 0x00, 0x84, 0x00, 0x00, 0x08, 0x00}));
    EXPECT_EQ(bench.lastStatus, usb::kStatusSuccess);
    EXPECT_EQ(bench.command({}, {0x02, 0x13, 0x05, 0x01, 0x08}, false), (Packets{Packet({0x01, 0x01, kFailBadCommand})}));
    EXPECT_EQ(ReaderBench::Gather(T0({0x00, 0x84, 0x00, 0x00, 0x08}, 8)).size(), 10u);
    // A packet of unknown kind likewise.
    bench.write(Packet({0x07, 0x01}));
    EXPECT_EQ(T0({0x00, 0x84, 0x00, 0x00, 0x08}, 8), (Packets{Packet({0x01, 0x01, kFailBadCommand})}));
    // An unknown command is answered with the command error status.
    EXPECT_EQ(bench.command({}, {0x02, 0x55}, false), (Packets{Packet({0x02, 0x85, 0x55, kErrUnknownCommand})}));
    // Too much payload: refused, the buffer does not grow past its bound.
    for (int i = 0; i < 100; ++i) bench.write(Packet({0x01, 0x06, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(T0({0x00, 0x84, 0x00, 0x00, 0x08}, 8), (Packets{Packet({0x01, 0x01, kFailBadCommand})}));
    EXPECT_GT(bench.reader.stats().badInput, 4u);
}

TEST_F(ReaderTest, CardEventsAndRemovalInTheMiddleOfAnAnswer) {
    bench.reader.insertCard(MakeCard("t0"));
    EXPECT_EQ(bench.drain(), (Packets{Packet({0x02, 0x81, 0x01})}));
    bench.reader.removeCard();
    EXPECT_EQ(bench.drain(), (Packets{Packet({0x02, 0x81, 0x00})}));
    bench.reader.removeCard();  // nothing to remove: no event
    EXPECT_TRUE(bench.drain().empty());

    // The card leaves while the one-packet answer to its second command is
    // on its way: the removal event comes in its place.
    Insert("t0-removal:2");
    ColdReset();
    T0({0x00, 0xA4, 0x02, 0x0C, 0x02, 0x50, 0x01}, 0);
    EXPECT_EQ(T0({0x00, 0xA4, 0x04, 0x0C, 0x08, 0xA0, 0x00, 0x00, 0x05, 0x99, 0x56, 0x58, 0x01}, 0),
              (Packets{Packet({0x02, 0x81, 0x00})}));
    EXPECT_EQ(bench.reader.card(), nullptr);
    const Packets p = T0({0x00, 0xB0, 0x00, 0x00, 0x00}, 256);
    EXPECT_EQ(p, (Packets{Packet({0x02, 0x81, 0x00})}));
}

TEST_F(ReaderTest, ANewCommandDropsTheRestOfAnUnreadAnswer) {
    Insert("slow");
    ColdReset();
    // The host gives up waiting for a slow answer and asks for the status.
    bench.writePayload({0x00, 0x84, 0x00, 0x00, 0x08});
    bench.write(Packet({0x02, 0x13, 0x05, 0x01, 0x08}));
    bench.port.advance(100000);
    EXPECT_EQ(bench.command({}, {0x02, 0x09}, false), (Packets{Packet({0x02, 0x82, 0x03, 0x01})}));
}

TEST_F(ReaderTest, RemovalBetweenTwoAnswerPackets) {
    Insert("t1-removal:2");
    PowerT1();
    T1(T1Block(0x00, kSelectAid));
    const Packets p = T1(T1Block(0x40, {0x00, 0x84, 0x00, 0x00, 0x20}));  // 34 + 4 bytes: 7 packets
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0][0], 0x01);
    EXPECT_EQ(p[0][1], 6);
    EXPECT_EQ(p[1], Packet({0x02, 0x81, 0x00}));
}

TEST_F(ReaderTest, InsertAndRemoveAtAVirtualTime) {
    bench.reader.insertCardAt(5000000, MakeCard("t1"));
    bench.reader.removeCardAt(9000000);
    bench.port.advance(4999000);
    EXPECT_TRUE(bench.port.take().empty());
    bench.port.advance(100000);
    auto got = bench.port.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].packet, Packet({0x02, 0x81, 0x01}));
    EXPECT_EQ(got[0].timeUs, 5001000u);  // one frame after the insertion
    bench.port.advance(5000000);
    got = bench.port.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].packet, Packet({0x02, 0x81, 0x00}));
}

TEST_F(ReaderTest, CardInsertedBeforeConnectIsThereWithoutAnEvent) {
    test::FakePort port;
    Reader r;
    r.insertCard(MakeCard("t0"));
    r.connect(&port);
    port.runAll();
    EXPECT_TRUE(port.take().empty());
    r.outTransfer(0x02, Packet({0x02, 0x09}));
    port.runAll();
    const auto got = port.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].packet[2], 1);
    r.disconnect();
}

TEST_F(ReaderTest, SuspendDeactivatesAndSwapDuringSleepIsSeenInTheStatus) {
    Insert("t1");
    PowerT1();
    bench.reader.powerChanged(false);
    EXPECT_FALSE(bench.reader.cardPowered());
    bench.reader.removeCard();
    bench.reader.insertCard(MakeCard("t0"));
    EXPECT_TRUE(bench.drain().empty());  // no events while suspended
    bench.reader.powerChanged(true);
    EXPECT_EQ(bench.command({}, {0x02, 0x09}, false), (Packets{Packet({0x02, 0x82, 0x01, 0x01})}));
    EXPECT_EQ(bench.reader.card()->profile(), "t0");
    EXPECT_EQ(bench.reader.dl(), 1);
}

TEST(ReaderTiming, ZeroLatencyAnswersAtOnceWithoutTimers) {
    ReaderBench b(ReaderOptions::ZeroLatency());
    b.reader.insertCard(MakeCard("t1"));
    b.port.advance(0);  // the slot request itself
    b.port.take();
    b.write(Packet({0x02, 0x01}));
    const auto got = b.port.take();  // no clock advance needed
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(b.port.pendingTimers(), 0u);
}

// --- memory cards ---

class MemoryReaderTest : public ReaderTest {
protected:
    void SetUp() override { Insert("memory"); }
    uint8_t Result(const Packets& p, uint8_t code) {
        EXPECT_EQ(p.size(), 1u);
        if (p.empty()) return 0xEE;
        EXPECT_EQ(p[0][0], 0x02);
        EXPECT_EQ(p[0][1], code);
        return p[0][2];
    }
    MemoryCard* mem() { return bench.reader.card()->asMemoryCard(); }
};

TEST_F(MemoryReaderTest, SelectGetAtrReadWriteVerify) {
    EXPECT_EQ(Result(bench.command({}, {0x02, 0x1F}, false), 0x8C), 0x03);  // present, memory card
    EXPECT_EQ(Result(bench.command({}, {0x02, 0x04, 0, 0, 0, 0, 0x10, 4}, false), 0x89), kMemNotSelected);
    EXPECT_EQ(Result(bench.command({}, {0x02, 0x02, 0x05}, false), 0x88), kMemWrongCard);
    EXPECT_EQ(Result(bench.command({}, {0x02, 0x02, 0x01}, false), 0x88), kMemOk);
    EXPECT_TRUE(bench.reader.memorySelected());
    EXPECT_EQ(ReaderBench::Gather(bench.command({}, {0x02, 0x1B}, false)), MemoryCard::SyncAtr());
    // Read 4 bytes at 0x10 of the main memory.
    EXPECT_EQ(ReaderBench::Gather(bench.command({}, {0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x10, 0x04}, false)),
              (Bytes{0xEF, 0xEE, 0xED, 0xEC}));
    // A length byte of 0 reads 256 bytes.
    EXPECT_EQ(ReaderBench::Gather(bench.command({}, {0x02, 0x04, 0x00, 0, 0, 0, 0, 0x00}, false)).size(), 256u);
    // Beyond the end: a result status instead of data.
    EXPECT_EQ(Result(bench.command({}, {0x02, 0x04, 0x00, 0, 0, 0, 0xFF, 0x02}, false), 0x89), kMemOutOfRange);
    EXPECT_EQ(Result(bench.command({}, {0x02, 0x04, 0x00, 0, 0, 0x01, 0x00, 0x01}, false), 0x89), kMemOutOfRange);
    // Write needs the PIN.
    const Bytes data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    EXPECT_EQ(Result(bench.command(data, {0x02, 0x03, 0x00, 0, 0, 0, 0x40}), 0x89), kMemPinRequired);
    EXPECT_EQ(Result(bench.command({}, {0x02, 0x1C, 0x00, 0x00, 0x12, 0x34, 0x57, 0x00}, false), 0x89), kMemWrongPin | 2);
    EXPECT_EQ(Result(bench.command({}, {0x02, 0x1C, 0x00, 0x00, 0x12, 0x34, 0x56, 0x00}, false), 0x89), kMemOk);
    EXPECT_EQ(Result(bench.command({}, {0x02, 0x1F}, false), 0x8C), 0x0F);  // selected and verified
    const uint64_t before = bench.port.nowUs();
    bench.times.clear();
    EXPECT_EQ(Result(bench.command(data, {0x02, 0x03, 0x00, 0, 0, 0, 0x40}), 0x89), kMemOk);
    EXPECT_GE(bench.times.front() - before, 13 * MemoryCard::kWriteUsPerByte);  // EEPROM programming time
    EXPECT_EQ(mem()->memory()[0x4C], 13);
    // Protect 0x40..0x41, then read data with protection.
    EXPECT_EQ(Result(bench.command({0, 0}, {0x02, 0x03, 0x01, 0, 0, 0, 0x40}), 0x89), kMemOk);
    EXPECT_EQ(ReaderBench::Gather(bench.command({}, {0x02, 0x1D, 0x00, 0, 0, 0, 0x3F, 0x03}, false)),
              (Bytes{0xC0, 1, 2, 0, 1, 1}));
    EXPECT_EQ(Result(bench.command({9}, {0x02, 0x03, 0x00, 0, 0, 0, 0x41}), 0x89), kMemProtected);
    // Change the PIN; end the session; the old PIN no longer works.
    EXPECT_EQ(Result(bench.command({}, {0x02, 0x1E, 0x00, 0x00, 0x65, 0x43, 0x21, 0x00}, false), 0x89), kMemOk);
    EXPECT_EQ(Result(bench.command({}, {0x02, 0x20}, false), 0x89), kMemOk);
    EXPECT_EQ(Result(bench.command(data, {0x02, 0x03, 0x00, 0, 0, 0, 0x40}), 0x89), kMemPinRequired);
    EXPECT_EQ(Result(bench.command({}, {0x02, 0x1C, 0x00, 0x00, 0x12, 0x34, 0x56, 0x00}, false), 0x89), kMemWrongPin | 2);
    // Power-off keeps the selection: the next read powers the card again.
    EXPECT_TRUE(bench.command({}, {0x02, 0x0B}, false).empty());
    EXPECT_EQ(ReaderBench::Gather(bench.command({}, {0x02, 0x04, 0x00, 0, 0, 0, 0x4C, 0x01}, false)), Bytes{13});
}

TEST_F(MemoryReaderTest, EmptyWriteAndOtherRefusals) {
    bench.command({}, {0x02, 0x02, 0x00}, false);
    EXPECT_EQ(Result(bench.command({1}, {0x02, 0x03, 0x00, 0, 0, 0, 0x40}), 0x89), kMemPinRequired);
    bench.command({}, {0x02, 0x1C, 0x00, 0x00, 0x12, 0x34, 0x56}, false);
    EXPECT_EQ(Result(bench.command({}, {0x02, 0x03, 0x00, 0, 0, 0, 0x40}), 0x89), kMemOutOfRange);  // nothing to write
    EXPECT_EQ(Result(bench.command({}, {0x02, 0x1D, 0x01, 0, 0, 0, 0, 0x01}, false), 0x89), kMemBadZone);
    EXPECT_EQ(Result(bench.command({}, {0x02, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x00}, false), 0x89), kMemBadParameter);
    // A processor card cannot be selected as a memory card.
    bench.reader.removeCard();
    bench.drain();
    EXPECT_EQ(Result(bench.command({}, {0x02, 0x02, 0x00}, false), 0x88), kMemNoCard);
    EXPECT_EQ(Result(bench.command({}, {0x02, 0x1F}, false), 0x8C), 0x00);
    Insert("t0");
    EXPECT_EQ(Result(bench.command({}, {0x02, 0x02, 0x00}, false), 0x88), kMemWrongCard);
    EXPECT_EQ(Result(bench.command({}, {0x02, 0x04, 0, 0, 0, 0, 0, 1}, false), 0x89), kMemWrongCard);
}

TEST_F(ReaderTest, UnplugPowersTheCardDownAndEndsTheSessions) {
    Insert("memory");
    bench.command({}, {0x02, 0x02, 0x00}, false);
    bench.command({}, {0x02, 0x1C, 0x00, 0x00, 0x12, 0x34, 0x56}, false);
    bench.reader.disconnect();
    EXPECT_FALSE(bench.reader.cardPowered());
    EXPECT_FALSE(bench.reader.memorySelected());
    bench.reader.connect(&bench.port);
    EXPECT_EQ(bench.command({}, {0x02, 0x04, 0, 0, 0, 0, 0, 1}, false), (Packets{Packet({0x02, 0x89, kMemNotSelected})}));
    EXPECT_FALSE(bench.reader.card()->asMemoryCard()->verified());
}

TEST_F(MemoryReaderTest, RemovalEndsTheSelection) {
    bench.command({}, {0x02, 0x02, 0x00}, false);
    bench.reader.removeCard();
    bench.drain();
    EXPECT_FALSE(bench.reader.memorySelected());
    Insert("memory");
    EXPECT_EQ(Result(bench.command({}, {0x02, 0x04, 0, 0, 0, 0, 0, 1}, false), 0x89), kMemNotSelected);
}

// --- vendor requests ---

class VendorTest : public ReaderTest {
protected:
    usb::Status Request(uint8_t request, uint16_t value = 0, uint16_t index = 0, Bytes data = {}, uint8_t type = 0x40) {
        usb::ControlSetup s;
        s.requestType = type;
        s.request = request;
        s.value = value;
        s.index = index;
        s.length = static_cast<uint16_t>(data.size());
        usb::Status result = 12345;
        bench.reader.controlTransfer(s, data, [&](usb::Status st, usb::Bytes) { result = st; });
        bench.port.runAll();
        EXPECT_NE(result, 12345) << "request not completed";
        return result;
    }
    static Bytes Image(uint8_t major, uint8_t minor, uint8_t build, size_t bodyLength, bool goodSum = true) {
        Bytes img(16 + bodyLength);
        img[0] = 'V';
        img[1] = 'X';
        img[2] = 'F';
        img[3] = 'W';
        img[4] = major;
        img[5] = minor;
        img[6] = build;
        img[8] = static_cast<uint8_t>(bodyLength);
        img[9] = static_cast<uint8_t>(bodyLength >> 8);
        uint16_t sum = 0;
        for (size_t i = 0; i < bodyLength; ++i) {
            img[16 + i] = static_cast<uint8_t>(i * 13);
            sum = static_cast<uint16_t>(sum + img[16 + i]);
        }
        if (!goodSum) ++sum;
        img[12] = static_cast<uint8_t>(sum);
        img[13] = static_cast<uint8_t>(sum >> 8);
        return img;
    }
};

TEST_F(VendorTest, MaintenanceRequestsNeedMaintenanceMode) {
    EXPECT_EQ(Request(kReqEraseImage), usb::kStatusUnsuccessful);
    EXPECT_EQ(Request(kReqWriteBlock, 0, 0, {1}), usb::kStatusUnsuccessful);
    EXPECT_EQ(Request(kReqInstallImage), usb::kStatusUnsuccessful);
    EXPECT_EQ(Request(kReqEnterMaintenance), usb::kStatusSuccess);
    EXPECT_TRUE(bench.reader.maintenanceMode());
    EXPECT_EQ(bench.command({}, {0x02, 0x10}, false)[0][5], 0x1F);  // maintenance bit in the features
    EXPECT_EQ(Request(kReqEraseImage), usb::kStatusSuccess);
    EXPECT_EQ(Request(kReqInstallImage), usb::kStatusUnsuccessful);  // nothing written yet
}

TEST_F(VendorTest, FirmwareImageWrittenAtOffsetsAndInstalled) {
    Request(kReqEnterMaintenance);
    Request(kReqEraseImage);
    const Bytes img = Image(3, 4, 7, 5000);
    for (size_t off = 0; off < img.size(); off += 0x1000) {
        const size_t n = std::min<size_t>(0x1000, img.size() - off);
        EXPECT_EQ(Request(kReqWriteBlock, 0, static_cast<uint16_t>(off), Bytes(img.begin() + off, img.begin() + off + n)),
                  usb::kStatusSuccess);
    }
    // Bounds: a block must fit the 16 KiB area and carry data.
    EXPECT_EQ(Request(kReqWriteBlock, 0, 0x3000, Bytes(0x1000, 0xFF)), usb::kStatusSuccess);
    EXPECT_EQ(Request(kReqWriteBlock, 0, 0x3001, Bytes(0x1000, 0xFF)), usb::kStatusUnsuccessful);
    EXPECT_EQ(Request(kReqWriteBlock, 0, 0), usb::kStatusUnsuccessful);
    EXPECT_EQ(Request(kReqInstallImage), usb::kStatusSuccess);
    EXPECT_EQ(bench.command({}, {0x02, 0x0E}, false), (Packets{Packet({0x02, 0x83, 7, 4, 3})}));
    // A bad checksum is refused and leaves the version.
    Request(kReqEraseImage);
    const Bytes bad = Image(9, 9, 9, 100, false);
    Request(kReqWriteBlock, 0, 0, bad);
    EXPECT_EQ(Request(kReqInstallImage), usb::kStatusUnsuccessful);
    EXPECT_EQ(bench.command({}, {0x02, 0x0E}, false), (Packets{Packet({0x02, 0x83, 7, 4, 3})}));
}

TEST_F(VendorTest, ParametersResetAndRefusals) {
    EXPECT_EQ(Request(kReqSetParameter, kParamCardClockKHz, 8000), usb::kStatusSuccess);
    EXPECT_EQ(bench.command({}, {0x02, 0x10}, false)[0][2], 0x1F);  // 8000 = 0x1F40
    EXPECT_EQ(Request(kReqSetParameter, kParamCardClockKHz, 999), usb::kStatusUnsuccessful);
    EXPECT_EQ(Request(kReqSetParameter, 0x0077, 1), usb::kStatusUnsuccessful);
    EXPECT_EQ(Request(kReqSetParameter, kParamFrameUs, 2000), usb::kStatusSuccess);
    EXPECT_EQ(bench.reader.options().frameUs, 2000u);
    Request(kReqEnterMaintenance);
    Insert("t0");
    ColdReset();
    EXPECT_EQ(Request(kReqResetReader), usb::kStatusSuccess);
    EXPECT_FALSE(bench.reader.maintenanceMode());
    EXPECT_FALSE(bench.reader.cardPowered());
    EXPECT_EQ(bench.reader.options().cardClockHz, 4000000u);
    EXPECT_EQ(bench.reader.options().frameUs, 1000u);
    // Wrong request type, unknown request, data where none belongs.
    EXPECT_EQ(Request(kReqEnterMaintenance, 0, 0, {}, 0xC0), usb::kStatusUnsuccessful);
    EXPECT_EQ(Request(0x42), usb::kStatusUnsuccessful);
    EXPECT_EQ(Request(kReqEnterMaintenance, 0, 0, {1}), usb::kStatusUnsuccessful);
}

TEST(ReaderTrace, RecordsEveryPacketWithItsTime) {
    ReaderBench b;
    std::vector<TraceRecord> records;
    b.reader.setTrace([&](const TraceRecord& r) { records.push_back(r); });
    b.reader.insertCard(MakeCard("t1"));
    b.drain();
    b.command({}, {0x02, 0x01}, false);
    size_t host = 0, reader = 0;
    for (const TraceRecord& r : records) {
        if (r.kind == TraceRecord::Kind::HostPacket) ++host;
        if (r.kind == TraceRecord::Kind::ReaderPacket) ++reader;
        EXPECT_FALSE(FormatTrace(r).empty());
    }
    EXPECT_EQ(host, 1u);
    EXPECT_EQ(reader, 4u);  // the insertion event and three ATR packets
    const std::string line = FormatTrace(records.back());
    EXPECT_NE(line.find("ms <rdr"), std::string::npos) << line;
    EXPECT_NE(DescribePacket(Packet({0x02, 0x14, 7, 1, 0, 3, 5, 4}), true).find("CMD_T1_EXCHANGE"), std::string::npos);
}

}  // namespace
}  // namespace vx::emu
