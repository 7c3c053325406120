// The declarations keep the widths and byte lengths the bus and the reader expect.
#include <gtest/gtest.h>

#include "driver/link/device_records.h"
#include "driver/platform/smartcard.h"
#include "driver/platform/usb.h"

// On 64-bit Linux a plain long has 8 bytes, so ULONG and LONG must not be built on it.
TEST(PlatformLayout, IntegerWidthsAreThoseOfThe32BitPlatform) {
    EXPECT_EQ(sizeof(ULONG), 4u);
    EXPECT_EQ(sizeof(LONG), 4u);
    EXPECT_EQ(sizeof(USHORT), 2u);
    EXPECT_EQ(sizeof(UCHAR), 1u);
    EXPECT_EQ(sizeof(BOOLEAN), 1u);
    EXPECT_EQ(sizeof(NTSTATUS), 4u);
}

// NT_SUCCESS is a sign test: 258 is positive and passes, 0xC000000D is negative as a signed value
// and fails. A time-out therefore has to be checked for by name.
TEST(PlatformLayout, StatusClasses) {
    EXPECT_TRUE(NT_SUCCESS(STATUS_TIMEOUT));
    EXPECT_TRUE(NT_SUCCESS(STATUS_PENDING));
    EXPECT_FALSE(NT_SUCCESS(STATUS_IO_TIMEOUT));
    EXPECT_FALSE(NT_SUCCESS(STATUS_CANCELLED));
    EXPECT_EQ((ULONG)STATUS_INVALID_PARAMETER, 0xC000000Du);
    EXPECT_EQ(STATUS_TIMEOUT, 258);
}

TEST(PlatformLayout, UrbKindsFitTheLengthsInTheirHeaders) {
    EXPECT_EQ(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), 72u);
    EXPECT_EQ(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), 80u);
    EXPECT_EQ(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 80u);
    EXPECT_EQ(sizeof(_URB_PIPE_REQUEST), 24u);
}

// The function number sits two bits up: 2313 * 4 is 0x2424, which on the base 0x310000 gives
// 0x312424.
TEST(PlatformLayout, ControlCodes) {
    EXPECT_EQ(IOCTL_SMARTCARD_POWER, 0x310004u);
    EXPECT_EQ(IOCTL_SMARTCARD_TRANSMIT, 0x310014u);
    EXPECT_EQ(IOCTL_SMARTCARD_IS_PRESENT, 0x310028u);
    EXPECT_EQ(IOCTL_SMARTCARD_GET_STATE, 0x310038u);
    EXPECT_EQ(SCARD_CTL_CODE(2048), 0x312000u);
    EXPECT_EQ(SCARD_CTL_CODE(2313), 0x312424u);
}

TEST(PlatformLayout, ReaderPacketAndPoolTag) {
    EXPECT_EQ(sizeof(ReaderPacket), 8u);


    // Read in memory order on a little-endian machine, the lowest byte comes first, so the tag's
    // value is 0x00584C51.
    ULONG t = VORTANEX_POOL_TAG;
    const UCHAR* b = reinterpret_cast<const UCHAR*>(&t);
    EXPECT_EQ(b[0], 'Q');
    EXPECT_EQ(b[1], 'L');
    EXPECT_EQ(b[2], 'X');
    EXPECT_EQ(b[3], 0);
}
