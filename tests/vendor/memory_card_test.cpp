// Memory-card operations against a scripted link: the packets each one sends,
// what it stores, the status byte it leaves and when it restarts the standing
// read.
#include "driver/link/pipe_transfer.h"
#include "tests/vendor/vendor_fixture.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Builds the 12-byte request shared by read and read_ex: p0 at offset 0, the length at 4 and the
// operand at 8. Bytes 1 to 3 stay zero.
Bytes ReadRequest(UCHAR p0, ULONG length, ULONG operand) {
    Bytes r(12, 0);
    r[0] = p0;
    PutLe(r, 4, length);
    PutLe(r, 8, operand);
    return r;
}

// Builds the 268-byte write request: p0, a fixed 256-byte data field at offset 1, three zero
// bytes, then the length at 260 and the operand at 264. The data field is filled whatever the
// length, so a test can tell which bytes were sent.
Bytes WriteRequest(UCHAR p0, ULONG length, ULONG operand) {
    Bytes r(268, 0);
    r[0] = p0;
    // The pattern starts at 0x10 and wraps: data byte 240 is 0x00 and the last one, byte 255, is
    // 0x0F.
    for (int i = 0; i < 256; ++i) r[1 + i] = (UCHAR)(0x10 + i);
    PutLe(r, 260, length);
    PutLe(r, 264, operand);
    return r;
}

// Builds the 8-byte request of op_1c and op_1e: p0, p1, two zero bytes and the operand at offset
// 4.
Bytes OpRequest(UCHAR p0, UCHAR p1, ULONG operand) {
    Bytes r(8, 0);
    r[0] = p0;
    r[1] = p1;
    PutLe(r, 4, operand);
    return r;
}

// Gives these tests a suite name of their own and a base that the parameterized read tests can
// extend.
class MemoryCardTest : public VendorTest {};

// ---------------------------------------------------------------- admission

