// The tracking requests (IS_PRESENT / IS_ABSENT): immediate answers, the
// request kept in NotificationIrp, busy, cancelled, and the paths where the
// tracking function does not keep it pending.
#include "tests/smclib/fake_reader.h"

using namespace smclib_test;
using vx::host::Request;

namespace {

// The tests set CurrentState directly, send a tracking request and then play the card event or the
// cancellation. NotificationIrp shows whether the library still keeps a request.
class Tracking : public FakeReaderTest {
protected:
    void SetUp() override {
        FakeReaderTest::SetUp();
        // The driver's tracking function: cancellable, then the standing read is pending.
        reader->Install(RDF_CARD_TRACKING, [](PSMARTCARD_EXTENSION e) {
            FakeReader::MakeCancellable(e);
            return STATUS_PENDING;
        });
    }
    Request Track(ULONG code) { return reader->handle.deviceControl(code, {}, 0); }
    size_t TrackingCalls() {
        size_t n = 0;
        // The comparison adds 1 for each recorded call to the tracking slot and 0 for the others.
        for (const ReaderCall& c : reader->Calls()) n += c.slot == RDF_CARD_TRACKING;
        return n;
    }
};

TEST_F(Tracking, CompletesAtOnceWhenTheStateAlreadyHolds) {
    // IS_PRESENT holds for a swallowed card and for one with a selected protocol as well, not just
    // for SCARD_PRESENT. IS_ABSENT is paired with SCARD_ABSENT alone.
    struct {
        ULONG state, code;
    } cases[] = {
        {SCARD_PRESENT, IOCTL_SMARTCARD_IS_PRESENT},  {SCARD_SPECIFIC, IOCTL_SMARTCARD_IS_PRESENT},
        {SCARD_SWALLOWED, IOCTL_SMARTCARD_IS_PRESENT}, {SCARD_ABSENT, IOCTL_SMARTCARD_IS_ABSENT},
    };
    for (auto& c : cases) {
        ext->ReaderCapabilities.CurrentState = c.state;
        Request r = Track(c.code);
        ASSERT_TRUE(r.done()) << c.state;
        EXPECT_EQ(r.status(), STATUS_SUCCESS);
        EXPECT_EQ(r.information(), 0u);
    }
    // When the answer is already known, the driver must not be asked to track and no request may
    // stay behind.
    EXPECT_EQ(TrackingCalls(), 0u);
    EXPECT_EQ(ext->OsData->NotificationIrp, nullptr);
}

TEST_F(Tracking, PendingUntilTheCardEventAndNotHoldingTheTurn) {
    ext->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    Request r = Track(IOCTL_SMARTCARD_IS_PRESENT);
    EXPECT_EQ(r.dispatchStatus(), STATUS_PENDING);
    EXPECT_FALSE(r.done());
    EXPECT_EQ(TrackingCalls(), 1u);
    EXPECT_NE(ext->OsData->NotificationIrp, nullptr);
    // Other requests are served meanwhile.
    vx::host::IoResult s = reader->Control(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    EXPECT_EQ(s.status, STATUS_SUCCESS);
    EXPECT_EQ(ToHex(s.output), "01 00 00 00");
    EXPECT_TRUE(FakeReader::CardEvent(ext, SCARD_PRESENT));
    // A wait of zero is enough because CardEvent completes the request before it returns.
    ASSERT_TRUE(r.wait(0));
    EXPECT_EQ(r.status(), STATUS_SUCCESS);
    EXPECT_EQ(ext->OsData->NotificationIrp, nullptr);
    // A state of UNKNOWN is not a card: IS_PRESENT waits, and so does IS_ABSENT.
    ext->ReaderCapabilities.CurrentState = SCARD_UNKNOWN;
    for (ULONG code : {IOCTL_SMARTCARD_IS_PRESENT, IOCTL_SMARTCARD_IS_ABSENT}) {
        Request u = Track(code);
        EXPECT_FALSE(u.done());
        // Cancelling frees NotificationIrp for the next pass; otherwise the second code would be
        // refused as busy.
        EXPECT_TRUE(u.cancel());
        EXPECT_EQ(u.status(), STATUS_CANCELLED);
    }
}

TEST_F(Tracking, SecondTrackingRequestIsBusy) {
    ext->ReaderCapabilities.CurrentState = SCARD_PRESENT;
    Request first = Track(IOCTL_SMARTCARD_IS_ABSENT);
    ASSERT_FALSE(first.done());
    PIRP stored = ext->OsData->NotificationIrp;
    for (ULONG code : {IOCTL_SMARTCARD_IS_ABSENT, IOCTL_SMARTCARD_IS_PRESENT}) {
        // The state is chosen so that the second request's condition does not hold. It cannot be
        // answered at once, which leaves the occupied slot as the reason for its result.
        if (code == IOCTL_SMARTCARD_IS_PRESENT) ext->ReaderCapabilities.CurrentState = SCARD_ABSENT;
        Request second = Track(code);
        ASSERT_TRUE(second.done());
        EXPECT_EQ(second.status(), STATUS_DEVICE_BUSY);
        ext->ReaderCapabilities.CurrentState = SCARD_PRESENT;
    }
    // The refused requests must leave the stored IRP alone, or the card event below would complete
    // the wrong one or none.
    EXPECT_EQ(ext->OsData->NotificationIrp, stored);
    EXPECT_EQ(TrackingCalls(), 1u);
    EXPECT_FALSE(first.done());
    EXPECT_TRUE(FakeReader::CardEvent(ext, SCARD_ABSENT));
    EXPECT_EQ(first.status(), STATUS_SUCCESS);
}

TEST_F(Tracking, CancelledWhilePending) {
    ext->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    Request r = Track(IOCTL_SMARTCARD_IS_PRESENT);
    ASSERT_FALSE(r.done());
    EXPECT_TRUE(r.cancel());
    ASSERT_TRUE(r.wait(0));
    EXPECT_EQ(r.status(), STATUS_CANCELLED);
    EXPECT_EQ(ext->OsData->NotificationIrp, nullptr);
    EXPECT_FALSE(FakeReader::CardEvent(ext, SCARD_PRESENT));  // nothing left to complete
    // The slot is free again.
    ext->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    Request again = Track(IOCTL_SMARTCARD_IS_PRESENT);
    EXPECT_FALSE(again.done());
    EXPECT_TRUE(again.cancel());
}

struct NonPendingCase {
    const char* name;
    bool makeCancellable;  // the driver installed its cancel routine first
    NTSTATUS result;
};

class NonPending : public Tracking, public ::testing::WithParamInterface<NonPendingCase> {};

TEST_P(NonPending, TheLibraryCompletesTheRequestWithTheResult) {
    const NonPendingCase& c = GetParam();
    // The case is captured by value, so the installed function does not depend on a local of the
    // test body.
    reader->Install(RDF_CARD_TRACKING, [c](PSMARTCARD_EXTENSION e) {
        if (c.makeCancellable) FakeReader::MakeCancellable(e);
        return c.result;
    });
    ext->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    Request r = Track(IOCTL_SMARTCARD_IS_PRESENT);
    ASSERT_TRUE(r.done());
    // An IRP marked pending obliges the dispatch routine to return STATUS_PENDING, even when the
    // request is finished by then. The real result is found in the request's status.
    EXPECT_EQ(r.dispatchStatus(), STATUS_PENDING);  // it had been marked pending
    EXPECT_EQ(r.status(), c.result);
    EXPECT_EQ(r.information(), 0u);
    EXPECT_EQ(ext->OsData->NotificationIrp, nullptr);
    // A completed request has nothing left to cancel. This matters most where the driver had
    // installed its cancel routine before it returned.
    EXPECT_FALSE(r.cancel());
}

INSTANTIATE_TEST_SUITE_P(
    Results, NonPending,
    ::testing::Values(NonPendingCase{"ReadFailedAfterCancelRoutine", true, STATUS_DEVICE_NOT_CONNECTED},
                      NonPendingCase{"ReadFailedBeforeCancelRoutine", false, STATUS_INSUFFICIENT_RESOURCES},
                      NonPendingCase{"SuccessWithoutPending", true, STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<NonPendingCase>& i) { return std::string(i.param.name); });

TEST_F(Tracking, CompletedByTheDriverBeforeTheTrackingFunctionReturns) {
    // A card event already waiting: the driver completes the request itself.
    reader->Install(RDF_CARD_TRACKING, [](PSMARTCARD_EXTENSION e) {
        FakeReader::MakeCancellable(e);
        // CardEvent completes the request inside the tracking function. When STATUS_SUCCESS comes
        // back, the library has to notice that the request is gone, since completing an IRP twice
        // is a fatal error in the kernel.
        FakeReader::CardEvent(e, SCARD_PRESENT);
        return STATUS_SUCCESS;
    });
    ext->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    Request r = Track(IOCTL_SMARTCARD_IS_PRESENT);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.status(), STATUS_SUCCESS);
    EXPECT_EQ(ext->ReaderCapabilities.CurrentState, (ULONG)SCARD_PRESENT);
}

TEST_F(Tracking, CancelledBeforeTheTrackingFunctionReturns) {
    // The cancel routine runs (and completes the request) while the tracking
    // function is still at work; its later failure must not complete it again.
    reader->Install(RDF_CARD_TRACKING, [](PSMARTCARD_EXTENSION e) {
        FakeReader::MakeCancellable(e);
        // IoCancelIrp calls the cancel routine before it returns, so the request is finished when
        // the failure is reported. STATUS_CANCELLED in the check below, not STATUS_UNSUCCESSFUL,
        // shows which completion counted.
        IoCancelIrp(e->OsData->NotificationIrp);
        return STATUS_UNSUCCESSFUL;
    });
    ext->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    Request r = Track(IOCTL_SMARTCARD_IS_PRESENT);
    ASSERT_TRUE(r.done());
    EXPECT_EQ(r.status(), STATUS_CANCELLED);
    EXPECT_EQ(ext->OsData->NotificationIrp, nullptr);
}

}  // namespace
