// Pool accounting by tag, the leak report and fault injection.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/kernel/sanitizer.h"
#include "tests/kernel/fixture.h"

namespace vx::host::test {
namespace {

constexpr ULONG kTag = 0x00584C51u;    // "QLX"
constexpr ULONG kOther = 0x74736554u;  // "Test"

TEST(Pool, LeakReportNamesTagSizeAndAllocation) {
    RunOptions o = recorded();
    o.checkAtEnd = false;
    HostRun run(o);
    void* a = ExAllocatePoolWithTag(NonPagedPool, 72, kTag);
    void* b = ExAllocatePoolWithTag(NonPagedPool, 16, kOther);
    ASSERT_NE(a, nullptr);
    ExFreePoolWithTag(b, kOther);
    EXPECT_EQ(outstandingPoolBytes(kTag), 72u);
    EXPECT_EQ(outstandingPoolBlocks(), 1u);
    std::string report = run.checkNow();
    EXPECT_TRUE(hasViolation("pool leak"));
    EXPECT_NE(report.find("'QLX\\0' (0x00584C51): 1 block(s), 72 bytes"), std::string::npos) << report;
    EXPECT_NE(report.find("allocation #1"), std::string::npos) << report;
    ExFreePool(a);
    clearViolations();
    EXPECT_EQ(run.checkNow(), "");
}

// Memory of a freed block that comes back as a new block is fresh pool:
// the fill of unwritten pool, the objects it held forgotten, and counted as
// the new block alone.
TEST(Pool, ABlockMadeOfFreedMemoryIsFresh) {
    HostRun run(recorded());
    for (size_t bytes : {size_t{72}, size_t{24}, size_t{300}}) {
        SCOPED_TRACE(bytes);
        auto* old = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kTag));
        ASSERT_NE(old, nullptr);
        KeInitializeEvent(reinterpret_cast<PKEVENT>(old), NotificationEvent, FALSE);
        std::memset(old + sizeof(KEVENT), 0x11, bytes - sizeof(KEVENT));
        ExFreePoolWithTag(old, kTag);
        bool reused = false;
        std::vector<void*> blocks;
        for (int i = 0; i < 4; ++i) {
            auto* b = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kTag));
            ASSERT_NE(b, nullptr);
            blocks.push_back(b);
            for (size_t j = 0; j < bytes; ++j) ASSERT_EQ(b[j], 0xA5) << "byte " << j;
            if (b == old) reused = true;
        }
        EXPECT_EQ(outstandingPoolBytes(kTag), 4 * bytes);
        if (reused) {
            KeSetEvent(reinterpret_cast<PKEVENT>(old), IO_NO_INCREMENT, FALSE);
            EXPECT_TRUE(hasViolation("uninitialised object"));
            clearViolations();
        }
        for (void* b : blocks) ExFreePoolWithTag(b, kTag);
    }
    EXPECT_TRUE(violations().empty());
}

// The same memory holding an object again and again: each time its block
// is freed the object is forgotten, however often the memory held one
// before (the kernel's count of objects by stretch of memory goes down and
// up again with them).
TEST(Pool, AnObjectInMemoryThatHeldOneBeforeIsForgottenToo) {
    HostRun run(recorded());
    for (bool spinLock : {false, true, false}) {
        auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 72, kTag));
        ASSERT_NE(block, nullptr);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            if (spinLock)
                KeInitializeSpinLock(reinterpret_cast<PKSPIN_LOCK>(block + 8));
            else
                KeInitializeEvent(reinterpret_cast<PKEVENT>(block + 8), NotificationEvent, FALSE);
            ExFreePoolWithTag(block, kTag);
            auto* again = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 72, kTag));
            ASSERT_NE(again, nullptr);
            if (again == block) {  // the same memory (not under AddressSanitizer)
                if (spinLock) {
                    KIRQL old = KfAcquireSpinLock(reinterpret_cast<PKSPIN_LOCK>(block + 8));
                    KfReleaseSpinLock(reinterpret_cast<PKSPIN_LOCK>(block + 8), old);
                } else {
                    KeSetEvent(reinterpret_cast<PKEVENT>(block + 8), IO_NO_INCREMENT, FALSE);
                }
                EXPECT_TRUE(hasViolation("uninitialised object"));
                clearViolations();
            }
            block = again;
        }
        ExFreePoolWithTag(block, kTag);
    }
    EXPECT_TRUE(violations().empty());
}