TEST_F(MemoryCardTest, EveryOperationOnACardBeforeSelectIsRefusedWithoutSendingOrRestarting) {
    // The requests and reply sizes are large enough for their operations, so the missing selection
    // is what gets them refused.
    const struct {
        ULONG code;
        Bytes request;
        int reply;
    } cases[] = {
        {IOCTL_MEM_GET_ATR, {}, 40},
        {IOCTL_MEM_READ, ReadRequest(0, 4, 0), 4},
        {IOCTL_MEM_READ_EX, ReadRequest(0, 4, 0), 8},
        {IOCTL_MEM_WRITE, WriteRequest(0, 4, 0), 1},
        {IOCTL_MEM_OP_1C, OpRequest(0, 0, 0), 1},
        {IOCTL_MEM_OP_1E, OpRequest(0, 0, 0), 1},
        {IOCTL_MEM_POWER_OFF, {}, 0},
        {IOCTL_MEM_OP_20, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        reader_.LastMemoryStatus = 0;
        reader_.RestartStatusRead = TRUE;  // left by an earlier command
        EXPECT_EQ(Call(c.code, c.request, c.reply), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(reader_.LastMemoryStatus, MEM_STATUS_REFUSED);
        EXPECT_TRUE(fake_.Written.empty());
        EXPECT_EQ(fake_.StatusReadStarts, 0);
        // A refusal at admission comes before the command starts, so it must not consume the flag:
        // the restart stays owed to a later command.
        EXPECT_TRUE(reader_.RestartStatusRead);
        EXPECT_EQ(information_, kCountNotWritten);
    }
    // With the flag down, the request that reads the status back has no standing read to restart.
    reader_.RestartStatusRead = FALSE;
    ASSERT_EQ(Call(IOCTL_MEM_GET_LAST_STATUS, {}, 1), STATUS_SUCCESS);
    EXPECT_EQ(reply_[0], MEM_STATUS_REFUSED);
    EXPECT_EQ(information_, 1u);
}

TEST_F(MemoryCardTest, BufferTooSmallOrMissingIsRefusedBeforeSendingAndKeepsTheStatusByte) {
    // The card is selected so that the card operations get past admission and it is the buffer
    // check that refuses them.
    Select();
    Bytes shortRead(11, 0);
    // Several rows miss by a single byte: 11 of the 12 request bytes of a read, 267 of 268 for a
    // write, 7 of 8 for op_1c, 4 reply bytes for a read of 5, and 9 for a read_ex of 5, which
    // needs 10.
    const struct {
        ULONG code;
        Bytes request;
        int reply;
        bool noRequest;
    } cases[] = {
        {IOCTL_MEM_QUERY, {}, 0, false},
        {IOCTL_MEM_QUERY, {}, -1, false},
        {IOCTL_MEM_READ, shortRead, 100, false},
        {IOCTL_MEM_READ, ReadRequest(0, 5, 0), 4, false},
        {IOCTL_MEM_READ, ReadRequest(0, 5, 0), 5, true},
        {IOCTL_MEM_READ, ReadRequest(0, 5, 0), -1, false},
        {IOCTL_MEM_READ_EX, ReadRequest(0, 5, 0), 5, false},
        {IOCTL_MEM_READ_EX, ReadRequest(0, 5, 0), 9, false},
        {IOCTL_MEM_WRITE, WriteRequest(0, 1, 0), 0, false},
        {IOCTL_MEM_WRITE, Bytes(267, 0), 1, false},
        {IOCTL_MEM_OP_1C, Bytes(7, 0), 1, false},
        {IOCTL_MEM_OP_1E, OpRequest(0, 0, 0), -1, false},
        {IOCTL_MEM_GET_LAST_STATUS, {}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.code << " reply " << std::dec << c.reply);
        // The status byte starts at 2 so that both clearing it and setting it to the refused value
        // would show.
        reader_.LastMemoryStatus = 2;
        reader_.RestartStatusRead = TRUE;
        EXPECT_EQ(Call(c.code, c.request, c.reply, c.noRequest), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(reader_.LastMemoryStatus, 2);
        EXPECT_TRUE(fake_.Written.empty());
        EXPECT_TRUE(reader_.RestartStatusRead);
        EXPECT_TRUE(GuardIntact());
    }
}

TEST_F(MemoryCardTest, ReadExWhoseDoubledLengthOverflowsIsRefusedInsteadOfWrapping) {
    Select();
    // 2 x 0x80000000 wraps to 0 and 2 x 0x80000001 to 2 in 32 bits; neither
    // fits any reply buffer.
    for (ULONG length : {0x80000000u, 0x80000001u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        // A 16-byte reply would hold the wrapped sizes 0 and 2, so a check done in 32 bits would
        // let the first two lengths through. The third wraps to 0xFFFFFFFE and is too large either
        // way.
        EXPECT_EQ(Call(IOCTL_MEM_READ_EX, ReadRequest(0, length, 0), 16), STATUS_BUFFER_TOO_SMALL);
        EXPECT_TRUE(fake_.Written.empty());
        EXPECT_TRUE(GuardIntact());
    }
}

// ---------------------------------------------------------------- select

TEST_F(MemoryCardTest, SelectOnAnAbsentCardIsRefusedWithStatusOne) {
    ext_->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    reader_.RestartStatusRead = TRUE;
    EXPECT_EQ(Call(IOCTL_MEM_SELECT, {7}, 1), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(reader_.LastMemoryStatus, MEM_STATUS_REFUSED);
    EXPECT_TRUE(fake_.Written.empty());
    EXPECT_TRUE(reader_.RestartStatusRead);  // untouched
    EXPECT_FALSE(reader_.MemoryCardSelected);
}

TEST_F(MemoryCardTest, SelectWithBadBuffersSendsNothingSetsStatusThreeAndStillEndsTheCommand) {
    // The request must be exactly one byte long. None, or a length of 0, is too small, while two
    // bytes make the request invalid.
    const struct {
        Bytes request;
        int reply;
        NTSTATUS expected;
        bool empty = false;
    } cases[] = {
        {{}, 1, STATUS_BUFFER_TOO_SMALL},
        {{7}, 0, STATUS_BUFFER_TOO_SMALL},
        {{7}, -1, STATUS_BUFFER_TOO_SMALL},
        {{7, 0}, 1, STATUS_INVALID_DEVICE_REQUEST},
        {{7}, 1, STATUS_BUFFER_TOO_SMALL, true},  // the buffer is there, its length 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.request.size() << " / " << c.reply << (c.empty ? " empty" : ""));
        // Each row needs a fresh link: a standing read started by one row would stay pending, and
        // its count of 1 would satisfy the next row without any new start.
        ResetLink();
        emptyRequestBuffer = c.empty;
        reader_.LastMemoryStatus = 0;
        reader_.RestartStatusRead = TRUE;
        EXPECT_EQ(Call(IOCTL_MEM_SELECT, c.request, c.reply), c.expected);
        EXPECT_EQ(reader_.LastMemoryStatus, MEM_STATUS_NO_REPLY);
        EXPECT_TRUE(fake_.Written.empty());
        EXPECT_FALSE(reader_.RestartStatusRead);
        // Select has already begun its command when it checks the buffers, so even this failure
        // restarts the standing read.
        EXPECT_EQ(fake_.StatusReadStarts, 1);
        EXPECT_FALSE(reader_.MemoryCardSelected);
    }
}

// With no standing read up, the answer comes through a direct read, and the limit of 0 recorded
// for it means no limit. The parameter byte travels in the first payload byte and the reader's
// answer byte comes back in the reply.
TEST_F(MemoryCardTest, SelectSendsTheParameterWaitsWithoutLimitAndSelects) {
    fake_.Replies.push_back(ControlReply(RSP_MEM_SELECTED, {0x5A}));
    ASSERT_EQ(Call(IOCTL_MEM_SELECT, {0x07}, 1), STATUS_SUCCESS);
    EXPECT_EQ(WrittenBytes(), (std::vector<Bytes>{{0x02, 0x02, 0x07, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(fake_.DirectReadLimits, (std::vector<LONG>{0}));
    EXPECT_EQ(reply_[0], 0x5A);
    EXPECT_EQ(information_, 1u);
    EXPECT_EQ(ext_->IoRequest.ReplyBufferLength, 1u);
    EXPECT_TRUE(reader_.MemoryCardSelected);
    EXPECT_TRUE(GuardIntact());
}

// The answer ends the standing read that delivers it, so the single start counted here is the
// restart made by EndCommand. No direct read may take place, or it would compete with the standing
// one for the same pipe.
TEST_F(MemoryCardTest, SelectThroughTheStandingReadWaitsWithoutLimitAndRestartsIt) {
    StandingReadUp();
    fake_.Replies.push_back(ControlReply(RSP_MEM_SELECTED, {0x01}));
    ASSERT_EQ(Call(IOCTL_MEM_SELECT, {0x00}, 1), STATUS_SUCCESS);
    EXPECT_EQ(fake_.ListenerWaitLimits, (std::vector<ULONG>{0}));
    EXPECT_TRUE(fake_.DirectReadLimits.empty());
    EXPECT_EQ(fake_.StatusReadStarts, 1);
    EXPECT_TRUE(reader_.StatusReadPending);
    EXPECT_FALSE(reader_.RestartStatusRead);
}

// Select checks only that the answer is a control packet, not which code it has. Query is stricter
// and wants its own code.
TEST_F(MemoryCardTest, SelectAnsweredByAnotherControlStatusStillSelectsWithItsByte) {
    fake_.Replies.push_back(ControlReply(RSP_MEM_RESULT, {0x33}));
    ASSERT_EQ(Call(IOCTL_MEM_SELECT, {0x01}, 1), STATUS_SUCCESS);
    EXPECT_EQ(reply_[0], 0x33);
    EXPECT_EQ(information_, 1u);
    EXPECT_TRUE(reader_.MemoryCardSelected);
}

TEST_F(MemoryCardTest, SelectWithoutAControlReplyFailsWithStatusThreeAndExaminesNoMissingPacket) {
    // The data row starts with 0x88, the code of a proper select answer, but in the payload, so it
    // is the packet's kind that rejects it. In the last row SendCommand returns STATUS_SUCCESS
    // with no answer in hand, which must become a time-out instead of a look at an unfilled
    // packet.
    const struct {
        FakeReply reply;
        bool standingRead;
        NTSTATUS expected;
    } cases[] = {
        {DataReply({0x88, 0x00}), false, STATUS_INVALID_DEVICE_REQUEST},
        {NoPacket(STATUS_CANCELLED), false, STATUS_CANCELLED},        // the read failed
        {NoPacket(STATUS_DEVICE_NOT_CONNECTED), false, STATUS_DEVICE_NOT_CONNECTED},
        {NoPacket(STATUS_SUCCESS), true, STATUS_IO_TIMEOUT},          // standing read ended empty
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Chooses the path in SendCommand: FALSE takes the answer by a direct read, TRUE waits for
        // it through the standing read.
        reader_.StatusReadPending = c.standingRead;
        reader_.LastMemoryStatus = 0;
        fake_.Replies = {c.reply};
        reply_.clear();
        EXPECT_EQ(Call(IOCTL_MEM_SELECT, {0x01}, 1), c.expected);
        EXPECT_EQ(reader_.LastMemoryStatus, MEM_STATUS_NO_REPLY);
        EXPECT_FALSE(reader_.MemoryCardSelected);
        EXPECT_EQ(information_, kCountNotWritten);
        // The guard value still in place shows that no answer byte was stored.
        EXPECT_EQ(reply_[0], kGuard);
    }
}

// ---------------------------------------------------------------- query

TEST_F(MemoryCardTest, QueryReturnsTheReaderByte) {
    reader_.LastMemoryStatus = 4;
    fake_.Replies.push_back(ControlReply(RSP_MEM_QUERY, {0x07}));
    ASSERT_EQ(Call(IOCTL_MEM_QUERY, {}, 1), STATUS_SUCCESS);
    EXPECT_EQ(WrittenBytes(), (std::vector<Bytes>{{0x02, 0x1F, 0, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(fake_.DirectReadLimits, (std::vector<LONG>{1000}));
    EXPECT_EQ(reply_[0], 0x07);
    EXPECT_EQ(information_, 1u);
    EXPECT_EQ(reader_.LastMemoryStatus, 4);  // only failures set it
}

TEST_F(MemoryCardTest, QueryWithoutTheRightReplyFailsWithStatusThreeAndNeverReportsATimeOutAsSuccess) {
    // A time-out has to be translated because STATUS_TIMEOUT counts as a success code. A cancelled
    // read keeps its own status, and a packet of the wrong kind or code makes the request invalid.
    const struct {
        FakeReply reply;
        NTSTATUS expected;
    } cases[] = {
        {NoPacket(STATUS_TIMEOUT), STATUS_IO_TIMEOUT},
        {NoPacket(STATUS_CANCELLED), STATUS_CANCELLED},
        {ControlReply(RSP_MEM_RESULT, {0x07}), STATUS_INVALID_DEVICE_REQUEST},
        {DataReply({0x07}), STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        reader_.LastMemoryStatus = 0;
        fake_.Replies = {c.reply};
        EXPECT_EQ(Call(IOCTL_MEM_QUERY, {}, 1), c.expected);
        EXPECT_EQ(reader_.LastMemoryStatus, MEM_STATUS_NO_REPLY);
        EXPECT_EQ(information_, kCountNotWritten);
    }
}

// ---------------------------------------------------------------- read and read_ex

TEST_F(MemoryCardTest, ReadSendsParametersBigEndianAndGathersTheData) {
    Select();
    fake_.Replies = {DataReply({1, 2, 3}), DataReply({4, 5})};
    ASSERT_EQ(Call(IOCTL_MEM_READ, ReadRequest(7, 5, 0x20), 5), STATUS_SUCCESS);
    EXPECT_EQ(WrittenBytes(), (std::vector<Bytes>{{0x02, 0x04, 0x07, 0x00, 0x00, 0x00, 0x20, 0x05}}));
    EXPECT_EQ(Reply(5), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(information_, 5u);
    EXPECT_EQ(ext_->IoRequest.ReplyBufferLength, 5u);
    // First reply within 1000 ms, the rest within ReplyTimeout.
    EXPECT_EQ(fake_.DirectReadLimits, (std::vector<LONG>{1000, REPLY_TIMEOUT_DEFAULT_MS}));
    EXPECT_TRUE(GuardIntact());
}

// An operand with several different bytes settles the order, which 0x20 alone would show only in
// part: 0x00012345 goes out as 00 01 23 45.
TEST_F(MemoryCardTest, OperandTravelsMostSignificantByteFirst) {
    Select();
    fake_.Replies = {DataReply({9})};
    ASSERT_EQ(Call(IOCTL_MEM_READ, ReadRequest(0, 1, 0x00012345), 1), STATUS_SUCCESS);
    EXPECT_EQ(WrittenBytes(), (std::vector<Bytes>{{0x02, 0x04, 0x00, 0x00, 0x01, 0x23, 0x45, 0x01}}));
}

TEST_F(MemoryCardTest, ReadOf300BytesAnnouncesTheLowByteAndWaitsForAll300) {
    Select();
    for (int i = 0; i < 50; ++i) {
        // Reply byte k has the value k mod 256 across packets: packet 43 starts at 258, which is
        // stored as 2.
        UCHAR b = (UCHAR)(i * 6);
        fake_.Replies.push_back(DataReply({b, (UCHAR)(b + 1), (UCHAR)(b + 2), (UCHAR)(b + 3), (UCHAR)(b + 4),
                                           (UCHAR)(b + 5)}));
    }
    ASSERT_EQ(Call(IOCTL_MEM_READ, ReadRequest(0, 300, 0), 300), STATUS_SUCCESS);
    // The command has one byte for the length, so the reader is told 44, yet the host must go on
    // counting to the full 300. Stopping at the announced byte would leave replies in the queue.
    EXPECT_EQ(fake_.Written[0].Data[5], 0x2C);  // 300 mod 256
    EXPECT_EQ(information_, 300u);
    EXPECT_TRUE(fake_.Replies.empty());
    for (int i = 0; i < 300; ++i) ASSERT_EQ(reply_[i], (UCHAR)i) << i;
    EXPECT_TRUE(GuardIntact());
}

// The length field counts units of two bytes: the command carries 5, while the gather waits for
// 10, here 6 and 4. The reply buffer and the reported count use the doubled figure as well.
TEST_F(MemoryCardTest, ReadExSendsTheLengthAndSucceedsOnlyWithTwiceItsBytes) {
    Select();
    fake_.Replies = {DataReply({1, 2, 3, 4, 5, 6}), DataReply({7, 8, 9, 10})};
    ASSERT_EQ(Call(IOCTL_MEM_READ_EX, ReadRequest(0x11, 5, 0xA0B0C0D0), 10), STATUS_SUCCESS);
    EXPECT_EQ(WrittenBytes(), (std::vector<Bytes>{{0x02, 0x1D, 0x11, 0xA0, 0xB0, 0xC0, 0xD0, 0x05}}));
    EXPECT_EQ(Reply(10), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(information_, 10u);
    EXPECT_TRUE(GuardIntact());
}

TEST_F(MemoryCardTest, ReadFieldsAreTakenBeforeTheSharedBufferIsOverwritten) {
    Select();
    fake_.Replies = {DataReply({0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}), DataReply({0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE})};
    // Request and reply share one buffer here. The first packet's six bytes cover offsets 0 to 5,
    // and so part of the length at offset 4; a length fetched again after that would no longer be
    // 12.
    ASSERT_EQ(CallShared(IOCTL_MEM_READ, ReadRequest(3, 12, 0x01020304), 12), STATUS_SUCCESS);
    EXPECT_EQ(WrittenBytes(), (std::vector<Bytes>{{0x02, 0x04, 0x03, 0x01, 0x02, 0x03, 0x04, 0x0C}}));
    EXPECT_EQ(information_, 12u);
}

// One row per outcome of a read after admission.
struct ReadOutcome {
    const char* name;
    bool readEx;
    std::vector<FakeReply> replies;
    NTSTATUS expected;
    UCHAR statusByte;  // 0xFF: unchanged
    bool restarted;
    bool cardReported;
};

// The fixture already derives from the test base class, so the parameter comes in through
// WithParamInterface and not through TestWithParam, which would bring in a second copy of that
// base.
class ReadOutcomeTest : public MemoryCardTest, public ::testing::WithParamInterface<ReadOutcome> {};

TEST_P(ReadOutcomeTest, LeavesTheStatusByteResultAndStandingReadOfItsRow) {
    const ReadOutcome& c = GetParam();
    Select();
    // No row expects 0x77, so any store to the status byte shows.
    reader_.LastMemoryStatus = 0x77;
    reader_.RestartStatusRead = TRUE;  // the read is down since an earlier command
    // Without a pending request the fake would log a completion but skip its state changes; with
    // one, a removal takes its full effect.
    fake_.TrackingRequestPending = true;
    fake_.Replies.assign(c.replies.begin(), c.replies.end());
    NTSTATUS status = Call(c.readEx ? IOCTL_MEM_READ_EX : IOCTL_MEM_READ, ReadRequest(0, 5, 0), c.readEx ? 10 : 5);
    EXPECT_EQ(status, c.expected);
    // Callers that test with NT_SUCCESS would take a raw STATUS_TIMEOUT for a finished read.
    EXPECT_NE(status, STATUS_TIMEOUT);
    EXPECT_EQ(reader_.LastMemoryStatus, c.statusByte == 0xFF ? 0x77 : c.statusByte);
    EXPECT_EQ(fake_.StatusReadStarts, c.restarted ? 1 : 0);
    // The flag and the start count must agree: a restart clears the flag, and a skipped restart
    // leaves it set.
    EXPECT_EQ(reader_.RestartStatusRead, c.restarted ? FALSE : TRUE);
    if (c.cardReported) {
        EXPECT_EQ(fake_.TrackingCompletions, (std::vector<ULONG>{SCARD_ABSENT}));
        EXPECT_FALSE(reader_.StatusReadPending);
        EXPECT_EQ(ext_->ReaderCapabilities.CurrentState, (ULONG)SCARD_ABSENT);
        EXPECT_FALSE(reader_.MemoryCardSelected);
    } else {
        EXPECT_TRUE(fake_.TrackingCompletions.empty());
    }
    EXPECT_EQ(information_, kCountNotWritten);
    EXPECT_TRUE(GuardIntact());
}

// The first payload byte makes this a removal. The same code with 0x01 is treated as a foreign
// packet when it turns up among the data.
const FakeReply kRemoved = ControlReply(RSP_CARD_EVENT, {0x00});

// The outcome depends on when a packet comes. A removal as the first reply is just a wrong reply:
// status 3, nothing reported. After data has begun, it reports the card, sets status 1 and leaves
// the standing read down, as any foreign control packet does with status 2. Silence after the
// first data restarts the read, and there the two operations differ: read keeps the status byte,
// read_ex sets 2. In the last row 6 and 5 bytes make 11, one past the target of 10.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReadOutcomeTest,
    ::testing::Values(
        ReadOutcome{"NoFirstReply", false, {NoPacket(STATUS_TIMEOUT)}, STATUS_IO_TIMEOUT, 3, true, false},
        ReadOutcome{"NoFirstReplyEx", true, {NoPacket(STATUS_TIMEOUT)}, STATUS_IO_TIMEOUT, 3, true, false},
        ReadOutcome{"FirstReadFailed", false, {NoPacket(STATUS_CANCELLED)}, STATUS_CANCELLED, 3, true, false},
        ReadOutcome{"FirstReplyControl", false, {ControlReply(RSP_MEM_RESULT, {1})}, STATUS_INVALID_DEVICE_REQUEST,
                    3, true, false},
        ReadOutcome{"FirstReplyRemoved", true, {kRemoved}, STATUS_INVALID_DEVICE_REQUEST, 3, true, false},
        ReadOutcome{"FurtherTimeOut", false, {DataReply({1, 2})}, STATUS_IO_TIMEOUT, 0xFF, true, false},
        ReadOutcome{"FurtherTimeOutEx", true, {DataReply({1, 2})}, STATUS_IO_TIMEOUT, 2, true, false},
        ReadOutcome{"RemovedDuringData", false, {DataReply({1, 2}), kRemoved}, STATUS_NO_MEDIA, 1, false, true},
        ReadOutcome{"RemovedDuringDataEx", true, {DataReply({1, 2}), kRemoved}, STATUS_NO_MEDIA, 1, false, true},
        ReadOutcome{"InsertedEventIsForeign", false, {DataReply({1}), ControlReply(RSP_CARD_EVENT, {0x01})},
                    STATUS_IO_TIMEOUT, 2, false, false},
        ReadOutcome{"ForeignPacketEx", true, {DataReply({1}), ControlReply(RSP_MEM_RESULT, {0})}, STATUS_IO_TIMEOUT,
                    2, false, false},
        // Six bytes for a five-byte read: the count steps past its target
        // and the gather reads on until the reader falls silent.
        ReadOutcome{"SteppedPastTarget", false, {DataReply({1, 2, 3, 4, 5, 6})}, STATUS_IO_TIMEOUT, 0xFF, true,
                    false},
        ReadOutcome{"SteppedPastTargetEx", true, {DataReply({1, 2, 3, 4, 5, 6}), DataReply({7, 8, 9, 10, 11})},
                    STATUS_IO_TIMEOUT, 2, true, false}),
    [](const ::testing::TestParamInfo<ReadOutcome>& info) { return std::string(info.param.name); });

TEST_F(MemoryCardTest, DataPastTheTargetIsNeverStoredPastTheCallersBuffer) {
    Select();
    // A count of 9 is read as 6; 5 + 6 steps past 8 and the reader then stops.
    fake_.Replies = {DataReply({1, 2, 3, 4, 5}), DataReply({6, 7, 8, 9, 10, 11}, 9)};
    EXPECT_EQ(Call(IOCTL_MEM_READ, ReadRequest(0, 8, 0), 8), STATUS_IO_TIMEOUT);
    // Only three of the second packet's six bytes still fit and are stored. All six are counted,
    // so the total of 11 never equals 8 and the read ends by time-out although the buffer is full.
    EXPECT_EQ(Reply(8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(ext_->IoRequest.ReplyBufferLength, 8u);
    EXPECT_TRUE(GuardIntact());
}

// Even a read of nothing sends its command and waits for a first data packet. An empty one brings
// the count to 0, which already equals the target.
TEST_F(MemoryCardTest, ReadOfZeroBytesEndsWithAnEmptyDataPacket) {
    Select();
    fake_.Replies = {DataReply({})};
    EXPECT_EQ(Call(IOCTL_MEM_READ, ReadRequest(0, 0, 0), 0), STATUS_SUCCESS);
    EXPECT_EQ(information_, 0u);
    EXPECT_TRUE(GuardIntact());
}

// ---------------------------------------------------------------- write

TEST_F(MemoryCardTest, WriteOf13BytesSendsSixSixOneThenTheCommand) {
    Select();
    reader_.LastMemoryStatus = 3;
    fake_.Replies = {ControlReply(RSP_MEM_RESULT, {0xAB})};
    ASSERT_EQ(Call(IOCTL_MEM_WRITE, WriteRequest(0x05, 13, 0x00000102), 1), STATUS_SUCCESS);
    EXPECT_EQ(WrittenBytes(), (std::vector<Bytes>{
                                  {0x01, 6, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15},
                                  {0x01, 6, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B},
                                  {0x01, 1, 0x1C, 0, 0, 0, 0, 0},
                                  {0x02, 0x03, 0x05, 0x00, 0x00, 0x01, 0x02, 0x00},
                              }));
    EXPECT_EQ(reply_[0], 0xAB);
    EXPECT_EQ(information_, 1u);
    EXPECT_EQ(reader_.LastMemoryStatus, 3);
}

// The payload sender always sends at least one packet, so the command is still preceded by a data
// packet, with a count of 0.
TEST_F(MemoryCardTest, WriteOfNothingSendsOneEmptyDataPacket) {
    Select();
    fake_.Replies = {ControlReply(RSP_MEM_RESULT, {0x00})};
    ASSERT_EQ(Call(IOCTL_MEM_WRITE, WriteRequest(0, 0, 0), 1), STATUS_SUCCESS);
    ASSERT_EQ(fake_.Written.size(), 2u);
    EXPECT_EQ(fake_.Written[0].Kind, PKT_DATA);
    EXPECT_EQ(fake_.Written[0].Code, 0);
    EXPECT_EQ(fake_.Written[1].Code, CMD_MEM_WRITE);
}

TEST_F(MemoryCardTest, WriteOfFullBlockSends256BytesAndOf257SendsNothing) {
    Select();
    fake_.Replies = {ControlReply(RSP_MEM_RESULT, {0x00})};
    ASSERT_EQ(Call(IOCTL_MEM_WRITE, WriteRequest(0, 256, 0), 1), STATUS_SUCCESS);
    EXPECT_EQ(fake_.Written.size(), 43u + 1u);  // ceil(256 / 6) data packets and the command
    // The first 42 packets carry 252 bytes, so the packet at index 42 holds the remaining 4, and
    // its last byte is data byte 255.
    EXPECT_EQ(fake_.Written[42].Code, 4);
    EXPECT_EQ(fake_.Written[42].Data[3], (UCHAR)(0x10 + 255));

    fake_.Written.clear();
    reader_.LastMemoryStatus = 2;
    reader_.RestartStatusRead = TRUE;
    // The request's data field holds 256 bytes, so a length of 257 would reach past it. The
    // refusal comes before any packet and keeps both the status byte and the owed restart.
    EXPECT_EQ(Call(IOCTL_MEM_WRITE, WriteRequest(0, 257, 0), 1), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(fake_.Written.empty());
    EXPECT_EQ(reader_.LastMemoryStatus, 2);
    EXPECT_TRUE(reader_.RestartStatusRead);
}

// STATUS_SUCCESS does not by itself mean that a result byte came back; the count tells. The
// expected result code gives 1, another control code gives 0 with status 4, and a data packet
// leaves the count unwritten. No answer at all fails the request with status 3.
TEST_F(MemoryCardTest, WriteReplyRows) {
    const struct {
        FakeReply reply;
        NTSTATUS expected;
        ULONG_PTR count;
        UCHAR statusByte;  // 0xFF: unchanged
    } cases[] = {
        {ControlReply(RSP_MEM_RESULT, {0x42}), STATUS_SUCCESS, 1, 0xFF},
        {ControlReply(RSP_MEM_QUERY, {0x42}), STATUS_SUCCESS, 0, MEM_STATUS_WRITE_FAILED},
        {DataReply({0x42}), STATUS_SUCCESS, kCountNotWritten, 0xFF},
        {NoPacket(STATUS_TIMEOUT), STATUS_INVALID_DEVICE_REQUEST, kCountNotWritten, MEM_STATUS_NO_REPLY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        ResetLink();
        Select();
        reader_.LastMemoryStatus = 0x77;
        reader_.RestartStatusRead = TRUE;
        fake_.Replies = {c.reply};
        EXPECT_EQ(Call(IOCTL_MEM_WRITE, WriteRequest(0, 2, 0), 1), c.expected);
        EXPECT_EQ(information_, c.count);
        EXPECT_EQ(reader_.LastMemoryStatus, c.statusByte == 0xFF ? 0x77 : c.statusByte);
        // Once the command has been sent, every kind of answer, and none, ends in a restart.
        EXPECT_EQ(fake_.StatusReadStarts, 1);
    }
}

// A failed data packet ends the write early: the command is not sent, so the reader has nothing to
// answer. The restart flag stays up for a later command, in contrast to the reply rows above.
TEST_F(MemoryCardTest, WriteStopsAtTheFirstDataPacketNotWrittenAndLeavesTheStandingReadDown) {
    const struct {
        NTSTATUS write;
        NTSTATUS expected;
    } cases[] = {
        {STATUS_DEVICE_NOT_CONNECTED, STATUS_DEVICE_NOT_CONNECTED},
        {STATUS_TIMEOUT, STATUS_IO_TIMEOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        ResetLink();
        Select();
        reader_.LastMemoryStatus = 0;
        reader_.RestartStatusRead = TRUE;
        // The first packet goes through and the second fails. The failed one is recorded too,
        // which makes the two entries expected below.
        fake_.WriteResults = {STATUS_SUCCESS, c.write};
        EXPECT_EQ(Call(IOCTL_MEM_WRITE, WriteRequest(0, 13, 0), 1), c.expected);
        EXPECT_EQ(fake_.Written.size(), 2u);  // no third packet, no command
        EXPECT_EQ(reader_.LastMemoryStatus, MEM_STATUS_WRITE_FAILED);
        EXPECT_EQ(fake_.StatusReadStarts, 0);
        EXPECT_TRUE(reader_.RestartStatusRead);
    }
}

// ---------------------------------------------------------------- op_1c, op_1e

TEST_F(MemoryCardTest, OperationsSendP0OperandAndP1) {
    for (auto [code, cmd] : {std::pair{IOCTL_MEM_OP_1C, CMD_MEM_OP_1C}, std::pair{IOCTL_MEM_OP_1E, CMD_MEM_OP_1E}}) {
        SCOPED_TRACE(cmd);
        Select();
        fake_.Written.clear();
        fake_.Replies = {ControlReply(RSP_MEM_RESULT, {0x90})};
        ASSERT_EQ(Call(code, OpRequest(0x0A, 0x0B, 0x11223344), 1), STATUS_SUCCESS);
        EXPECT_EQ(WrittenBytes(), (std::vector<Bytes>{{0x02, (UCHAR)cmd, 0x0A, 0x11, 0x22, 0x33, 0x44, 0x0B}}));
        EXPECT_EQ(reply_[0], 0x90);
        EXPECT_EQ(information_, 1u);
    }
}

TEST_F(MemoryCardTest, OperationReplyRows) {
    // The two operations treat the same answers differently. Op_1e sets the status byte on each
    // outcome: 0x77 becomes MEM_STATUS_OK on success and 3 otherwise. Op_1c touches it only for a
    // wrong control code, and for a data packet it leaves the count unwritten where op_1e reports
    // 0.
    const struct {
        ULONG code;
        FakeReply reply;
        NTSTATUS expected;
        ULONG_PTR count;
        UCHAR statusByte;  // 0xFF: unchanged
    } cases[] = {
        {IOCTL_MEM_OP_1C, ControlReply(RSP_MEM_RESULT, {5}), STATUS_SUCCESS, 1, 0xFF},
        {IOCTL_MEM_OP_1E, ControlReply(RSP_MEM_RESULT, {5}), STATUS_SUCCESS, 1, MEM_STATUS_OK},
        {IOCTL_MEM_OP_1C, ControlReply(RSP_MEM_QUERY, {5}), STATUS_SUCCESS, 0, MEM_STATUS_WRITE_FAILED},
        {IOCTL_MEM_OP_1E, ControlReply(RSP_MEM_QUERY, {5}), STATUS_SUCCESS, 0, MEM_STATUS_NO_REPLY},
        {IOCTL_MEM_OP_1C, DataReply({5}), STATUS_SUCCESS, kCountNotWritten, 0xFF},
        {IOCTL_MEM_OP_1E, DataReply({5}), STATUS_SUCCESS, 0, MEM_STATUS_NO_REPLY},
        {IOCTL_MEM_OP_1C, NoPacket(STATUS_TIMEOUT), STATUS_INVALID_DEVICE_REQUEST, kCountNotWritten, 0xFF},
        {IOCTL_MEM_OP_1E, NoPacket(STATUS_TIMEOUT), STATUS_INVALID_DEVICE_REQUEST, kCountNotWritten,
         MEM_STATUS_NO_REPLY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.code << " " << (int)c.reply.Packet.Code);
        ResetLink();
        Select();
        reader_.LastMemoryStatus = 0x77;
        reader_.RestartStatusRead = TRUE;
        fake_.Replies = {c.reply};
        EXPECT_EQ(Call(c.code, OpRequest(0, 0, 0), 1), c.expected);
        EXPECT_EQ(information_, c.count);
        EXPECT_EQ(reader_.LastMemoryStatus, c.statusByte == 0xFF ? 0x77 : c.statusByte);
        EXPECT_EQ(fake_.StatusReadStarts, 1);
    }
}

// ---------------------------------------------------------------- power off, op_20, last status

TEST_F(MemoryCardTest, PowerOffOnlyWritesAndKeepsTheCardSelected) {
    Select();
    reader_.LastMemoryStatus = 3;
    ASSERT_EQ(Call(IOCTL_MEM_POWER_OFF, {}, 0), STATUS_SUCCESS);
    EXPECT_EQ(WrittenBytes(), (std::vector<Bytes>{{0x02, 0x0B, 0, 0, 0, 0, 0, 0}}));
    EXPECT_TRUE(fake_.DirectReadLimits.empty());
    EXPECT_EQ(reader_.LastMemoryStatus, MEM_STATUS_OK);
    EXPECT_TRUE(reader_.MemoryCardSelected);

    // The selection survives power off, so a read passes admission without another select.
    fake_.Replies = {DataReply({1})};
    EXPECT_EQ(Call(IOCTL_MEM_READ, ReadRequest(0, 1, 0), 1), STATUS_SUCCESS);
}

TEST_F(MemoryCardTest, PowerOffAndOp20FailuresSetStatusFourAndAreNeverSuccess) {
    // Power off can fail only in its write, so its rows script the write result. The op_20 rows
    // let the write pass and fail the wait for the answer instead.
    const struct {
        ULONG code;
        NTSTATUS write;
        FakeReply reply;
        NTSTATUS expected;
    } cases[] = {
        {IOCTL_MEM_POWER_OFF, STATUS_DEVICE_NOT_CONNECTED, {}, STATUS_DEVICE_NOT_CONNECTED},
        {IOCTL_MEM_POWER_OFF, STATUS_TIMEOUT, {}, STATUS_IO_TIMEOUT},
        {IOCTL_MEM_OP_20, STATUS_SUCCESS, NoPacket(STATUS_TIMEOUT), STATUS_IO_TIMEOUT},
        {IOCTL_MEM_OP_20, STATUS_SUCCESS, NoPacket(STATUS_CANCELLED), STATUS_CANCELLED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        ResetLink();
        Select();
        reader_.LastMemoryStatus = 0;
        reader_.RestartStatusRead = TRUE;
        fake_.WriteResults = {c.write};
        // Power off reads no answer, so a reply is queued only for op_20.
        if (c.code == IOCTL_MEM_OP_20) fake_.Replies = {c.reply};
        EXPECT_EQ(Call(c.code, {}, 0), c.expected);
        EXPECT_EQ(reader_.LastMemoryStatus, MEM_STATUS_WRITE_FAILED);
        // These failures still restart the standing read, unlike a write that stops among its data
        // packets.
        EXPECT_EQ(fake_.StatusReadStarts, 1);
    }
}

TEST_F(MemoryCardTest, Op20TakesAnyReplyWithoutLookingAtIt) {
    Select();
    reader_.LastMemoryStatus = 4;
    StandingReadUp();
    // A card-removed event is about the least fitting answer there is, and op_20 still takes it as
    // success. It arrives through the standing read, which it ends, hence the one restart.
    fake_.Replies = {ControlReply(RSP_CARD_EVENT, {0x00})};
    EXPECT_EQ(Call(IOCTL_MEM_OP_20, {}, 0), STATUS_SUCCESS);
    EXPECT_EQ(WrittenBytes(), (std::vector<Bytes>{{0x02, 0x20, 0, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(reader_.LastMemoryStatus, MEM_STATUS_OK);
    EXPECT_EQ(fake_.StatusReadStarts, 1);
}

// There is no Select call here: the status byte can be fetched without a selected card, and
// fetching it sends nothing to the reader.
TEST_F(MemoryCardTest, LastStatusIsReadBackAtAnyTime) {
    reader_.LastMemoryStatus = 4;
    EXPECT_EQ(Call(IOCTL_MEM_GET_LAST_STATUS, {}, 1), STATUS_SUCCESS);
    EXPECT_EQ(reply_[0], 4);
    EXPECT_EQ(information_, 1u);
    EXPECT_TRUE(fake_.Written.empty());
    EXPECT_TRUE(GuardIntact());
}

// ---------------------------------------------------------------- memory card ATR

TEST_F(MemoryCardTest, AtrAsOnePacketOrAsTwoGivesTheSameFortyByteReply) {
    // The reply has a fixed layout of 40 bytes: the four card bytes at offsets 1 to 4, the value 4
    // at offset 36 and zero everywhere else. The comparison covers all 40, so bytes left over from
    // earlier buffer contents would show.
    Bytes expected(40, 0);
    expected[1] = 0xA2;
    expected[2] = 0x13;
    expected[3] = 0x10;
    expected[4] = 0x91;
    expected[36] = 4;
    // The gather stops at four bytes however they are packed, so one packet of 4 and two of 2 must
    // give the same reply.
    for (bool split : {false, true}) {
        SCOPED_TRACE(split);
        Select();
        fake_.Written.clear();
        if (split)
            fake_.Replies = {DataReply({0xA2, 0x13}), DataReply({0x10, 0x91})};
        else
            fake_.Replies = {DataReply({0xA2, 0x13, 0x10, 0x91})};
        ASSERT_EQ(Call(IOCTL_MEM_GET_ATR, {}, 40), STATUS_SUCCESS);
        EXPECT_EQ(WrittenBytes(), (std::vector<Bytes>{{0x02, 0x1B, 0, 0, 0, 0, 0, 0}}));
        EXPECT_EQ(Reply(40), expected);
        EXPECT_EQ(information_, 40u);
        EXPECT_EQ(ext_->IoRequest.ReplyBufferLength, 40u);
        EXPECT_TRUE(GuardIntact());
    }
}

// The size check of this operation comes after the command has begun, so a buffer one byte short
// still restarts the standing read. The refusals in the general buffer test leave the flag up
// instead.
TEST_F(MemoryCardTest, AtrWith39ByteBufferIsRefusedButEndsTheCommand) {
    Select();
    reader_.RestartStatusRead = TRUE;
    EXPECT_EQ(Call(IOCTL_MEM_GET_ATR, {}, 39), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(fake_.Written.empty());
    EXPECT_EQ(fake_.StatusReadStarts, 1);
    EXPECT_TRUE(GuardIntact());
}

TEST_F(MemoryCardTest, AtrOutcomesLeaveTheStatusByteAndRestartTheStandingRead) {
    const struct {
        const char* name;
        std::vector<FakeReply> replies;
        NTSTATUS expected;
        bool cardReported;
    } cases[] = {
        {"five bytes", {DataReply({1, 2, 3}), DataReply({4, 5})}, STATUS_IO_TIMEOUT, false},
        {"three then silence", {DataReply({1, 2, 3})}, STATUS_IO_TIMEOUT, false},
        {"no first reply", {NoPacket(STATUS_TIMEOUT)}, STATUS_IO_TIMEOUT, false},
        {"first reply control", {ControlReply(RSP_MEM_RESULT, {0})}, STATUS_INVALID_DEVICE_REQUEST, false},
        {"removed", {DataReply({1, 2}), kRemoved}, STATUS_NO_MEDIA, true},
        {"foreign", {DataReply({1, 2}), ControlReply(RSP_MEM_QUERY, {0})}, STATUS_IO_TIMEOUT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetLink();
        Select();
        reader_.LastMemoryStatus = 0x77;
        reader_.RestartStatusRead = TRUE;
        fake_.Replies.assign(c.replies.begin(), c.replies.end());
        EXPECT_EQ(Call(IOCTL_MEM_GET_ATR, {}, 40), c.expected);
        // None of these outcomes sets the status byte, in contrast to read and read_ex.
        EXPECT_EQ(reader_.LastMemoryStatus, 0x77);
        // The restart also follows a removal or a foreign packet, the two cases in which a read
        // leaves the standing read down.
        EXPECT_EQ(fake_.StatusReadStarts, 1);
        EXPECT_EQ(information_, kCountNotWritten);
        EXPECT_EQ(fake_.TrackingCompletions.size(), c.cardReported ? 1u : 0u);
        EXPECT_TRUE(GuardIntact());
    }
}

// ---------------------------------------------------------------- helpers

// The memory reads end on the one packet the link calls the card-removed event.
TEST(CardRemovedPacket, OnlyTheCardRemovedEventCounts) {
    const struct {
        ReaderPacket packet;
        BOOLEAN expected;
    } cases[] = {
        {{PKT_CONTROL, RSP_CARD_EVENT, {0x00}}, TRUE},
        {{PKT_CONTROL, RSP_CARD_EVENT, {0x01}}, FALSE},
        {{PKT_CONTROL, RSP_CARD_EVENT, {0x07}}, FALSE},
        {{PKT_DATA, RSP_CARD_EVENT, {0x00}}, FALSE},
        {{PKT_CONTROL, RSP_MEM_SELECTED, {0x00}}, FALSE},
    };
    for (const auto& c : cases) EXPECT_EQ(IsCardRemovedPacket(&c.packet), c.expected);
}

}  // namespace
