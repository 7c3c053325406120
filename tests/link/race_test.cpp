// Races between the command thread, the status listener and cancellation,
// driven many times (run under ThreadSanitizer).
#include <atomic>

#include "tests/link/link_fixture.h"

namespace linktest {
namespace {

class LinkRaceTest : public LinkFixture {};

// A reply that arrives just as the wait for it runs out: the listener either
// hands it over (the waiter then reports success with the packet captured) or
// finds no waiter; it never signals an event whose waiter has left.
//
// The reader's side is a thread of the run that delivers the round's packet
// at once or after exactly the waiter's limit. One thread runs at a time and
// the run's seeded generator picks who goes on at each wake, event, completion
// and interlocked exchange, so over the rounds the packet lands before the
// command is written, during the wait, and at the very moment the limit runs
// out, on either side of the waiter's exchange. The same seed replays the
// same rounds.
TEST_F(LinkRaceTest, ReplyArrivingAsTheWaitTimesOut) {
    const ReadCompletion replies[] = {
        Packet({0x02, 0x84, 0x01, 0x02}),  // reply class
        Packet({0x02, 0x88, 0x01}),        // other code: restarts the read when nobody waits
        Packet({0x01, 0x03, 0x3B, 0x00, 0x00}),
        Packet({0x02, 0x81, 0x01}),        // card event
    };
    const uint64_t delaysUs[] = {1000, 0, 1000, 500};
    const int kRounds = 2000;
    int handed = 0, missed = 0;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(StartStatusRead(ext()), STATUS_PENDING);
        const ReadCompletion reply = replies[i % 4];
        const uint64_t delay = delaysUs[(i / 4) % 4];
        vx::host::Thread readerSide = vx::host::spawn("reader", [this, reply, delay] {
            vx::host::sleepUs(delay);
            bus().deliver(reply);
        });
        ReaderPacket cmd;
        InitControlPacket(&cmd, CMD_GET_READER_INFO);
        NTSTATUS status = WaitListenerReply(&cmd, ext(), 1);
        readerSide.join();
        EXPECT_EQ(replyEvent(), nullptr);
        vx::host::waitIdle();
        if (status == STATUS_SUCCESS) {
            ++handed;
            ASSERT_TRUE(replyCaptured()) << i << " (seed " << vx::host::runSeed() << ")";
        } else {
            ASSERT_EQ(status, STATUS_TIMEOUT) << i << " (seed " << vx::host::runSeed() << ")";
            ++missed;
        }
        // For a card event or an other-code packet the listener captures only
        // when it took the waiter's event: then, and only then, the waiter
        // must have waited for the signal and reported the hand-over.
        if (i % 4 == 1 || i % 4 == 3) {
            ASSERT_EQ(replyCaptured(), status == STATUS_SUCCESS) << i << " (seed " << vx::host::runSeed() << ")";
        }
        bus().abortReads();  // a read issued again after a dropped packet
        vx::host::waitIdle();
        ASSERT_FALSE(statusReadPending());
    }
    EXPECT_GT(handed, 0);
    EXPECT_GT(missed, 0);
}

// An unsolicited card event completes the standing read just as a command
// chooses it for its answer: the command either waits on that read (and is
// handed the event) or finds it down and reads directly; never is the read
// issued again beside a command that was handed a packet, and never are two
// reads outstanding on the input pipe.
TEST_F(LinkRaceTest, CardEventAsACommandChoosesTheStandingRead) {
    const int kRounds = 400;
    int handed = 0, direct = 0;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(StartStatusRead(ext()), STATUS_PENDING);
        bus().resetMaxPendingReads();
        std::atomic<bool> go{false};
        std::atomic<bool> ready{false};
        std::atomic<bool> delivered{false};
        std::thread eventSide([&] {
            // Part of the run before the round starts: a waiter without a
            // limit is not a hang while the reader is still on its way.
            vx::host::AttachThread attached("reader");
            ready.store(true);
            // On the virtual clock one thread of the run runs at a time: every
            // spin passes the turn at its scheduling points.
            while (!go.load()) vx::host::yieldPoint();
            const int spin = (i * 7919) % 3000;
            std::atomic<int> k{0};
            while (k.load(std::memory_order_relaxed) < spin) {
                k.fetch_add(1, std::memory_order_relaxed);
                if (k.load(std::memory_order_relaxed) % 64 == 0) vx::host::yieldPoint();
            }
            bus().deliver(Packet({0x02, 0x81, 0x01}));
            delivered.store(true);
        });
        ReaderPacket cmd;
        InitControlPacket(&cmd, CMD_GET_READER_INFO);
        ReaderPacket answer;
        BOOLEAN inHand = FALSE, via = FALSE;
        while (!ready.load()) vx::host::yieldPoint();
        go.store(true);
        // Both sides spin a varying while, so that the event falls before,
        // on and after the command's choice.
        std::atomic<int> k{0};
        while (k.load(std::memory_order_relaxed) < (i * 131) % 3000) {
            k.fetch_add(1, std::memory_order_relaxed);
            if (k.load(std::memory_order_relaxed) % 64 == 0) vx::host::yieldPoint();
        }
        // Through the standing read the wait has no limit: the event ends it.
        NTSTATUS status = SendCommand(ext(), &cmd, 0, 1, &answer, &inHand, &via);
        // A plain join would keep the turn from the event side: wait at
        // scheduling points until it is through.
        while (!delivered.load()) vx::host::yieldPoint();
        eventSide.join();
        vx::host::waitIdle();
        ASSERT_TRUE(inHand || !via) << i;
        if (via) {
            ++handed;
            ASSERT_EQ(answer.Code, RSP_CARD_EVENT) << i;
            // Handed over: the read is down, as the direct reads of the rest
            // of the answer need.
            ASSERT_EQ(bus().pendingReads(), 0u) << i;
            ASSERT_FALSE(statusReadPending()) << i;
        } else {
            ++direct;
            ASSERT_EQ(status, STATUS_TIMEOUT) << i;  // nothing answered the direct read
        }
        ASSERT_LE(bus().maxPendingReads(), 1u) << i;
        EndCommand(ext());
        bus().abortReads();
        vx::host::waitIdle();
        ASSERT_FALSE(statusReadPending()) << i;
        ext()->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    }
    EXPECT_EQ(handed + direct, kRounds);
}

