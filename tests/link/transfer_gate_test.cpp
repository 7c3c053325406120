// The transfers' hold on the device: a closer is let through only once every
// hold that was out when it closed the gate has come back.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/link/transfer_gate.h"
#include "host/kernel/host.h"

namespace {

class TransferGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&ext_, 0, sizeof(ext_));
        KeInitializeSpinLock(&ext_.TransferLock);
        KeInitializeEvent(&ext_.TransfersDone, NotificationEvent, FALSE);
    }
    bool closerMayGo() { return KeReadStateEvent(&ext_.TransfersDone) != 0; }

    vx::host::Run run_;
    DeviceExtension ext_;
};

TEST_F(TransferGateTest, TheCloserWaitsForEveryHoldOutAndNoNewOneIsGiven) {
    ASSERT_TRUE(AcquireTransferHold(&ext_));
    ASSERT_TRUE(AcquireTransferHold(&ext_));
    ASSERT_TRUE(AcquireTransferHold(&ext_));
    ReleaseTransferHold(&ext_);  // a hold back while the gate is open lets no closer through
    CloseTransferGate(&ext_);
    EXPECT_TRUE(TransferGateClosed(&ext_));
    EXPECT_FALSE(AcquireTransferHold(&ext_));
    EXPECT_FALSE(closerMayGo());
    ReleaseTransferHold(&ext_);
    EXPECT_FALSE(closerMayGo()) << "one hold is still out";
    ReleaseTransferHold(&ext_);
    EXPECT_TRUE(closerMayGo());

    // Opened again, holds are given; closing with none out lets the closer through at once.
    OpenTransferGate(&ext_);
    EXPECT_FALSE(TransferGateClosed(&ext_));
    ASSERT_TRUE(AcquireTransferHold(&ext_));
    ReleaseTransferHold(&ext_);
    CloseTransferGate(&ext_);
    EXPECT_TRUE(closerMayGo());
}

}  // namespace
