// The standing read and the status listener's classification of completions.
#include <cstring>
#include <optional>

#include "tests/link/link_fixture.h"

namespace linktest {
namespace {

// Each test puts up one standing read through StartStatusRead or a tracking request, lets the fake
// bus complete or refuse it, and then checks what the listener left behind. The large test walks a
// table of completions and compares card state, captured flag, waiter's event, read restart and
// tracking result with the expected row. The smaller tests cover issuing the read: repeated
// starts, failed allocations, refusal, completion inside the call and a run of dropped packets.
// The tests act on the fixture's device extension, reader data and bus, so the table loop resets
// the fields it checks and drains reads and requests between rows.
class StatusListenerTest : public LinkFixture {};

// kWaiter makes the loop install an event in ReplyEvent; no thread blocks on it, its signalled
// state is simply read afterwards.
enum Waiter { kNoWaiter, kWaiter };
// Decides who issues the read: track() for kTracking, a direct StartStatusRead call for
// kNoTracking.
enum Tracking { kNoTracking, kTracking };

// The rows of kCases fill this by position, and four of the five fields are bools, so swapping two
// of those would still compile and silently change what is checked.
struct Expect {
    ULONG state;          // CurrentState afterwards
    bool captured;        // ReplyCaptured afterwards
    bool woken;           // the waiter's event signalled
    // Also gives the expected counts: true means exactly one further read issued and one pending,
    // false means zero of both.
    bool restarted;       // a new standing read is outstanding
    bool trackingDone;    // the tracking request completed (with STATUS_SUCCESS)
};

struct Case {
    const char* what;
    ReadCompletion completion;
    Waiter waiter;
    Tracking tracking;
    Expect expect;
};

// Differs from the PRESENT, ABSENT and UNKNOWN states the rows expect, so a row expecting kBefore
// proves that the listener left the state alone.
constexpr ULONG kBefore = SCARD_SPECIFIC;  // the state before each completion

// clang-format off
const Case kCases[] = {
    // card events
    {"inserted",                 Packet({0x02, 0x81, 0x01}), kNoWaiter, kTracking,   {SCARD_PRESENT, false, false, false, true}},
    {"removed",                  Packet({0x02, 0x81, 0x00}), kNoWaiter, kTracking,   {SCARD_ABSENT,  false, false, false, true}},
    {"byte 2 = 7 is a removal",  Packet({0x02, 0x81, 0x07}), kNoWaiter, kNoTracking, {SCARD_ABSENT,  false, false, false, false}},
    {"removed, command waits",   Packet({0x02, 0x81, 0x00}), kWaiter,   kTracking,   {SCARD_ABSENT,  true,  true,  false, true}},
    // reply class: captured whether or not a command waits
    {"0x82, nobody waits",       Packet({0x02, 0x82}),       kNoWaiter, kNoTracking, {kBefore, true, false, false, false}},
    {"RSP_VERSION, nobody waits",Packet({0x02, 0x83, 1, 2, 3}), kNoWaiter, kTracking,{kBefore, true, false, false, false}},
    {"RSP_READER_INFO, waiter",  Packet({0x02, 0x84}),       kWaiter,   kNoTracking, {kBefore, true, true,  false, false}},
    {"0x85",                     Packet({0x02, 0x85}),       kNoWaiter, kNoTracking, {kBefore, true, false, false, false}},
    {"RSP_T1_BLOCK_ERROR",       Packet({0x02, 0x86}),       kWaiter,   kNoTracking, {kBefore, true, true,  false, false}},
    {"RSP_T1_TIMEOUT",           Packet({0x02, 0x87, 0x01}), kNoWaiter, kNoTracking, {kBefore, true, false, false, false}},
    {"RSP_MEM_RESULT",           Packet({0x02, 0x89, 0x00}), kNoWaiter, kNoTracking, {kBefore, true, false, false, false}},
    // other codes: an answer for a waiter, dropped otherwise with the read issued again
    {"RSP_MEM_SELECTED, waiter", Packet({0x02, 0x88, 0x01}), kWaiter,   kNoTracking, {kBefore, true,  true,  false, false}},
    {"RSP_MEM_SELECTED dropped", Packet({0x02, 0x88, 0x01}), kNoWaiter, kTracking,   {kBefore, false, false, true,  false}},
    {"RSP_MEM_QUERY dropped",    Packet({0x02, 0x8C, 0x00}), kNoWaiter, kNoTracking, {kBefore, false, false, true,  false}},
    {"code 0x80 dropped",        Packet({0x02, 0x80}),       kNoWaiter, kNoTracking, {kBefore, false, false, true,  false}},
    {"code 0x8A dropped",        Packet({0x02, 0x8A}),       kNoWaiter, kNoTracking, {kBefore, false, false, true,  false}},
    {"code 0x14, waiter",        Packet({0x02, 0x14}),       kWaiter,   kNoTracking, {kBefore, true,  true,  false, false}},
    // data packets and other kinds
    {"data packet, nobody waits",Packet({0x01, 0x02, 0x90, 0x00}), kNoWaiter, kNoTracking, {kBefore, true, false, false, false}},
    {"data packet, waiter",      Packet({0x01, 0x06, 1, 2, 3, 4, 5, 6}), kWaiter, kNoTracking, {kBefore, true, true, false, false}},
    {"kind 0x00",                Packet({0x00, 0x81, 0x01}), kNoWaiter, kTracking,   {kBefore, true, false, false, false}},
    // short transfers and failures: never captured, never restarted
    {"short, tracking pending",  Short(5),                   kWaiter,   kTracking,   {SCARD_UNKNOWN, false, true,  false, true}},
    {"empty, nobody tracking",   Short(0),                   kNoWaiter, kNoTracking, {SCARD_UNKNOWN, false, false, false, false}},
    {"bus failure",              Failure(STATUS_UNSUCCESSFUL), kWaiter, kTracking,   {SCARD_UNKNOWN, false, true,  false, false}},
    {"device gone",              Failure(STATUS_DEVICE_NOT_CONNECTED), kNoWaiter, kNoTracking, {SCARD_UNKNOWN, false, false, false, false}},
    {"pipe aborted",             Failure(STATUS_CANCELLED),  kWaiter,   kTracking,   {kBefore, false, true,  false, false}},
};
// clang-format on

TEST_F(StatusListenerTest, EveryCompletionIsClassified) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        reader()->ReplyCaptured = FALSE;
        // This and ColdResetUsed start at the opposite of what an insertion leaves (FALSE and 0),
        // so a missing reset shows up, as does an unwanted one.
        reader()->MemoryCardSelected = TRUE;
        reader()->ColdResetUsed = 1;
        ext()->ReaderCapabilities.CurrentState = kBefore;

