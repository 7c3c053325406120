// Races around the device lifecycle: the first use under two requests,
// removal against requests in progress, cleanup against a card event.
#include <gtest/gtest.h>

#include "tests/device/fake_stack.h"

namespace {

using vx::test::Bytes;
using vx::test::DriverFixture;
using vx::test::FakeLibrary;
using vx::test::TransmitHeldInLibrary;
namespace host = vx::host;

// Either thread may get there first, so the packet count is the evidence: a shared initialisation
// writes two packets, while one per thread would write four. A device spends its first use once,
// hence a fresh fixture in each round.
TEST(DeviceRace, TwoFirstRequestsTogetherInitialiseOnce) {
    for (int round = 0; round < 10; ++round) {
        DriverFixture d;
        d.plug();
        host::Handle h;
        ASSERT_EQ(host::openDevice("\\Device\\VORTANEXDevice0", &h), STATUS_SUCCESS);
        std::atomic<ULONG> stateSeen[2] = {0, 0};
        std::atomic<int> reached{0};
        // The counter gives the two calls slots 0 and 1, so neither overwrites what the other saw.
        FakeLibrary::get().onRequest = [&](ULONG) {
            // Whoever reaches the library finds the reader initialised.
            stateSeen[reached++ % 2] = d.smartcard()->ReaderExtension->ReaderInitialized;
        };
        host::Thread a = host::spawn("first", [&] { h.deviceControlSync(IOCTL_SMARTCARD_GET_STATE, {}, 4); });
        host::Thread b = host::spawn("second", [&] { h.deviceControlSync(IOCTL_SMARTCARD_GET_ATTRIBUTE, {}, 4); });
        a.join();
        b.join();
        EXPECT_EQ(d.bus->writtenCount(), 2u) << "one CMD_GET_CARD_STATUS and one CMD_GET_VERSION";
        EXPECT_EQ(reached.load(), 2);
        EXPECT_EQ(stateSeen[0].load(), 1u);
        EXPECT_EQ(stateSeen[1].load(), 1u);
        // The callback refers to this round's locals, so it is dropped before they go out of
        // scope.
        FakeLibrary::get().onRequest = nullptr;
        h.close();
    }
}

TEST(DeviceRace, RemovalWaitsForARequestInTheLibraryAndLaterRequestsEndAtOnce) {
    DriverFixture d;
    d.plug();
    host::Handle h;
    ASSERT_EQ(host::openDevice("\\Device\\VORTANEXDevice0", &h), STATUS_SUCCESS);
    h.deviceControlSync(IOCTL_SMARTCARD_GET_STATE, {}, 4);

    std::atomic<bool> removalDone{false};
    // The transmit stays inside the library until release() below, which is what the removal has
    // to wait for.
    TransmitHeldInLibrary transmit(h);
    host::Thread remover = host::spawn("remove", [&] {
        d.remove();
        removalDone = true;
    });
    // Lets the remover run until it blocks; without this a false removalDone could just mean that
    // the thread had not started.
    host::waitIdle();
    EXPECT_FALSE(removalDone.load()) << "removal waits for the dispatch in the library";
    EXPECT_EQ(d.ext()->DeviceState, (ULONG)DEVICE_STATE_REMOVING);

    size_t before;
    {
        std::lock_guard<std::mutex> l(FakeLibrary::get().mu);
        before = FakeLibrary::get().controlCodes.size();
    }
    // A request that comes during removal ends with success and zero bytes rather than an error.
    host::IoResult late = h.deviceControlSync(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    EXPECT_EQ(late.status, STATUS_SUCCESS);
    EXPECT_EQ(late.information, 0u);
    {
        std::lock_guard<std::mutex> l(FakeLibrary::get().mu);
        EXPECT_EQ(FakeLibrary::get().controlCodes.size(), before) << "the library is not called";
    }
    EXPECT_EQ(h.close(), STATUS_SUCCESS) << "cleanup and close while removal waits";

    // The release has to come before the join, since the remover cannot finish while the transmit
    // is held.
    transmit.release();
    remover.join();
    EXPECT_TRUE(removalDone.load());
    EXPECT_FALSE(host::deviceAlive(d.fdo()));
}

TEST(DeviceRace, CleanupAgainstACardEventCompletesTheTrackingRequestOnce) {
    DriverFixture d;
    d.plug();
    host::Handle h;
    ASSERT_EQ(host::openDevice("\\Device\\VORTANEXDevice0", &h), STATUS_SUCCESS);
    h.deviceControlSync(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    int cancelled = 0, succeeded = 0;
    for (int round = 0; round < 40; ++round) {
        host::Request track = h.deviceControl(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
        host::waitIdle();
        ASSERT_FALSE(track.done());
        ASSERT_EQ(d.bus->pendingReads(), 1u) << "the standing read waits for the card event";
        // The packet reports that the card has left, which completes the request with success,
        // while the cleanup cancels it; scheduling decides which of them wins.
        host::Thread event = host::spawn("event", [&] { d.bus->reply({0x02, 0x81, 0x00, 0, 0, 0, 0, 0}); });
        host::Thread cleanup = host::spawn("cleanup", [&] {
            host::sendIrp(d.fdo(), IRP_MJ_CLEANUP, 0, [&](PIO_STACK_LOCATION s) { s->FileObject = h.file(); });
        });
        event.join();
        cleanup.join();
        // Both threads have ended, so the request must be complete without further waiting.
        ASSERT_TRUE(track.wait(0));
        if (track.status() == STATUS_CANCELLED) ++cancelled;
        else if (track.status() == STATUS_SUCCESS) ++succeeded;
        else ADD_FAILURE() << "status " << std::hex << track.status();
        EXPECT_EQ(d.smartcard()->OsData->NotificationIrp, nullptr);
    }
    // Just the sum is fixed, as the split between the two outcomes may vary from run to run.
    EXPECT_EQ(cancelled + succeeded, 40);
    h.close();
}

}  // namespace
