// Reads submitted, cancelled and served from several threads at once: every
// request completes exactly once and no packet is lost or served twice.
#include "tests/usb/bus_fixture.h"

#include <array>
#include <atomic>
#include <string>
#include <thread>

namespace vx::usb::testing {
namespace {

TEST_F(BusTest, ReadsCancelsAndPacketsRaceCleanly) {
    configure();
    constexpr int kReads = 200;
    constexpr int kPackets = 120;
    std::vector<std::unique_ptr<Submission>> subs(kReads);
    std::vector<URB> urbs(kReads);
    std::vector<std::array<uint8_t, 8>> bufs(kReads);
    std::atomic<int> submitted{0};
    host::Thread reader = host::spawn("reader", [&] {
        for (int i = 0; i < kReads; ++i) {
            urbs[i] = transferUrb(in_, true, bufs[i].data(), 8);
            subs[i] = submit(&urbs[i]);
            submitted.store(i + 1, std::memory_order_release);
        }
    });
    host::Thread canceller = host::spawn("canceller", [&] {
        for (int i = 0; i < kReads; i += 3) {
            while (submitted.load(std::memory_order_acquire) <= i) host::sleepUs(10);
            IoCancelIrp(subs[i]->irp);
        }
    });
    host::Thread device = host::spawn("device", [&] {
        for (int p = 0; p < kPackets; ++p) {
            send({kStatusSuccess, {2, 0x81, static_cast<uint8_t>(p), 0, 0, 0, 0, 0}});
            if (p % 7 == 0) host::sleepUs(5);
        }
    });
    reader.join();
    canceller.join();
    device.join();
    host::waitIdle();
    URB ab = pipeUrb(URB_FUNCTION_ABORT_PIPE, in_);
    EXPECT_EQ(submitSync(&ab), STATUS_SUCCESS);
    std::vector<int> seen(kPackets, 0);
    int served = 0;
    for (int i = 0; i < kReads; ++i) {
        NTSTATUS st = subs[i]->wait();
        if (st == STATUS_SUCCESS) {
            ++served;
            ++seen[bufs[i][2]];
        } else {
            EXPECT_EQ(st, STATUS_CANCELLED);
        }
    }
    EXPECT_EQ(served + static_cast<int>(bus_->queuedIn(pdo_, 0x81)), kPackets);
    for (int p = 0; p < kPackets; ++p) EXPECT_LE(seen[p], 1) << p;
    subs.clear();
}

// Reads keep coming while the device is pulled out: each ends, either with
// the unplug or at once after it, and always as "not connected" (never as an
// unknown pipe, never left pending).
TEST_F(BusTest, ReadsSubmittedAcrossAnUnplugAllEnd) {
    constexpr int kRounds = 150;
    constexpr int kMaxReads = 64;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            bus_->destroy(pdo_);
            pdo_ = bus_->plug(&dev_);
            ASSERT_NE(pdo_, nullptr);
        }
        configure();
        std::vector<std::unique_ptr<Submission>> subs;
        std::vector<URB> urbs(kMaxReads);
        std::vector<std::array<uint8_t, 8>> bufs(kMaxReads);
        host::Thread reader = host::spawn("reader", [&] {
            for (int i = 0; i < kMaxReads; ++i) {
                urbs[i] = transferUrb(in_, true, bufs[i].data(), 8);
                subs.push_back(submit(&urbs[i]));
                if (subs.back()->dispatch != STATUS_PENDING) break;  // the device is gone
            }
        });
        host::Thread unplug = host::spawn("unplug", [&] {
            if (round % 2) host::sleepUs(1);
            bus_->disconnect(pdo_);
        });
        reader.join();
        unplug.join();
        host::waitIdle();
        for (size_t i = 0; i < subs.size(); ++i) {
            if (!subs[i]->done()) {
                ADD_FAILURE() << "read " << i << " never completed";
                IoCancelIrp(subs[i]->irp);
            }
            EXPECT_EQ(subs[i]->wait(), STATUS_DEVICE_NOT_CONNECTED) << "read " << i;
        }
        subs.clear();
    }
}

// Device timers set from a thread of its own (a card moved by a test or a
// tool) while earlier ones fall due in the timer thread.
TEST_F(BusTest, TimersSetFromAnotherThreadWhileOthersRun) {
    constexpr int kTimers = 400;
    std::atomic<int> ran{0};
    DevicePort* port = dev_.port;
    // A thread outside the run (as a tool's or a daemon's own thread is), so
    // that the timer thread runs what falls due while it goes on setting.
    std::thread setter([&] {
        for (int i = 0; i < kTimers; ++i) port->schedule(0, [&] { ++ran; });
    });
    setter.join();
    host::advance(1);
    EXPECT_EQ(ran.load(), kTimers);
}

}  // namespace
}  // namespace vx::usb::testing