        std::optional<vx::host::Request> tracking;
        if (c.tracking == kTracking) {
            tracking = track();
            ASSERT_FALSE(tracking->done());
        } else {
            ASSERT_EQ(StartStatusRead(ext()), STATUS_PENDING);
        }
        ASSERT_TRUE(statusReadPending());
        // Taken once the first read is up, so the later difference counts only reads the listener
        // issued itself.
        size_t readsBefore = bus().reads().size();

        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        // Must be in place before the delivery, since the listener looks for a waiter while it
        // handles the completion.
        if (c.waiter == kWaiter) reader()->ReplyEvent = &event;

        ASSERT_TRUE(bus().deliver(c.completion));
        // Lets the work set off by the completion finish, so the checks below see its final
        // result.
        vx::host::waitIdle();

        EXPECT_EQ(ext()->ReaderCapabilities.CurrentState, c.expect.state);
        EXPECT_EQ(replyCaptured(), c.expect.captured);
        EXPECT_EQ(KeReadStateEvent(&event) != 0, c.expect.woken);
        EXPECT_EQ(replyEvent(), nullptr) << "the listener takes the event it signals";
        // The event lives on this iteration's stack. A failed EXPECT does not leave the loop, so
        // the pointer is cleared here in case the listener left it set.
        reader()->ReplyEvent = nullptr;
        EXPECT_EQ(statusReadPending(), c.expect.restarted);
        // Together with the pending count this tells a restart from a read that was issued and
        // already ended again.
        EXPECT_EQ(bus().reads().size() - readsBefore, c.expect.restarted ? 1u : 0u);
        EXPECT_EQ(bus().pendingReads(), c.expect.restarted ? 1u : 0u);
        if (c.expect.captured && c.completion.length == 8) {
            EXPECT_EQ(0, std::memcmp(&reader()->StatusBuffer, &c.completion.packet, 8));
        }
        // Both kind and code must match: the row with kind 0x00 and code 0x81 is no card event and
        // takes the other branch.
        if (c.completion.length == 8 && c.completion.packet.Kind == PKT_CONTROL &&
            c.completion.packet.Code == RSP_CARD_EVENT) {
            // Only the value 1 is an insertion. With {0x02, 0x81, 0x07}, Data[0] is 7, so the card
            // counts as removed and ColdResetUsed stays 1.
            bool inserted = c.completion.packet.Data[0] == 1;
            EXPECT_EQ(reader()->ColdResetUsed, inserted ? 0 : 1);
            EXPECT_EQ(bool(reader()->MemoryCardSelected), false);
        } else if (!c.expect.trackingDone) {
            EXPECT_EQ(reader()->ColdResetUsed, 1);
            EXPECT_TRUE(reader()->MemoryCardSelected);
        }
        if (tracking) {
            EXPECT_EQ(tracking->done(), c.expect.trackingDone);
            if (tracking->done()) {
                EXPECT_EQ(tracking->status(), STATUS_SUCCESS);
                EXPECT_EQ(tracking->information(), 0u);
                EXPECT_FALSE(reader()->MemoryCardSelected);
            }
        }
        // Clean slate for the next case: no read outstanding, no request pending.
        bus().abortReads();
        // The aborted read completes through the listener too, which must be through before the
        // leak counts are taken. As the "pipe aborted" row shows, this leaves a pending tracking
        // request pending.
        vx::host::waitIdle();
        // Rows such as "bus failure" or a dropped packet leave the request pending; it has to be
        // cancelled or it would count as an outstanding IRP.
        if (tracking && !tracking->done()) {
            tracking->cancel();
            tracking->wait();
            EXPECT_EQ(tracking->status(), STATUS_CANCELLED);
        }
        // Checked per row, so a leaked block or request is reported under the name of the row that
        // caused it.
        EXPECT_EQ(linkPoolBlocks(), 0u);
        EXPECT_EQ(vx::host::outstandingIrps(), 0u) << vx::host::irpReport();
    }
}

