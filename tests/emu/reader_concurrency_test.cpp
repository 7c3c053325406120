// Cards inserted and removed from another thread while the reader runs
// commands: the slot requests reach the device's context through the port.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "emu/reader/reader.h"
#include "tests/emu/fake_port.h"

namespace vx::emu {
namespace {

TEST(ReaderConcurrency, SlotRequestsFromAToolThread) {
    test::ReaderBench bench;
    std::atomic<bool> stop{false};
    std::thread tool([&] {
        for (int i = 0; i < 200; ++i) {
            bench.reader.insertCard(MakeCard(i % 2 ? "t1" : "t0"));
            bench.reader.removeCard();
        }
        bench.reader.insertCard(MakeCard("t1"));
        stop = true;
    });
    size_t events = 0;
    while (!stop) {
        bench.write(test::Packet({0x02, 0x09}));
        for (const auto& p : bench.drain())
            if (p[0] == 0x02 && p[1] == 0x81) ++events;
    }
    tool.join();
    for (const auto& p : bench.drain())
        if (p[0] == 0x02 && p[1] == 0x81) ++events;
    // 401 insertions and removals, each seen once, the last leaving a card in.
    EXPECT_EQ(events, 401u);
    ASSERT_NE(bench.reader.card(), nullptr);
    EXPECT_EQ(bench.reader.card()->profile(), "t1");
}

TEST(ReaderConcurrency, RequestsRacingADisconnect) {
    test::FakePort port;
    Reader reader;
    reader.connect(&port);
    std::thread tool([&] {
        for (int i = 0; i < 500; ++i) reader.insertCard(MakeCard("t0"));
    });
    port.advance(1000);
    reader.disconnect();
    tool.join();
    // Whatever came after the disconnect waits for the next connect.
    reader.connect(&port);
    port.runAll();
    reader.outTransfer(0x02, test::Packet({0x02, 0x09}));
    port.runAll();
    const auto got = port.take();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().packet[1], 0x82);
    reader.disconnect();
}

}  // namespace
}  // namespace vx::emu
