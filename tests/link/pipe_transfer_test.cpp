// PipeTransfer, WaitListenerReply and the command convention against the fake bus.
#include <cstring>

#include "tests/link/link_fixture.h"

namespace linktest {
namespace {

using vx::host::schedule;

ReaderPacket Command(UCHAR code) {
    ReaderPacket p;
    InitControlPacket(&p, code);
    return p;
}

bool Same(const ReaderPacket& a, const ReaderPacket& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

class PipeTransferTest : public LinkFixture {};

TEST_F(PipeTransferTest, WriteBuildsTheTransferBlockForTheOutputPipe) {
    ReaderPacket p = Command(CMD_GET_VERSION);
    EXPECT_EQ(PipeTransfer(ext(), &p, FALSE, 1000), STATUS_SUCCESS);
    auto w = bus().writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(Same(w[0].packet, p));
    EXPECT_EQ(w[0].urbLength, 72);
    EXPECT_EQ(w[0].urbFunction, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    EXPECT_EQ(w[0].pipe, bus().outputPipe);
    EXPECT_EQ(w[0].flags, 0u);
    EXPECT_EQ(w[0].bufferLength, 8u);
    EXPECT_EQ(w[0].mdl, nullptr);
    EXPECT_EQ(w[0].link, nullptr);
    EXPECT_EQ(w[0].stackCount, FakeBus::kStackSize + 1);
}

TEST_F(PipeTransferTest, ReadWaitsForThePacket) {
    ReadCompletion answer = Packet({0x02, 0x83, 0x02, 0x01, 0x05});
    schedule(30000, [&] { bus().deliver(answer); });
    ReaderPacket p;
    std::memset(&p, 0xEE, sizeof(p));
    EXPECT_EQ(PipeTransfer(ext(), &p, TRUE, 100), STATUS_SUCCESS);
    EXPECT_EQ(nowMs(), 30u);
    EXPECT_TRUE(Same(p, answer.packet));
    auto r = bus().reads();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].pipe, bus().inputPipe);
    EXPECT_EQ(r[0].flags, (ULONG)USBD_TRANSFER_DIRECTION_IN);  // short transfers not allowed
    EXPECT_EQ(r[0].urbLength, 72);
    EXPECT_EQ(r[0].bufferLength, 8u);
    EXPECT_EQ(r[0].buffer, &p);
}

// Time limits in virtual time: the result and the moment it comes back.
TEST_F(PipeTransferTest, TimeLimits) {
    struct Case {
        LONG timeoutMs;
        uint64_t deliverAtMs;  // 0: the reader never answers
        NTSTATUS expected;
        uint64_t endsAtMs;
    } cases[] = {
        {100, 0, STATUS_TIMEOUT, 100},
        {-500, 0, STATUS_TIMEOUT, 500},       // a negative limit counts as its absolute value
        {0, 50000, STATUS_SUCCESS, 50000},    // no limit: waits as long as it takes
        {1000, 999, STATUS_SUCCESS, 999},
        {(LONG)0x80000000, 0, STATUS_TIMEOUT, 2147483648ull},  // the most negative limit does not overflow
    };
    for (const Case& c : cases) {
        uint64_t start = nowMs();
        vx::host::TimerId t = 0;
        if (c.deliverAtMs) t = schedule(c.deliverAtMs * 1000, [&] { bus().deliver(Packet({0x01, 0x01, 0x3B})); });
        ReaderPacket p{};
        EXPECT_EQ(PipeTransfer(ext(), &p, TRUE, c.timeoutMs), c.expected) << c.timeoutMs;
        EXPECT_EQ(nowMs() - start, c.endsAtMs) << c.timeoutMs;
        if (t) vx::host::cancelTimer(t);
        // A timed-out read was cancelled and has completed: nothing is left below.
        EXPECT_EQ(bus().pendingReads(), 0u);
        EXPECT_EQ(vx::host::outstandingIrps(), 0u);
        EXPECT_EQ(linkPoolBlocks(), 0u);
    }
    EXPECT_EQ(bus().cancelledCount(), 3u);
}

TEST_F(PipeTransferTest, TimedOutWriteIsCancelled) {
    bus().pendWrites = true;
    ReaderPacket p = Command(CMD_POWER_OFF);
    EXPECT_EQ(WritePacket(ext(), &p), STATUS_TIMEOUT);
    EXPECT_EQ(nowMs(), 1000u);  // the write limit
    EXPECT_EQ(bus().cancelledCount(), 1u);
}

TEST_F(PipeTransferTest, PacketArrivingAsTheReadIsCancelledIsKept) {
    bus().cancelDeliversPacket = true;
    bus().onCancel = Packet({0x01, 0x02, 0x90, 0x00});
    ReaderPacket p{};
    EXPECT_EQ(PipeTransfer(ext(), &p, TRUE, 200), STATUS_SUCCESS);
    EXPECT_TRUE(Same(p, bus().onCancel.packet));
}

TEST_F(PipeTransferTest, FailuresAreReturnedAndLeaveNothingBehind) {
    struct Case {
        const char* what;
        NTSTATUS refuse;        // refused at once
        ReadCompletion later;   // or pends and completes like this after 10 ms
        NTSTATUS expected;
    } cases[] = {
        {"refused at once", STATUS_INVALID_PARAMETER, {}, STATUS_INVALID_PARAMETER},
        {"pends then fails", STATUS_SUCCESS, Failure(STATUS_DEVICE_NOT_CONNECTED), STATUS_DEVICE_NOT_CONNECTED},
        {"cancelled from outside", STATUS_SUCCESS, Failure(STATUS_CANCELLED), STATUS_CANCELLED},
        {"short packet", STATUS_SUCCESS, Short(5), STATUS_DEVICE_PROTOCOL_ERROR},
    };
    for (const Case& c : cases) {
        bus().refuseReads = c.refuse;
        vx::host::TimerId t = 0;
        if (c.refuse == STATUS_SUCCESS) t = schedule(10000, [&] { bus().deliver(c.later); });
        ReaderPacket p{};
        EXPECT_EQ(PipeTransfer(ext(), &p, TRUE, 1000), c.expected) << c.what;
        if (t) vx::host::cancelTimer(t);
        EXPECT_EQ(vx::host::outstandingIrps(), 0u) << c.what;
        EXPECT_EQ(linkPoolBlocks(), 0u) << c.what;
    }
    bus().refuseReads = STATUS_SUCCESS;
    bus().refuseWrites = STATUS_DEVICE_NOT_CONNECTED;
    ReaderPacket p = Command(CMD_POWER_OFF);
    EXPECT_EQ(WritePacket(ext(), &p), STATUS_DEVICE_NOT_CONNECTED);
}

TEST_F(PipeTransferTest, AllocationFailureSendsNothing) {
    for (uint64_t nth : {1u, 2u}) {  // the transfer block, then the request
        vx::host::failNthAllocation(nth);
        ReaderPacket p = Command(CMD_POWER_OFF);
        EXPECT_EQ(PipeTransfer(ext(), &p, FALSE, 1000), STATUS_INSUFFICIENT_RESOURCES) << nth;
        vx::host::clearAllocationFaults();
        EXPECT_EQ(linkPoolBlocks(), 0u);
    }
    EXPECT_TRUE(bus().writes().empty());
}

TEST_F(PipeTransferTest, DeviceNotStartedIsRefused) {
    devExt()->InputPipe = nullptr;
    ReaderPacket p{};
    EXPECT_EQ(PipeTransfer(ext(), &p, TRUE, 10), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(StartStatusRead(ext()), STATUS_INVALID_DEVICE_STATE);
    EXPECT_FALSE(statusReadPending());
    EXPECT_TRUE(bus().reads().empty());
}

TEST_F(PipeTransferTest, ARecordNotTiedToItsDeviceIsRefused) {
    ReaderPacket p{};
    DeviceExtension* device = reader()->DeviceExtension;
    reader()->DeviceExtension = nullptr;
    EXPECT_EQ(PipeTransfer(ext(), &p, FALSE, 10), STATUS_INVALID_DEVICE_STATE);
    reader()->DeviceExtension = device;
    ext()->ReaderExtension = nullptr;
    EXPECT_EQ(PipeTransfer(ext(), &p, TRUE, 10), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(StartStatusRead(ext()), STATUS_INVALID_PARAMETER);
    // Nor does a command go out on a library record without its reader record.
    const UCHAR data[4] = {1, 2, 3, 4};
    ReaderPacket command{};
    command.Kind = PKT_CONTROL;
    command.Code = CMD_GET_CARD_STATUS;
    BOOLEAN inHand = TRUE;
    EXPECT_EQ(SendPayload(ext(), data, sizeof(data)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SendCommand(ext(), &command, 10, 10, &p, &inHand, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(inHand);
    EXPECT_EQ(WaitListenerReply(&p, ext(), 10), STATUS_INVALID_PARAMETER);
    ext()->ReaderExtension = reader();
    EXPECT_FALSE(statusReadPending());
    EXPECT_TRUE(bus().writes().empty());
    EXPECT_TRUE(bus().reads().empty());
    EXPECT_EQ(linkPoolBlocks(), 0u);
}

// ------------------------------------------------------------------ payload cutter

TEST_F(PipeTransferTest, PayloadIsCutIntoPacketsOfSix) {
    UCHAR data[14];
    for (int i = 0; i < 14; ++i) data[i] = UCHAR(0xA0 + i);
    struct Case {
        ULONG length;
        std::vector<UCHAR> counts;
    } cases[] = {{0, {0}}, {1, {1}}, {6, {6}}, {7, {6, 1}}, {12, {6, 6}}, {14, {6, 6, 2}}};
    size_t seen = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(SendPayload(ext(), data, c.length), STATUS_SUCCESS);
        auto w = bus().writes();
        ASSERT_EQ(w.size() - seen, c.counts.size()) << c.length;
        ULONG off = 0;
        for (size_t i = 0; i < c.counts.size(); ++i) {
            const ReaderPacket& p = w[seen + i].packet;
            EXPECT_EQ(p.Kind, PKT_DATA);
            EXPECT_EQ(p.Code, c.counts[i]);
            for (ULONG b = 0; b < 6; ++b)
                EXPECT_EQ(p.Data[b], b < c.counts[i] ? data[off + b] : 0) << c.length << " packet " << i;
            off += c.counts[i];
        }
        seen = w.size();
    }
}

TEST_F(PipeTransferTest, PayloadStopsAtTheFirstFailedWrite) {
    UCHAR data[20] = {};
    int n = 0;
    bus().onWrite = [&](const ReaderPacket&) {
        if (++n == 2) bus().refuseWrites = STATUS_DEVICE_NOT_CONNECTED;
    };
    EXPECT_EQ(SendPayload(ext(), data, sizeof(data)), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(bus().writes().size(), 3u);  // two written, the third refused, the fourth never sent
    EXPECT_EQ(SendPayload(ext(), nullptr, 4), STATUS_INVALID_PARAMETER);
}

// ------------------------------------------------------------------ reply wait

class ReplyWaitTest : public LinkFixture {
protected:
    void standingRead() { ASSERT_EQ(StartStatusRead(ext()), STATUS_PENDING); }
};

TEST_F(ReplyWaitTest, AnswerArrivingDuringTheWriteIsHandedOver) {
    standingRead();
    ReadCompletion answer = Packet({0x02, 0x84, 0x00, 0x10, 0x00, 0x20});
    bus().onWrite = [&](const ReaderPacket&) { bus().deliver(answer); };
    ReaderPacket cmd = Command(CMD_GET_READER_INFO);
    EXPECT_EQ(WaitListenerReply(&cmd, ext(), 1900), STATUS_SUCCESS);
    EXPECT_TRUE(replyCaptured());
    EXPECT_TRUE(Same(reader()->StatusBuffer, answer.packet));
    EXPECT_EQ(replyEvent(), nullptr);
    EXPECT_EQ(nowMs(), 0u);
}

TEST_F(ReplyWaitTest, Limits) {
    struct Case {
        ULONG timeoutMs;
        uint64_t answerAtMs;  // 0: never
        NTSTATUS expected;
        uint64_t endsAtMs;
    } cases[] = {
        {1900, 0, STATUS_TIMEOUT, 1900},
        {50000, 49999, STATUS_SUCCESS, 49999},
        {0, 120000, STATUS_SUCCESS, 120000},  // no limit
    };
    for (const Case& c : cases) {
        bus().abortReads();
        vx::host::waitIdle();
        standingRead();
        uint64_t start = nowMs();
        vx::host::TimerId t = 0;
        if (c.answerAtMs) t = schedule(c.answerAtMs * 1000, [&] { bus().deliver(Packet({0x01, 0x02, 0x3B, 0x00})); });
        ReaderPacket cmd = Command(CMD_COLD_RESET);
        EXPECT_EQ(WaitListenerReply(&cmd, ext(), c.timeoutMs), c.expected) << c.timeoutMs;
        EXPECT_EQ(nowMs() - start, c.endsAtMs);
        EXPECT_EQ(replyEvent(), nullptr);
        EXPECT_EQ(replyCaptured(), c.expected == STATUS_SUCCESS);
        if (t) vx::host::cancelTimer(t);
    }
}

// The listener has taken the waiter's event when the waiter's time runs out,
// and signals only later (it was held up between the two): the waiter must not
// leave before that signal, and what it was handed counts as the answer.
TEST_F(ReplyWaitTest, ListenerHeldUpBetweenTakingAndSignalling) {
    standingRead();
    PKEVENT taken = nullptr;
    schedule(4000, [&] {
        taken = static_cast<PKEVENT>(
            InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&reader()->ReplyEvent), nullptr));
    });
    schedule(9000, [&] {
        ASSERT_NE(taken, nullptr);
        __atomic_store_n(&reader()->ReplyCaptured, TRUE, __ATOMIC_SEQ_CST);
        KeSetEvent(taken, IO_NO_INCREMENT, FALSE);
    });
    ReaderPacket cmd = Command(CMD_GET_READER_INFO);
    EXPECT_EQ(WaitListenerReply(&cmd, ext(), 5), STATUS_SUCCESS);
    EXPECT_EQ(nowMs(), 9u);  // left only once signalled
    EXPECT_TRUE(replyCaptured());
    EXPECT_EQ(replyEvent(), nullptr);
}

TEST_F(ReplyWaitTest, FailedWriteEndsTheWaitAtOnce) {
    standingRead();
    bus().failWritesLater = STATUS_DEVICE_NOT_CONNECTED;
    ReaderPacket cmd = Command(CMD_MEM_SELECT);
    EXPECT_EQ(WaitListenerReply(&cmd, ext(), 0), STATUS_DEVICE_NOT_CONNECTED);  // no limit, yet it returns
    EXPECT_EQ(nowMs(), 10u);
    EXPECT_EQ(replyEvent(), nullptr);
    EXPECT_TRUE(statusReadPending());  // the standing read is untouched
}

TEST_F(ReplyWaitTest, AbortedPipeWakesTheWaiterWithoutAPacket) {
    standingRead();
    schedule(5000, [&] { bus().abortReads(); });
    ReaderPacket cmd = Command(CMD_T1_EXCHANGE);
    ULONG before = SCARD_SPECIFIC;
    ext()->ReaderCapabilities.CurrentState = before;
    EXPECT_EQ(WaitListenerReply(&cmd, ext(), 0), STATUS_SUCCESS);
    EXPECT_FALSE(replyCaptured());
    EXPECT_EQ(ext()->ReaderCapabilities.CurrentState, before);
    EXPECT_FALSE(statusReadPending());
}

// The standing read ended (a card event with nobody waiting) between the
// caller's look at StatusReadPending and the wait: the answer still arrives.
TEST_F(ReplyWaitTest, StandingReadThatEndedBeforeTheWaitIsIssuedAgain) {
    standingRead();
    bus().deliver(Packet({0x02, 0x81, 0x01}));
    ASSERT_FALSE(statusReadPending());
    ReadCompletion answer = Packet({0x02, 0x89, 0x00});
    schedule(20000, [&] { bus().deliver(answer); });
    ReaderPacket cmd = Command(CMD_MEM_WRITE);
    EXPECT_EQ(WaitListenerReply(&cmd, ext(), 0), STATUS_SUCCESS);
    EXPECT_TRUE(replyCaptured());
    EXPECT_TRUE(Same(reader()->StatusBuffer, answer.packet));
}

// ------------------------------------------------------------------ command convention

class CommandTest : public LinkFixture {
protected:
    struct Sent {
        NTSTATUS status;
        ReaderPacket answer;
        BOOLEAN inHand;
        BOOLEAN viaListener;
    };
    Sent send(UCHAR code, ULONG listenerMs, LONG directMs) {
        Sent s{};
        ReaderPacket cmd = Command(code);
        s.status = SendCommand(ext(), &cmd, listenerMs, directMs, &s.answer, &s.inHand, &s.viaListener);
        return s;
    }
};

TEST_F(CommandTest, ThroughTheStandingRead) {
    ASSERT_EQ(StartStatusRead(ext()), STATUS_PENDING);
    ReadCompletion answer = Packet({0x02, 0x84, 0x12, 0x34, 0x56, 0x78});
    bus().onWrite = [&](const ReaderPacket&) { schedule(3000, [&] { bus().deliver(answer); }); };
    Sent s = send(CMD_GET_READER_INFO, 1900, 1900);
    EXPECT_EQ(s.status, STATUS_SUCCESS);
    EXPECT_TRUE(s.viaListener);
    ASSERT_TRUE(s.inHand);
    EXPECT_TRUE(Same(s.answer, answer.packet));
    EXPECT_FALSE(replyCaptured());  // taken
    EXPECT_TRUE(reader()->RestartStatusRead);
    EXPECT_FALSE(statusReadPending());
    bus().onWrite = nullptr;

    EndCommand(ext());
    EXPECT_FALSE(reader()->RestartStatusRead);
    EXPECT_TRUE(statusReadPending());
    EXPECT_EQ(bus().pendingReads(), 1u);
    EndCommand(ext());  // nothing more to restart
    EXPECT_EQ(bus().reads().size(), 2u);
}

TEST_F(CommandTest, DirectWhenNoStandingRead) {
    ReadCompletion answer = Packet({0x02, 0x83, 0x02, 0x01, 0x05});
    bus().onWrite = [&](const ReaderPacket&) { schedule(1000, [&] { bus().deliver(answer); }); };
    Sent s = send(CMD_GET_VERSION, 0, 1900);
    EXPECT_EQ(s.status, STATUS_SUCCESS);
    EXPECT_FALSE(s.viaListener);
    ASSERT_TRUE(s.inHand);
    EXPECT_TRUE(Same(s.answer, answer.packet));
    EXPECT_FALSE(reader()->RestartStatusRead);
    ASSERT_EQ(bus().writes().size(), 1u);
    EXPECT_EQ(bus().writes()[0].packet.Code, CMD_GET_VERSION);

    bus().onWrite = nullptr;
    s = send(CMD_GET_VERSION, 0, 1900);
    EXPECT_EQ(s.status, STATUS_TIMEOUT);
    EXPECT_FALSE(s.inHand);
}

// A packet the listener captured while no command waited must never be taken
// as the answer of the next command, direct or through the standing read.
TEST_F(CommandTest, StaleCaptureIsNeverTakenAsTheAnswer) {
    ASSERT_EQ(StartStatusRead(ext()), STATUS_PENDING);
    ReadCompletion stale = Packet({0x02, 0x83, 0x09, 0x09, 0x09});
    bus().deliver(stale);  // nobody waits: captured, read left down
    ASSERT_TRUE(replyCaptured());
    ASSERT_FALSE(statusReadPending());

    Sent s = send(CMD_MEM_QUERY, 1000, 1000);  // direct; the reader stays silent
    EXPECT_EQ(s.status, STATUS_TIMEOUT);
    EXPECT_FALSE(s.inHand);
    EXPECT_FALSE(replyCaptured());

    // Captured again with nobody waiting, then the standing read is issued
    // anew (a tracking request, say): the old capture is still flagged.
    ASSERT_EQ(StartStatusRead(ext()), STATUS_PENDING);
    bus().deliver(stale);
    ASSERT_TRUE(replyCaptured());
    ASSERT_EQ(StartStatusRead(ext()), STATUS_PENDING);
    ASSERT_TRUE(replyCaptured());

    // Through the standing read; the read is aborted instead of answering, so
    // the waiter is woken with nothing handed over.
    bus().onWrite = [&](const ReaderPacket&) { schedule(1000, [&] { bus().abortReads(); }); };
    s = send(CMD_MEM_OP_20, 0, 1000);
    EXPECT_TRUE(s.viaListener);
    EXPECT_EQ(s.status, STATUS_SUCCESS);
    EXPECT_FALSE(s.inHand);
    EXPECT_FALSE(replyCaptured());
    bus().onWrite = nullptr;
    EndCommand(ext());

    s = send(CMD_MEM_OP_20, 1000, 1000);  // no answer at all
    EXPECT_TRUE(s.viaListener);
    EXPECT_EQ(s.status, STATUS_TIMEOUT);
    EXPECT_FALSE(s.inHand);

    ReadCompletion fresh = Packet({0x01, 0x01, 0x42});
    bus().onWrite = [&](const ReaderPacket&) { bus().deliver(fresh); };
    s = send(CMD_MEM_OP_20, 1000, 1000);
    EXPECT_EQ(s.status, STATUS_SUCCESS);
    ASSERT_TRUE(s.inHand);
    EXPECT_TRUE(Same(s.answer, fresh.packet));
}

TEST_F(CommandTest, FailedWriteEndsTheCommand) {
    // Direct, with no read limit: the command returns the write's failure
    // instead of reading forever.
    bus().refuseWrites = STATUS_DEVICE_NOT_CONNECTED;
    Sent s = send(CMD_T0_EXCHANGE, 0, 0);
    EXPECT_EQ(s.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(s.inHand);
    EXPECT_TRUE(bus().reads().empty());

    // Through the standing read: the wait ends with the failure too.
    bus().refuseWrites = STATUS_SUCCESS;
    ASSERT_EQ(StartStatusRead(ext()), STATUS_PENDING);
    bus().refuseWrites = STATUS_UNSUCCESSFUL;
    s = send(CMD_T0_EXCHANGE, 0, 0);
    EXPECT_EQ(s.status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(s.viaListener);
    EXPECT_FALSE(s.inHand);
    EXPECT_TRUE(reader()->RestartStatusRead);
}

// ------------------------------------------------------------------ data packets left with the reader

// The reader gathers data packets until a command packet takes them. Packets
// whose command never reached it are dropped (the output pipe is aborted)
// before the next command's packets go out, so that no command is read with
// more data than it announces.
class StrandedPayloadTest : public CommandTest {
protected:
    // One exchange as a T=1 block goes out: Length bytes of data packets,
    // then CMD_T1_EXCHANGE announcing them. Its result is that of the first
    // failing step.
    NTSTATUS exchange(ULONG Length) {
        UCHAR block[16] = {};
        NTSTATUS status = SendPayload(ext(), block, Length);
        if (status != STATUS_SUCCESS) return status;
        ReaderPacket cmd = Command(CMD_T1_EXCHANGE);
        cmd.Data[0] = (UCHAR)Length;
        ReaderPacket answer;
        BOOLEAN inHand = FALSE;
        status = SendCommand(ext(), &cmd, 1000, 1000, &answer, &inHand, nullptr);
        return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;  // nobody answers here
    }
    size_t outputAborts() {
        size_t n = 0;
        for (PVOID pipe : bus().abortedPipes()) n += pipe == bus().outputPipe;
        return n;
    }
    // Makes the writes after the Nth one (from 1) of the test fail (the
    // allocation-failure sweep found it with a transfer that could not be
    // allocated; any failed write leaves the reader in the same state).
    void failWritesAfter(int Nth) {
        if (Nth == 0) {
            bus().refuseWrites = kLost;
            return;
        }
        auto seen = std::make_shared<int>(0);
        bus().onWrite = [this, seen, Nth](const ReaderPacket&) {
            if (++*seen == Nth) bus().refuseWrites = kLost;
        };
    }
    void writesGoThrough() {
        bus().onWrite = nullptr;
        bus().refuseWrites = STATUS_SUCCESS;
    }
    static constexpr NTSTATUS kLost = STATUS_INSUFFICIENT_RESOURCES;
};

TEST_F(StrandedPayloadTest, ThePacketsOfACommandThatNeverWentOutAreDroppedBeforeTheNext) {
    struct Case {
        const char* what;
        bool standingRead;
        int writtenBeforeTheLoss;  // of the 13-byte block's three data packets and its command
        size_t aborts;
    } cases[] = {
        {"command packet lost, answer through the standing read", true, 3, 1},
        {"command packet lost, answer read directly", false, 3, 1},
        {"payload cut short after two packets", false, 2, 1},
        {"payload lost at its first packet: nothing gathered", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bus().abortReads();
        if (c.standingRead) {
            ASSERT_EQ(StartStatusRead(ext()), STATUS_PENDING);
        }
        const size_t abortsBefore = outputAborts();
        failWritesAfter(c.writtenBeforeTheLoss);
        EXPECT_EQ(exchange(13), kLost);
        writesGoThrough();
        EXPECT_EQ(outputAborts() - abortsBefore, c.aborts);

        // The next block (an R-block, say) reaches the reader on its own.
        const size_t written = bus().writes().size();
        EXPECT_EQ(exchange(4), STATUS_SUCCESS);
        auto w = bus().writes();
        ASSERT_EQ(w.size() - written, 2u);
        EXPECT_EQ(outputAborts() - abortsBefore, c.aborts) << "nothing more to drop";
        EXPECT_EQ(bus().wireFaults(), std::vector<std::string>{});
        EndCommand(ext());
    }
    EXPECT_EQ(linkPoolBlocks(), 0u);
}

TEST_F(StrandedPayloadTest, AFailedDropIsMadeBeforeTheNextPayloadOrNothingIsSent) {
    bus().refuseAborts = STATUS_UNSUCCESSFUL;
    failWritesAfter(3);
    EXPECT_EQ(exchange(13), kLost);
    writesGoThrough();
    EXPECT_EQ(outputAborts(), 0u);

    // Still not dropped: the next payload is not sent at all.
    const size_t written = bus().writes().size();
    EXPECT_EQ(exchange(4), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(bus().writes().size(), written);

    // Dropped first, then the block goes out.
    bus().refuseAborts = STATUS_SUCCESS;
    EXPECT_EQ(exchange(4), STATUS_SUCCESS);
    auto w = bus().writes();
    ASSERT_EQ(w.size(), written + 2);
    EXPECT_EQ(w[written].abortsBefore, 1u) << "the abort came before the block's first packet";
    EXPECT_EQ(bus().wireFaults(), std::vector<std::string>{});

    // Whole exchanges never abort anything.
    EXPECT_EQ(exchange(13), STATUS_SUCCESS);
    EXPECT_EQ(outputAborts(), 1u);
    EXPECT_EQ(linkPoolBlocks(), 0u);
}

TEST_F(StrandedPayloadTest, ACommandPacketTheReaderTookEndsWhatItGathered) {
    // The drop failed, but a command without payload reached the reader
    // since: it took the stranded packets with it, nothing is left to drop.
    bus().refuseAborts = STATUS_UNSUCCESSFUL;
    failWritesAfter(3);
    EXPECT_EQ(exchange(13), kLost);
    writesGoThrough();
    ReaderPacket off = Command(CMD_POWER_OFF);
    EXPECT_EQ(WritePacket(ext(), &off), STATUS_SUCCESS);
    EXPECT_EQ(exchange(4), STATUS_SUCCESS) << "no drop is tried (the bus would refuse it)";
    EXPECT_EQ(outputAborts(), 0u);
    EXPECT_EQ(bus().wireFaults(), std::vector<std::string>{});
}

}  // namespace
}  // namespace linktest
