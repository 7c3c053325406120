// The outstanding-request count and its two events.
#include <gtest/gtest.h>

#include <vector>

#include "driver/device/device_dispatch.h"
#include "host/kernel/host.h"

namespace {

// Follows the count through its rises and falls and reads the two events along the way. The
// fixture takes one count on construction, so a request brings it to 2 and its end back to 1,
// where idle is signalled; the remove event comes only at 0. Both events start unsignalled.
struct CountedDevice {
    DeviceExtension ext{};
    DEVICE_OBJECT device{};
    CountedDevice() {
        device.DeviceExtension = &ext;
        ext.DeviceObject = &device;
        KeInitializeSpinLock(&ext.IoCountLock);
        KeInitializeEvent(&ext.IdleEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&ext.RemoveEvent, NotificationEvent, FALSE);
        IncIoCount(&device);  // the base count
    }
    bool idle() { return KeReadStateEvent(&ext.IdleEvent) != 0; }
    bool removable() { return KeReadStateEvent(&ext.RemoveEvent) != 0; }
};

TEST(IoCount, IdleIsSignalledWhileNoRequestIsInProgress) {
    vx::host::Run run;
    CountedDevice d;
    EXPECT_EQ(d.ext.IoCount, 1);
    // Taking the base count signals nothing: idle comes from a fall to 1, not from standing at 1.
    EXPECT_FALSE(d.idle());
    for (int i = 0; i < 2; ++i) {
        IncIoCount(&d.device);
        EXPECT_EQ(d.ext.IoCount, 2);
        EXPECT_EQ(DecIoCount(&d.device), 1);
        EXPECT_TRUE(d.idle());
    }
    // A request in progress resets it, so that a query-remove waits for it.
    IncIoCount(&d.device);
    EXPECT_FALSE(d.idle());
    IncIoCount(&d.device);
    // Two requests are out here, so this fall is from 3 to 2 and must leave idle reset.
    EXPECT_EQ(DecIoCount(&d.device), 2);
    EXPECT_FALSE(d.idle()) << "one request is still in progress";
    EXPECT_FALSE(d.removable());
    EXPECT_EQ(DecIoCount(&d.device), 1);
    EXPECT_TRUE(d.idle());
}

TEST(IoCount, RemoveEventOnlyWhenTheBaseCountIsReleasedLast) {
    vx::host::Run run;
    CountedDevice d;
    IncIoCount(&d.device);
    IncIoCount(&d.device);
    EXPECT_EQ(DecIoCount(&d.device), 2);
    EXPECT_FALSE(d.idle()) << "a fall from 3 to 2 is not idle";
    EXPECT_EQ(DecIoCount(&d.device), 1);  // removal's own count
    EXPECT_FALSE(d.removable());
    EXPECT_EQ(DecIoCount(&d.device), 0);  // the base count
    EXPECT_TRUE(d.removable());
}

}  // namespace
