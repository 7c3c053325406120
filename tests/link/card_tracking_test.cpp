// Card tracking: completion, cancellation and the paths where both meet.
#include "tests/link/link_fixture.h"

namespace linktest {
namespace {

class CardTrackingTest : public LinkFixture {};

TEST_F(CardTrackingTest, CardEventCompletesThePendingRequest) {
    ext()->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    auto r = track();
    EXPECT_FALSE(r.done());
    EXPECT_EQ(r.dispatchStatus(), STATUS_PENDING);
    EXPECT_NE(osData()->NotificationIrp, nullptr);
    EXPECT_TRUE(statusReadPending());
    // Kind 0x02 with code 0x81 is a card event, and the nonzero third byte is read as a card being
    // present. The bus completes the standing read in this thread, so the tracking request must be
    // finished before deliver returns and wait(0) has nothing to wait for.
    bus().deliver(Packet({0x02, 0x81, 0x01}));
    ASSERT_TRUE(r.wait(0));
    EXPECT_EQ(r.status(), STATUS_SUCCESS);
    EXPECT_EQ(r.information(), 0u);
    EXPECT_EQ(osData()->NotificationIrp, nullptr);
    EXPECT_EQ(ext()->ReaderCapabilities.CurrentState, SCARD_PRESENT);
    // The read stays down until the next tracking request.
    EXPECT_FALSE(statusReadPending());
    auto again = track();
    EXPECT_TRUE(statusReadPending());
    // TearDown expects NotificationIrp to be null, so the second request has to be ended here.
    again.cancel();
    again.wait();
}

TEST_F(CardTrackingTest, CompleteWithSwallowedAfterAFailedExchange) {
    auto r = track();
    reader()->MemoryCardSelected = TRUE;
    // Called directly, without a packet. The state passed in becomes CurrentState, and the memory
    // card selection is dropped along with it.
    CompleteCardTracking(SCARD_SWALLOWED, ext());
    ASSERT_TRUE(r.wait(0));
    EXPECT_EQ(r.status(), STATUS_SUCCESS);
    EXPECT_EQ(ext()->ReaderCapabilities.CurrentState, SCARD_SWALLOWED);
    EXPECT_FALSE(reader()->MemoryCardSelected);
}

TEST_F(CardTrackingTest, NothingPendingChangesNothing) {
    // The preset state differs from the SCARD_ABSENT passed below, so an unwanted update would
    // show.
    ext()->ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
    reader()->MemoryCardSelected = TRUE;
    CompleteCardTracking(SCARD_ABSENT, ext());
    EXPECT_EQ(ext()->ReaderCapabilities.CurrentState, SCARD_SPECIFIC);
    EXPECT_TRUE(reader()->MemoryCardSelected);
    // With no expectation after it, this passes simply by returning from a null request.
    CompleteNotificationIrp(nullptr);
}

TEST_F(CardTrackingTest, CancelCompletesWithCancelled) {
    ext()->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    auto r = track();
    EXPECT_TRUE(r.cancel());
    ASSERT_TRUE(r.wait(0));
    EXPECT_EQ(r.status(), STATUS_CANCELLED);
    EXPECT_EQ(r.information(), 0u);
    EXPECT_EQ(osData()->NotificationIrp, nullptr);
    // Cancelling is not a card event, so the state keeps the value it had before tracking began.
    EXPECT_EQ(ext()->ReaderCapabilities.CurrentState, SCARD_ABSENT);
    // A later card event finds nothing to complete.
    bus().deliver(Packet({0x02, 0x81, 0x01}));
    // The standing read outlives the cancelled request. The event still updates the state,
    // although CompleteCardTracking changes nothing when no request is pending.
    EXPECT_EQ(ext()->ReaderCapabilities.CurrentState, SCARD_PRESENT);
}

TEST_F(CardTrackingTest, CancelledBeforeTheCancelRoutineWasInstalled) {
    // DispatchControl clears this flag when it uses it, so only the first of the two requests
    // below is cancelled early.
    cancelBeforeTracking = true;
    auto r = track();
    ASSERT_TRUE(r.wait(0)) << "completed at once, not left until the next card event";
    EXPECT_EQ(r.status(), STATUS_CANCELLED);
    EXPECT_EQ(osData()->NotificationIrp, nullptr);
    // The driver finished the request itself: the library is told to leave it alone.
    EXPECT_EQ(lastTrackingStatus, STATUS_PENDING);
    // The next request is accepted (not busy) and tracked normally.
    auto next = track();
    EXPECT_FALSE(next.done());
    // A third byte of 0 reports a removal, which completes a tracking request just as an insertion
    // does.
    bus().deliver(Packet({0x02, 0x81, 0x00}));
    ASSERT_TRUE(next.wait(0));
    EXPECT_EQ(next.status(), STATUS_SUCCESS);
}

TEST_F(CardTrackingTest, StandingReadThatCannotStartCompletesTheRequestOnce) {
    struct Case {
        const char* what;
        bool failAllocation;  // every allocation of the driver's tag fails
        NTSTATUS refuse;
        NTSTATUS expected;
    } cases[] = {
        {"no memory for the standing read", true, STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES},
        {"refused by the bus", false, STATUS_DEVICE_NOT_CONNECTED, STATUS_DEVICE_NOT_CONNECTED},
    };
    for (const Case& c : cases) {
        // The first row leaves this at STATUS_SUCCESS, so its error can only come from the failed
        // allocation.
        bus().refuseReads = c.refuse;
        if (c.failAllocation) vx::host::failAllocationsWithTag(VORTANEX_POOL_TAG);
        auto r = track();
        vx::host::clearAllocationFaults();
        ASSERT_TRUE(r.wait(0)) << c.what;
        EXPECT_EQ(r.status(), c.expected) << c.what;
        EXPECT_EQ(osData()->NotificationIrp, nullptr);
        EXPECT_FALSE(statusReadPending());
        // The cancel routine was removed: cancelling now does nothing.
        EXPECT_FALSE(r.cancel());
    }
}

}  // namespace
}  // namespace linktest