#if defined(VX_ASAN)
// Under AddressSanitizer a write just before a pool block is caught, as it
// is before any heap block: the kernel's record of the block lies before
// it, behind a poisoned gap.
TEST(PoolDeathTest, AWriteJustBeforeABlockIsCaughtBySanitizer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            HostRun run(recorded());
            auto* block = static_cast<volatile uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 16, kTag));
            block[-1] = 1;
        },
        "use-after-poison");
}
#endif

TEST(Pool, FreeingUnknownOrTwiceOrWithAnotherTagIsAViolation) {
    HostRun run(recorded());
    int local;
    ExFreePool(&local);
    EXPECT_TRUE(hasViolation("pool misuse"));
    clearViolations();
    void* p = ExAllocatePoolWithTag(NonPagedPool, 4, kTag);
    ExFreePoolWithTag(p, kOther);
    EXPECT_TRUE(hasViolation("pool misuse"));
    ExFreePoolWithTag(p, kTag);
    clearViolations();
    ExFreePoolWithTag(p, kTag);
    EXPECT_TRUE(hasViolation("pool misuse"));
}

TEST(FaultInjection, TheNthAllocationFailsCountingPoolAndIrps) {
    HostRun run(recorded());
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        failNthAllocation((uint64_t)n);
        void* a = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
        PIRP irp = IoAllocateIrp(2, FALSE);
        void* b = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
        EXPECT_EQ(a == nullptr, n == 1);
        EXPECT_EQ(irp == nullptr, n == 2);
        EXPECT_EQ(b == nullptr, n == 3);
        if (a) ExFreePool(a);
        if (b) ExFreePool(b);
        if (irp) IoFreeIrp(irp);
    }
    // One shot: the next round succeeds.
    void* c = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    EXPECT_NE(c, nullptr);
    ExFreePool(c);
    EXPECT_EQ(allocationCount(), 10u);
    EXPECT_EQ(irpAllocationCount(), 3u);  // the failed one counted too
}

TEST(FaultInjection, EveryAllocationOfATagFailsUntilCleared) {
    HostRun run(recorded());
    failAllocationsWithTag(kTag);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kTag), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kTag), nullptr);
    void* other = ExAllocatePoolWithTag(NonPagedPool, 8, kOther);
    EXPECT_NE(other, nullptr);
    ExFreePool(other);
    failIrpAllocations(true);
    EXPECT_EQ(IoAllocateIrp(1, FALSE), nullptr);
    clearAllocationFaults();
    void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    EXPECT_NE(p, nullptr);
    ExFreePool(p);
}

TEST(FaultInjection, EachRunStartsClean) {
    {
        RunOptions o = recorded();
        o.checkAtEnd = false;
        HostRun run(o);
        failAllocationsWithTag(kTag);
        failNthAllocation(5);
        ExAllocatePoolWithTag(NonPagedPool, 8, kOther);  // left behind on purpose
        IoAllocateIrp(1, FALSE);                         // so is this one
    }
    HostRun run(recorded());
    EXPECT_EQ(allocationCount(), 0u);
    EXPECT_EQ(irpAllocationCount(), 0u);
    EXPECT_EQ(outstandingPoolBlocks(), 0u);
    for (int i = 0; i < 6; ++i) {
        void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
        EXPECT_NE(p, nullptr);
        ExFreePool(p);
    }
}

}  // namespace
}  // namespace vx::host::test