// A card event and a cancellation of the tracking request at the same time:
// the request is completed exactly once, by whichever took it first.
TEST_F(LinkRaceTest, CardEventRacingCancellation) {
    int succeeded = 0, cancelled = 0;
    for (int i = 0; i < 300; ++i) {
        ext()->ReaderCapabilities.CurrentState = SCARD_ABSENT;
        auto r = track();
        ASSERT_FALSE(r.done());
        {
            vx::host::Thread event = vx::host::spawn("event", [&] { bus().deliver(Packet({0x02, 0x81, 0x01})); });
            vx::host::Thread cancel = vx::host::spawn("cancel", [&] { r.cancel(); });
            event.join();
            cancel.join();
        }
        ASSERT_TRUE(r.wait(0));
        ASSERT_EQ(osData()->NotificationIrp, nullptr);
        ASSERT_EQ(r.information(), 0u);
        if (r.status() == STATUS_SUCCESS)
            ++succeeded;
        else if (r.status() == STATUS_CANCELLED)
            ++cancelled;
        else
            FAIL() << "status " << std::hex << r.status();
        ASSERT_EQ(ext()->ReaderCapabilities.CurrentState, SCARD_PRESENT);
    }
    EXPECT_EQ(succeeded + cancelled, 300);
}

// Commands, tracking and the listener's own restart all call StartStatusRead:
// at most one standing read is ever outstanding.
TEST_F(LinkRaceTest, ConcurrentStartsIssueOneRead) {
    for (int i = 0; i < 200; ++i) {
        std::atomic<int> pending{0};
        {
            std::vector<vx::host::Thread> threads;
            for (int t = 0; t < 3; ++t)
                threads.push_back(vx::host::spawn("start", [&] {
                    if (StartStatusRead(ext()) == STATUS_PENDING) ++pending;
                }));
            // A dropped packet makes the listener issue the read again meanwhile.
            threads.push_back(vx::host::spawn("listener", [&] { bus().deliver(Packet({0x02, 0x8C})); }));
            for (auto& t : threads) t.join();
        }
        ASSERT_EQ(pending.load(), 3);
        ASSERT_EQ(bus().pendingReads(), 1u) << i;
        ASSERT_TRUE(statusReadPending());
        bus().abortReads();
        vx::host::waitIdle();
    }
}

}  // namespace
}  // namespace linktest