TEST_F(StatusListenerTest, OnlyOneStandingReadIsOutstanding) {
    EXPECT_EQ(StartStatusRead(ext()), STATUS_PENDING);
    // A repeated call reports STATUS_PENDING as well, so the return value cannot show who issued
    // the read; the bus counts do.
    EXPECT_EQ(StartStatusRead(ext()), STATUS_PENDING);
    EXPECT_EQ(bus().reads().size(), 1u);
    EXPECT_EQ(bus().pendingReads(), 1u);
    auto r = bus().reads()[0];
    // The transfer lands directly in the shared StatusBuffer, so a second outstanding read would
    // write to the same memory.
    EXPECT_EQ(r.buffer, &reader()->StatusBuffer);
    EXPECT_EQ(r.pipe, bus().inputPipe);
    EXPECT_EQ(r.flags, (ULONG)USBD_TRANSFER_DIRECTION_IN);
    EXPECT_EQ(r.urbLength, 72);
    EXPECT_EQ(r.stackCount, FakeBus::kStackSize);  // no location of its own
}

TEST_F(StatusListenerTest, AllocationFailureLeavesTheReadDown) {
    // A failure at step n must release the n - 1 earlier allocations: with n = 3 both the transfer
    // block and the request have to be gone again.
    for (uint64_t nth : {1u, 2u, 3u}) {  // transfer block, request, context
        vx::host::failNthAllocation(nth);
        EXPECT_EQ(StartStatusRead(ext()), STATUS_INSUFFICIENT_RESOURCES) << nth;
        vx::host::clearAllocationFaults();
        EXPECT_FALSE(statusReadPending());
        EXPECT_EQ(linkPoolBlocks(), 0u);
        EXPECT_EQ(vx::host::outstandingIrps(), 0u);
    }
    EXPECT_TRUE(bus().reads().empty());
    EXPECT_EQ(StartStatusRead(ext()), STATUS_PENDING);  // a later call issues it
    EXPECT_EQ(bus().pendingReads(), 1u);
}

TEST_F(StatusListenerTest, RefusedAtOnce) {
    bus().refuseReads = STATUS_DEVICE_NOT_CONNECTED;
    // Starts from a known state so that the change to SCARD_UNKNOWN is visible; a refused read
    // means the card state can no longer be followed.
    ext()->ReaderCapabilities.CurrentState = SCARD_PRESENT;
    EXPECT_EQ(StartStatusRead(ext()), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(statusReadPending());
    EXPECT_EQ(ext()->ReaderCapabilities.CurrentState, SCARD_UNKNOWN);
    EXPECT_EQ(linkPoolBlocks(), 0u);
}

TEST_F(StatusListenerTest, CompletedAtOnceIsHandledBeforeStartReturns) {
    bus().deliver(Packet({0x02, 0x81, 0x01}));  // held by the reader until a read comes
    ext()->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    // STATUS_PENDING is returned although the read has already ended, so callers cannot take it to
    // mean that a read is still outstanding. No waitIdle follows, which proves that the packet was
    // handled within the call.
    EXPECT_EQ(StartStatusRead(ext()), STATUS_PENDING);
    EXPECT_EQ(ext()->ReaderCapabilities.CurrentState, SCARD_PRESENT);
    EXPECT_FALSE(statusReadPending());
}

TEST_F(StatusListenerTest, DroppedPacketsKeepTheReadGoing) {
    ext()->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    auto tracking = track();
    // Nobody waits for these packets, so each is dropped and the read issued again, which lets the
    // next one in.
    for (int i = 0; i < 5; ++i) bus().deliver(Packet({0x02, 0x88, UCHAR(i)}));
    vx::host::waitIdle();
    EXPECT_FALSE(tracking.done());
    // One read from track() plus five restarts.
    EXPECT_EQ(bus().reads().size(), 6u);
    bus().deliver(Packet({0x02, 0x81, 0x01}));
    // The card event ends the sixth read and completes the request that stayed pending through the
    // drops; the zero limit leaves it no time to finish later.
    ASSERT_TRUE(tracking.wait(0));
    EXPECT_EQ(tracking.status(), STATUS_SUCCESS);
    EXPECT_EQ(ext()->ReaderCapabilities.CurrentState, SCARD_PRESENT);
}

}  // namespace
}  // namespace linktest
