// What a start reports when one of its allocations fails: each allocation
// that plugging the reader makes (the bus's, the PnP manager's and the
// driver's) fails once in turn. The start then either succeeds (the failure
// was one the driver recovers from) or fails with STATUS_INSUFFICIENT_RESOURCES
// and leaves the device unstarted: no pipe records, no standing read. The
// unplug and unload then leave nothing behind.
#include <gtest/gtest.h>

#include "driver/device/driver_entry.h"
#include "emu/cards/card.h"
#include "emu/reader/reader.h"
#include "host/kernel/host.h"
#include "tools/stack/stack.h"

namespace {

// Plugs a reader with a T=1 card with the n-th allocation of the plug failing
// (0: none); returns the allocations the plug attempted.
uint64_t PlugWithFailure(uint64_t n, NTSTATUS* status, bool* started) {
    vx::stack::Stack s;
    vx::emu::Reader reader;
    reader.insertCard(vx::emu::MakeCard("t1"));
    EXPECT_EQ(s.load(DriverEntry), STATUS_SUCCESS);
    const uint64_t before = vx::host::allocationCount();
    if (n) vx::host::failNthAllocation(n);
    PDEVICE_OBJECT pdo = nullptr;
    *status = s.plug(&reader, &pdo);
    const uint64_t made = vx::host::allocationCount() - before;
    vx::host::clearAllocationFaults();
    *started = false;
    if (pdo && s.functionDevice(pdo)) {
        const DeviceExtension* ext = s.deviceExtension(pdo);
        *started = ext->InputPipe != nullptr || ext->SmartcardExtension.ReaderExtension->StatusReadPending;
    }
    if (pdo) {
        EXPECT_TRUE(NT_SUCCESS(s.unplug(pdo)));
    }
    s.unload();
    EXPECT_EQ(s.leakReport(), "") << "allocation " << n;
    return made;
}

TEST(StartAllocationFailure, EachFailedAllocationFailsTheStartWithInsufficientResourcesOrIsRecovered) {
    NTSTATUS status;
    bool started;
    const uint64_t made = PlugWithFailure(0, &status, &started);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_TRUE(started);
    ASSERT_GT(made, 5u);
    int failedStarts = 0;
    for (uint64_t n = 1; n <= made; ++n) {
        PlugWithFailure(n, &status, &started);
        if (status == STATUS_SUCCESS) {
            EXPECT_TRUE(started) << "allocation " << n << ": a start reported as success left the device unstarted";
            continue;
        }
        ++failedStarts;
        EXPECT_EQ(status, (NTSTATUS)STATUS_INSUFFICIENT_RESOURCES) << "allocation " << n;
        EXPECT_FALSE(started) << "allocation " << n << ": a failed start left pipes or a standing read";
    }
    EXPECT_GT(failedStarts, 0);
}

}  // namespace
