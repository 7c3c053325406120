// The vendor reader function: routing, the reader-information record and the
// one-byte answer of the maintenance codes. The vendor request itself is
// played by a stand-in here (its own tests drive the USB side).
#include <deque>

#include "tests/vendor/vendor_fixture.h"

namespace {

// Outcomes for the coming vendor requests, front first; once the queue is empty, requests succeed.
// Both globals outlive a single test, so the fixture clears them in SetUp.
std::deque<NTSTATUS> g_VendorResults;
std::vector<ULONG> g_VendorCalls;

}  // namespace

// Stands outside the unnamed namespaces because the driver code has to link against it. It records
// the control code of each request before choosing the result, so failed requests are counted too.
NTSTATUS ReaderVendorRequest(PSMARTCARD_EXTENSION SmartcardExtension) {
    g_VendorCalls.push_back(SmartcardExtension->MajorIoControlCode);
    if (g_VendorResults.empty()) return STATUS_SUCCESS;
    NTSTATUS s = g_VendorResults.front();
    g_VendorResults.pop_front();
    return s;
}

namespace {

using Bytes = std::vector<UCHAR>;

class VendorIoctlTest : public VendorTest {
protected:
    void SetUp() override {
        VendorTest::SetUp();
        g_VendorResults.clear();
        g_VendorCalls.clear();
        // Firmware 2.1 build 5, as read at first use.
        ext_->VendorAttr.IfdVersion.VersionMajor = 2;
        ext_->VendorAttr.IfdVersion.VersionMinor = 1;
        ext_->VendorAttr.IfdVersion.BuildNumber = 5;
    }
};

// ---------------------------------------------------------------- reader information

TEST_F(VendorIoctlTest, ReaderInfoFromTheReadersAnswer) {
    // The answer carries its values high byte first and the record low byte first: 12 34 becomes
    // 34 12 00 00 at offset 4, and 56 78 becomes 78 56 00 00 at offset 8.
    fake_.Replies = {ControlReply(RSP_READER_INFO, {0x12, 0x34, 0x56, 0x78, 0x00, 0x00})};
    ASSERT_EQ(Call(IOCTL_RDR_GET_INFO, {}, 16), STATUS_SUCCESS);
    EXPECT_EQ(WrittenBytes(), (std::vector<Bytes>{{0x02, 0x10, 0, 0, 0, 0, 0, 0}}));
    // No standing read is up in this test, so the answer comes by a direct read.
    EXPECT_EQ(fake_.DirectReadLimits, (std::vector<LONG>{1900}));
    EXPECT_EQ(Reply(16), (Bytes{0x05, 0x01, 0x02, 0x00, 0x34, 0x12, 0x00, 0x00, 0x78, 0x56, 0x00, 0x00, 0x03, 0x00,
                                0x00, 0x00}));
    EXPECT_EQ(information_, 16u);
    EXPECT_TRUE(GuardIntact());
}

// A missing or foreign answer is no error to the caller: the call succeeds with all 16 bytes, and
// only the state at offset 12 tells. The last two rows carry the same 12 34 56 78 as a good
// answer, so they prove that the kind of packet decides and not its contents.
TEST_F(VendorIoctlTest, ReaderInfoWithoutAnAnswerSaysSoInItsState) {
    const struct {
        const char* name;
        FakeReply reply;
        bool standingRead;
    } cases[] = {
        {"silent reader", NoPacket(STATUS_TIMEOUT), false},
        {"read failed", NoPacket(STATUS_DEVICE_NOT_CONNECTED), false},
        {"silent through the standing read", NoPacket(STATUS_TIMEOUT), true},
        {"standing read ended empty", NoPacket(STATUS_SUCCESS), true},
        {"another packet", ControlReply(RSP_VERSION, {0x12, 0x34, 0x56, 0x78}), false},
        {"a data packet", DataReply({0x84, 0x12, 0x34, 0x56, 0x78}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each row, because a call may change the flag and the loop does not reset
        // the link.
        reader_.StatusReadPending = c.standingRead;
        fake_.Replies = {c.reply};
        ASSERT_EQ(Call(IOCTL_RDR_GET_INFO, {}, 16), STATUS_SUCCESS);
        EXPECT_EQ(Reply(16),
                  (Bytes{0x05, 0x01, 0x02, 0x00, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(information_, 16u);
    }
}

// With the standing read up, the answer has to come through that read and its listener, as no
// direct read is made. The read is used up by the answer, so it must be started once more, and the
// restart flag must end up clear.
TEST_F(VendorIoctlTest, ReaderInfoThroughTheStandingReadWaits1900MsAndRestartsIt) {
    StandingReadUp();
    fake_.Replies = {ControlReply(RSP_READER_INFO, {0, 1, 0, 2})};
    ASSERT_EQ(Call(IOCTL_RDR_GET_INFO, {}, 16), STATUS_SUCCESS);
    EXPECT_EQ(fake_.ListenerWaitLimits, (std::vector<ULONG>{1900}));
    EXPECT_EQ(fake_.StatusReadStarts, 1);
    EXPECT_FALSE(reader_.RestartStatusRead);
    EXPECT_EQ(reply_[12], READER_INFO_STATE_ANSWERED);
}

// Here the restart flag is set but no read is pending. The direct read must neither start the
// standing read nor clear the flag, or the restart still owed would be lost.
TEST_F(VendorIoctlTest, ReaderInfoByDirectReadLeavesAStandingReadOwedByAnEarlierCommandToTheNext) {
    reader_.RestartStatusRead = TRUE;
    fake_.Replies = {ControlReply(RSP_READER_INFO, {0, 1, 0, 2})};
    ASSERT_EQ(Call(IOCTL_RDR_GET_INFO, {}, 16), STATUS_SUCCESS);
    EXPECT_EQ(fake_.StatusReadStarts, 0);
    EXPECT_TRUE(reader_.RestartStatusRead);
}

// State 4 with the values 0 and 0xFFFF separates this case from a silent reader, which gives the
// same values with state 0.
TEST_F(VendorIoctlTest, ReaderInfoInMaintenanceModeAsksNothing) {
    reader_.MaintenanceMode = TRUE;
    ASSERT_EQ(Call(IOCTL_RDR_GET_INFO, {}, 16), STATUS_SUCCESS);
    EXPECT_TRUE(fake_.Written.empty());
    EXPECT_EQ(Reply(16), (Bytes{0x05, 0x01, 0x02, 0x00, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 4, 0, 0, 0}));
    EXPECT_EQ(information_, 16u);
}

TEST_F(VendorIoctlTest, ReaderInfoNeedsSixteenBytesAndAnInitialisedReader) {
    // One byte short and no buffer at all end alike: refused before a packet is sent, with the
    // count still at its sentinel.
    EXPECT_EQ(Call(IOCTL_RDR_GET_INFO, {}, 15), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Call(IOCTL_RDR_GET_INFO, {}, -1), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(fake_.Written.empty());
    EXPECT_EQ(information_, kCountNotWritten);
    EXPECT_TRUE(GuardIntact());

    reader_.ReaderInitialized = FALSE;
    EXPECT_EQ(Call(IOCTL_RDR_GET_INFO, {}, 16), STATUS_SUCCESS);
    // A count of 0 differs from the sentinel, so it proves that the driver stored it. The guard
    // value in reply byte 0 proves that no data was written.
    EXPECT_EQ(information_, 0u);
    EXPECT_TRUE(fake_.Written.empty());
    EXPECT_EQ(reply_[0], kGuard);
}

// ---------------------------------------------------------------- maintenance codes

TEST_F(VendorIoctlTest, GatedCodesOutsideMaintenanceModeAnswerOneAndReachNothing) {
    // Maintenance mode is off after SetUp. The refusal shows only in the reply byte, as the status
    // is success and the count 1.
    for (ULONG code : {IOCTL_RDR_REQUEST_10, IOCTL_RDR_SEND_BLOCK, IOCTL_RDR_REQUEST_16}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(Call(code, Bytes(4108, 0), 1), STATUS_SUCCESS);
        EXPECT_EQ(reply_[0], RDR_REPLY_FAILED);
        EXPECT_EQ(information_, 1u);
    }
    EXPECT_TRUE(g_VendorCalls.empty());
}

TEST_F(VendorIoctlTest, MaintenanceCodesAnswerTheOutcomeOfTheVendorRequestInOneByte) {
    const ULONG gated[] = {IOCTL_RDR_REQUEST_10, IOCTL_RDR_SEND_BLOCK, IOCTL_RDR_REQUEST_16};
    const ULONG open[] = {IOCTL_RDR_ENTER_MAINTENANCE, IOCTL_RDR_REQUEST_50, IOCTL_RDR_REQUEST_60,
                          IOCTL_RDR_REQUEST_50_B};
    std::vector<ULONG> codes;
    for (ULONG c : open) codes.push_back(c);
    for (ULONG c : gated) codes.push_back(c);
    // Set for all seven codes so that the gated three get through as well. This test therefore
    // does not show that the other four work outside the mode.
    reader_.MaintenanceMode = TRUE;
    for (ULONG code : codes) {
        for (NTSTATUS result : {STATUS_SUCCESS, STATUS_IO_TIMEOUT, STATUS_INSUFFICIENT_RESOURCES,
                                STATUS_INVALID_DEVICE_REQUEST}) {
            SCOPED_TRACE(::testing::Message() << std::hex << code << " " << result);
            // Cleared for each of the 28 rows, so that the comparison below proves exactly one
            // vendor request per call.
            g_VendorCalls.clear();
            g_VendorResults = {result};
            EXPECT_EQ(Call(code, Bytes(4108, 0), 1), result);
            EXPECT_EQ(g_VendorCalls, (std::vector<ULONG>{code}));
            // The byte and its count of 1 are written on failure too, while the vendor request's
            // own status is passed on unchanged.
            EXPECT_EQ(reply_[0], result == STATUS_SUCCESS ? RDR_REPLY_DONE : RDR_REPLY_FAILED);
            EXPECT_EQ(information_, 1u);
            EXPECT_TRUE(GuardIntact());
        }
    }
}

TEST_F(VendorIoctlTest, MaintenanceCodesWithoutAReplyByteAreRefused) {
    reader_.MaintenanceMode = TRUE;
    for (ULONG code : {IOCTL_RDR_REQUEST_10, IOCTL_RDR_SEND_BLOCK, IOCTL_RDR_REQUEST_16, IOCTL_RDR_ENTER_MAINTENANCE,
                       IOCTL_RDR_REQUEST_50, IOCTL_RDR_REQUEST_60, IOCTL_RDR_REQUEST_50_B}) {
        // 0 hands over a buffer pointer with length 0, and -1 a null pointer. Both must be refused
        // before the vendor request goes out, or the reader would act without the caller learning
        // the outcome.
        for (int reply : {0, -1}) {
            SCOPED_TRACE(::testing::Message() << std::hex << code << " " << reply);
            EXPECT_EQ(Call(code, Bytes(4108, 0), reply), STATUS_BUFFER_TOO_SMALL);
            EXPECT_EQ(information_, kCountNotWritten);
            EXPECT_TRUE(GuardIntact());
        }
    }
    EXPECT_TRUE(g_VendorCalls.empty());
}

TEST_F(VendorIoctlTest, NopAndUnknownCodesSucceedWithNoData) {
    // The reply buffer has room for 8 bytes, so the count of 0 comes from the code and not from a
    // lack of space.
    for (ULONG code : {IOCTL_RDR_NOP, (ULONG)SCARD_CTL_CODE(2306), (ULONG)SCARD_CTL_CODE(2400)}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(Call(code, {}, 8), STATUS_SUCCESS);
        EXPECT_EQ(information_, 0u);
        EXPECT_TRUE(fake_.Written.empty());
        EXPECT_EQ(reply_[0], kGuard);
    }
    EXPECT_TRUE(g_VendorCalls.empty());
}

TEST_F(VendorIoctlTest, MemoryCardCodesReachTheMemoryCardOperations) {
    // Set beforehand to a value the query does not bring itself. Reading 2 afterwards shows that
    // the code returns the stored status and that a successful query leaves it alone.
    reader_.LastMemoryStatus = 2;
    fake_.Replies = {ControlReply(RSP_MEM_QUERY, {0x3C})};
    ASSERT_EQ(Call(IOCTL_MEM_QUERY, {}, 1), STATUS_SUCCESS);
    EXPECT_EQ(reply_[0], 0x3C);
    ASSERT_EQ(Call(IOCTL_MEM_GET_LAST_STATUS, {}, 1), STATUS_SUCCESS);
    EXPECT_EQ(reply_[0], 2);
}

}  // namespace
