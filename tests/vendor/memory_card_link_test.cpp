// Memory-card reads over the real reader link and host kernel: the first reply
// through the standing read, the rest by direct reads, the reader answering
// from the host's timer thread while the command thread waits.
#include <atomic>
#include <vector>

#include "driver/vendor/vendor_codes.h"
#include "driver/vendor/vendor_ioctl.h"
#include "tests/link/link_fixture.h"

namespace {

using linktest::Packet;
using Bytes = std::vector<UCHAR>;

class MemoryCardLinkTest : public linktest::LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        reader()->ReaderInitialized = TRUE;
        reader()->MemoryCardSelected = TRUE;
        ext()->ReaderCapabilities.CurrentState = SCARD_PRESENT;
    }

    NTSTATUS Read(ULONG readLength) {
        request_.assign(12, 0);
        request_[0] = 0x07;
        request_[4] = (UCHAR)readLength;
        reply_.assign(readLength + 8, 0xA5);
        information_ = 0xDEADBEEF;
        ext()->MajorIoControlCode = IOCTL_MEM_READ;
        ext()->IoRequest.RequestBuffer = request_.data();
        ext()->IoRequest.RequestBufferLength = (ULONG)request_.size();
        ext()->IoRequest.ReplyBuffer = reply_.data();
        ext()->IoRequest.ReplyBufferLength = readLength;
        ext()->IoRequest.Information = &information_;
        return VendorIoctl(ext());
    }

    // The reader answers the read command with these packets, each a little
    // later than the one before, from the timer thread.
    void AnswerReadWith(std::vector<linktest::ReadCompletion> answers) {
        answers_ = std::move(answers);
        bus().onWrite = [this](const ReaderPacket& p) {
            if (p.Kind != PKT_CONTROL || p.Code != CMD_MEM_READ) return;
            uint64_t at = 100 * 1000;  // microseconds
            for (const auto& a : answers_) {
                vx::host::schedule(at, [this, a] { bus().deliver(a); });
                at += 100 * 1000;
            }
        };
    }

    std::vector<linktest::ReadCompletion> answers_;
    Bytes request_;
    Bytes reply_;
    ULONG_PTR information_ = 0;
};

TEST_F(MemoryCardLinkTest, ReadTakesItsFirstReplyThroughTheStandingReadAndRestartsIt) {
    auto tracking = track();
    ASSERT_TRUE(reader()->StatusReadPending);
    AnswerReadWith({Packet({0x01, 0x06, 1, 2, 3, 4, 5, 6}), Packet({0x01, 0x04, 7, 8, 9, 10})});
    ASSERT_EQ(Read(10), STATUS_SUCCESS);
    EXPECT_EQ(information_, 10u);
    EXPECT_EQ(Bytes(reply_.begin(), reply_.begin() + 11), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xA5}));
    vx::host::waitIdle();
    EXPECT_TRUE(reader()->StatusReadPending);  // issued again at the end
    EXPECT_EQ(bus().pendingReads(), 1u);
    EXPECT_FALSE(tracking.done());
    tracking.cancel();
    ASSERT_TRUE(tracking.wait(0));
}

TEST_F(MemoryCardLinkTest, CardRemovedDuringTheDataCompletesTrackingAndLeavesTheReadToTheNextCommand) {
    auto tracking = track();
    AnswerReadWith({Packet({0x01, 0x06, 1, 2, 3, 4, 5, 6}), Packet({0x02, 0x81, 0x00})});
    EXPECT_EQ(Read(10), STATUS_NO_MEDIA);
    ASSERT_TRUE(tracking.wait(0));
    EXPECT_EQ(tracking.status(), STATUS_SUCCESS);
    EXPECT_EQ(ext()->ReaderCapabilities.CurrentState, (ULONG)SCARD_ABSENT);
    EXPECT_FALSE(reader()->MemoryCardSelected);
    EXPECT_EQ(reader()->LastMemoryStatus, MEM_STATUS_REFUSED);
    vx::host::waitIdle();
    EXPECT_FALSE(reader()->StatusReadPending);
    EXPECT_EQ(bus().pendingReads(), 0u);
    EXPECT_TRUE(reader()->RestartStatusRead);

    // The next memory-card request ends by issuing the standing read again.
    ext()->MajorIoControlCode = IOCTL_MEM_GET_LAST_STATUS;
    ext()->IoRequest.ReplyBufferLength = 1;
    ASSERT_EQ(VendorIoctl(ext()), STATUS_SUCCESS);
    EXPECT_EQ(reply_[0], MEM_STATUS_REFUSED);
    vx::host::waitIdle();
    EXPECT_EQ(bus().pendingReads(), 1u);
}

