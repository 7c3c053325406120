// Reads submitted, cancelled and served from several threads at once: every
// request completes exactly once and no packet is lost or served twice.
#include "tests/usb/bus_fixture.h"

#include <atomic>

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

}  // namespace
}  // namespace vx::usb::testing
