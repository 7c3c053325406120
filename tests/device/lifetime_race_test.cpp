// The device's lifetime against the reader's own activity, through the whole
// stack (bus, driver, library, reader model): the card moves all the time
// from a thread outside the run, so that card events complete the standing
// read in the bus's timer thread while the test's threads track the card,
// close handles and unplug the reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "driver/device/driver_entry.h"
#include "emu/cards/card.h"
#include "emu/reader/reader.h"
#include "tools/stack/stack.h"

namespace {

namespace host = vx::host;

// Moves a card in and out of the reader until stopped, as a person would,
// only faster: each move as soon as the tracking has seen the one before the
// last (so that the reader never holds more than a couple of events).
class CardMover {
public:
    CardMover(vx::emu::Reader& reader, const std::atomic<int>& tracked)
        : thread_([this, &reader, &tracked] {
              for (int move = 0; !stop_.load(); ++move) {
                  while (move > tracked.load() + 1 && !stop_.load())
                      std::this_thread::sleep_for(std::chrono::microseconds(20));
                  if (move & 1)
                      reader.removeCard();
                  else
                      reader.insertCard(vx::emu::MakeCard("t1"));
              }
          }) {}
    ~CardMover() { stop(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Alternates IS_PRESENT and IS_ABSENT on the handle until a request ends with
// something else than STATUS_SUCCESS, or limit requests have succeeded.
// Returns that last status; counts the successes in *succeeded.
NTSTATUS TrackUntilFailure(host::Handle& handle, int limit, std::atomic<int>* succeeded) {
    for (int i = 0; i < limit; ++i) {
        ULONG code = (i & 1) ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT;
        NTSTATUS status = handle.deviceControlSync(code, {}, 0).status;
        if (status != STATUS_SUCCESS) return status;
        ++*succeeded;
    }
    return STATUS_SUCCESS;
}

// The reader is pulled out while card events keep completing the standing
// read: whatever the moment, every request ends, the removal frees nothing
// that a completion still uses, and nothing is left behind.
TEST(LifetimeRace, UnplugDuringCardEvents) {
    constexpr int kRounds = 150;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        vx::stack::Stack stack;
        ASSERT_EQ(stack.load(DriverEntry), STATUS_SUCCESS);
        vx::emu::Reader reader;
        PDEVICE_OBJECT pdo = nullptr;
        ASSERT_EQ(stack.plug(&reader, &pdo), STATUS_SUCCESS);
        host::Handle handle;
        ASSERT_EQ(stack.open(pdo, &handle), STATUS_SUCCESS);
        // The first use (card status, version) before the card starts to move.
        ASSERT_EQ(handle.deviceControlSync(IOCTL_SMARTCARD_GET_STATE, {}, 4).status, STATUS_SUCCESS);

        std::atomic<int> tracked{0};
        NTSTATUS last = STATUS_PENDING;
        CardMover mover(reader, tracked);
        host::Thread tracker = host::spawn("tracker", [&] { last = TrackUntilFailure(handle, 100000, &tracked); });
        const int before = 1 + round % 7;
        while (tracked.load() < before) host::sleepUs(50);
        // The next card event is a frame (1 ms) away: the unplug starts
        // around the moment the bus delivers it, a little before or after.
        host::sleepUs(950 + (round * 7) % 100);
        EXPECT_EQ(stack.unplug(pdo), STATUS_SUCCESS);
        tracker.join();
        mover.stop();
        EXPECT_NE(last, STATUS_SUCCESS) << "the tracking ends with the device";
        handle.close();
        stack.unload();
        EXPECT_EQ(stack.leakReport(), "");
    }
}

// Two handles on one reader: one tracks the card, the other is opened and
// closed over and over. Closing the second never cancels the first's
// tracking request.
TEST(LifetimeRace, CleanupOfOneHandleWhileTheOtherTracks) {
    vx::stack::Stack stack;
    ASSERT_EQ(stack.load(DriverEntry), STATUS_SUCCESS);
    vx::emu::Reader reader;
    PDEVICE_OBJECT pdo = nullptr;
    ASSERT_EQ(stack.plug(&reader, &pdo), STATUS_SUCCESS);
    host::Handle tracking;
    ASSERT_EQ(stack.open(pdo, &tracking), STATUS_SUCCESS);
    ASSERT_EQ(tracking.deviceControlSync(IOCTL_SMARTCARD_GET_STATE, {}, 4).status, STATUS_SUCCESS);

    constexpr int kTracked = 300;
    std::atomic<int> tracked{0};
    std::atomic<int> closed{0};
    std::atomic<NTSTATUS> last{STATUS_PENDING};  // written by the tracker, read by the closer
    {
        CardMover mover(reader, tracked);
        host::Thread tracker = host::spawn("tracker", [&] { last = TrackUntilFailure(tracking, kTracked, &tracked); });
        host::Thread closer = host::spawn("closer", [&] {
            while (tracked.load() < kTracked && last.load() == STATUS_PENDING) {
                host::Handle other;
                if (stack.open(pdo, &other) != STATUS_SUCCESS) break;
                if (closed % 2) other.deviceControlSync(IOCTL_SMARTCARD_GET_STATE, {}, 4);
                other.close();
                ++closed;
                host::sleepUs(200);  // lets the reader's time pass
            }
        });
        tracker.join();
        closer.join();
    }
    EXPECT_EQ(last.load(), STATUS_SUCCESS) << "a tracking request ended after " << tracked.load() << ", with "
                                    << closed.load() << " closes of the other handle";
    EXPECT_EQ(tracked.load(), kTracked);
    EXPECT_GT(closed.load(), 0);
    EXPECT_EQ(stack.unplug(pdo, &tracking), STATUS_SUCCESS);
    stack.unload();
    EXPECT_EQ(stack.leakReport(), "");
}

}  // namespace