TEST_F(MemoryCardLinkTest, ASilentReaderEndsTheReadWithAnIoTimeOutAfterReplyTimeout) {
    auto tracking = track();
    AnswerReadWith({Packet({0x01, 0x02, 1, 2})});
    uint64_t start = nowMs();
    EXPECT_EQ(Read(10), STATUS_IO_TIMEOUT);
    EXPECT_EQ(nowMs() - start, 100u + REPLY_TIMEOUT_DEFAULT_MS);
    vx::host::waitIdle();
    EXPECT_EQ(bus().pendingReads(), 1u);  // restarted
    tracking.cancel();
    ASSERT_TRUE(tracking.wait(0));
}

void Spin(int n) {
    std::atomic<int> k{0};
    while (k.load(std::memory_order_relaxed) < n) k.fetch_add(1, std::memory_order_relaxed);
}

// The card leaves while a read is being admitted and sent: whichever comes
// first, the read ends with a clear status, the tracking request completes
// once, and nothing is left behind.
TEST_F(MemoryCardLinkTest, CardRemovalRacingAReadEndsItCleanly) {
    int refused = 0, other = 0;
    for (int i = 0; i < 200; ++i) {
        reader()->MemoryCardSelected = TRUE;
        reader()->LastMemoryStatus = 0;
        ext()->ReaderCapabilities.CurrentState = SCARD_PRESENT;
        auto tracking = track();
        ASSERT_TRUE(reader()->StatusReadPending);
        bus().onWrite = [this](const ReaderPacket& p) {
            if (p.Kind == PKT_CONTROL && p.Code == CMD_MEM_READ) bus().deliver(Packet({0x01, 0x01, 0xAA}));
        };
        NTSTATUS status;
        {
            // Staggered starts, by spinning rather than sleeping, so that the
            // removal lands before, during and after the admission.
            vx::host::Thread event = vx::host::spawn("removal", [&] {
                Spin((i % 8) * 2000);
                bus().deliver(Packet({0x02, 0x81, 0x00}));
            });
            Spin((i / 8 % 8) * 2000);
            status = Read(1);
            event.join();
        }
        ASSERT_TRUE(status == STATUS_SUCCESS || status == STATUS_INVALID_DEVICE_REQUEST || status == STATUS_NO_MEDIA ||
                    status == STATUS_IO_TIMEOUT)
            << std::hex << status;
        if (status == STATUS_INVALID_DEVICE_REQUEST && reader()->LastMemoryStatus == MEM_STATUS_REFUSED)
            ++refused;
        else
            ++other;
        ASSERT_TRUE(tracking.wait(0)) << i;
        EXPECT_EQ(tracking.status(), STATUS_SUCCESS);
        EXPECT_FALSE(reader()->MemoryCardSelected);
        bus().onWrite = nullptr;
        vx::host::waitIdle();
        bus().abortReads();
        vx::host::waitIdle();
        reader()->RestartStatusRead = FALSE;
        ASSERT_EQ(linkPoolBlocks(), 0u) << vx::host::poolReport();
    }
    EXPECT_EQ(refused + other, 200);
    RecordProperty("refused", refused);
    RecordProperty("sent", other);
}


// The select waits for the reader to take its command, however long that
// takes, as it waits for the answer; every other memory command gives the
// write 1000 ms.
TEST_F(MemoryCardLinkTest, SelectWaitsForTheReaderToTakeItsCommand) {
    bus().takeWritesAfterMs = 3000;
    bus().onWrite = [this](const ReaderPacket& p) {
        if (p.Kind == PKT_CONTROL && p.Code == CMD_MEM_SELECT) bus().deliver(Packet({0x02, 0x88, 0x5A}));
    };
    request_ = {0x07};
    reply_.assign(4, 0xA5);
    information_ = 0xDEADBEEF;
    ext()->MajorIoControlCode = IOCTL_MEM_SELECT;
    ext()->IoRequest.RequestBuffer = request_.data();
    ext()->IoRequest.RequestBufferLength = 1;
    ext()->IoRequest.ReplyBuffer = reply_.data();
    ext()->IoRequest.ReplyBufferLength = 1;
    ext()->IoRequest.Information = &information_;
    const uint64_t start = nowMs();
    ASSERT_EQ(VendorIoctl(ext()), STATUS_SUCCESS);
    EXPECT_EQ(nowMs() - start, 3000u);
    EXPECT_EQ(reply_[0], 0x5A);
    EXPECT_EQ(information_, 1u);
    EXPECT_EQ(bus().cancelledCount(), 0u);

    bus().onWrite = nullptr;
    request_.assign(12, 0);
    ext()->MajorIoControlCode = IOCTL_MEM_QUERY;
    ext()->IoRequest.RequestBuffer = request_.data();
    ext()->IoRequest.RequestBufferLength = 0;
    const uint64_t query = nowMs();
    EXPECT_EQ(VendorIoctl(ext()), STATUS_IO_TIMEOUT);  // MissingReplyStatus: the write ran out of time
    EXPECT_EQ(nowMs() - query, 1000u);
    EXPECT_EQ(bus().cancelledCount(), 1u);
}

}  // namespace
