// The count under threads that take and release it at the same time.
#include <gtest/gtest.h>

#include <vector>

#include "driver/device/device_dispatch.h"
#include "host/kernel/host.h"

namespace {

// Checks that takes and releases from four threads at once balance out. The main thread takes one
// count first and holds it until the threads have joined, so the count never returns to zero while
// they run.
TEST(IoCountRace, ConcurrentDispatchesLeaveTheBaseCount) {
    vx::host::Run run;
    DeviceExtension ext{};
    DEVICE_OBJECT device{};
    device.DeviceExtension = &ext;
    KeInitializeSpinLock(&ext.IoCountLock);
    KeInitializeEvent(&ext.IdleEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&ext.RemoveEvent, NotificationEvent, FALSE);
    IncIoCount(&device);

    std::vector<vx::host::Thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.push_back(vx::host::spawn("dispatch" + std::to_string(t), [&] {
            for (int i = 0; i < 2000; ++i) {
                IncIoCount(&device);
                LONG left = DecIoCount(&device);
                // The main thread's count is still held, so 0 here would mean a lost increment.
                EXPECT_GE(left, 1);
            }
        }));
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ext.IoCount, 1);
    EXPECT_NE(KeReadStateEvent(&ext.IdleEvent), 0);
    EXPECT_EQ(KeReadStateEvent(&ext.RemoveEvent), 0);
    EXPECT_EQ(DecIoCount(&device), 0);
    EXPECT_NE(KeReadStateEvent(&ext.RemoveEvent), 0);
}

}  // namespace
