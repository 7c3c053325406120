// The few values of the driver's world that the IFD side speaks: status codes,
// the standard smart card device-control codes, power minors and card states.
//
// The IFD side includes pcsc-lite's headers, whose Windows-like types (ULONG,
// LONG, DWORD as unsigned long) and macros (SCARD_CTL_CODE, SCARD_ATTR_VALUE)
// cannot share a translation unit with the driver's platform headers. These
// constants are therefore plain numbers here; reader_channel.cpp, which sees
// the driver's headers, checks each one against the driver's own definition.
#pragma once

#include <cstdint>

namespace vx::pcsc::nt {

// NTSTATUS values (as the 32 bits of the status).
constexpr uint32_t kSuccess = 0x00000000u;
constexpr uint32_t kTimeout = 0x00000102u;  // success class: a wait ran out
constexpr uint32_t kPending = 0x00000103u;
constexpr uint32_t kBufferOverflow = 0x80000005u;
constexpr uint32_t kUnsuccessful = 0xC0000001u;
constexpr uint32_t kInvalidHandle = 0xC0000008u;
constexpr uint32_t kInvalidParameter = 0xC000000Du;
constexpr uint32_t kNoSuchDevice = 0xC000000Eu;
constexpr uint32_t kInvalidDeviceRequest = 0xC0000010u;
constexpr uint32_t kNoMediaInDevice = 0xC0000013u;
constexpr uint32_t kUnrecognizedMedia = 0xC0000014u;
constexpr uint32_t kBufferTooSmall = 0xC0000023u;
constexpr uint32_t kDeletePending = 0xC0000056u;
constexpr uint32_t kInsufficientResources = 0xC000009Au;
constexpr uint32_t kDeviceNotConnected = 0xC000009Du;
constexpr uint32_t kIoTimeout = 0xC00000B5u;
constexpr uint32_t kNotSupported = 0xC00000BBu;
constexpr uint32_t kDeviceDoesNotExist = 0xC00000C0u;
constexpr uint32_t kCancelled = 0xC0000120u;
constexpr uint32_t kNoMedia = 0xC0000178u;
constexpr uint32_t kInvalidDeviceState = 0xC0000184u;
constexpr uint32_t kDeviceProtocolError = 0xC0000186u;

constexpr bool Succeeded(uint32_t status) { return (status & 0x80000000u) == 0; }

// Standard device-control codes (CTL_CODE(FILE_DEVICE_SMARTCARD, n, METHOD_BUFFERED, FILE_ANY_ACCESS)).
constexpr uint32_t SmartcardCode(uint32_t function) { return 0x00310000u | (function << 2); }
constexpr uint32_t kIoctlPower = SmartcardCode(1);
constexpr uint32_t kIoctlGetAttribute = SmartcardCode(2);
constexpr uint32_t kIoctlSetAttribute = SmartcardCode(3);
constexpr uint32_t kIoctlTransmit = SmartcardCode(5);
constexpr uint32_t kIoctlIsPresent = SmartcardCode(10);
constexpr uint32_t kIoctlIsAbsent = SmartcardCode(11);
constexpr uint32_t kIoctlSetProtocol = SmartcardCode(12);
constexpr uint32_t kIoctlGetState = SmartcardCode(14);

// The reader's own codes: SmartcardCode(2048) and up.
constexpr uint32_t kVendorFunctionFirst = 2048;
constexpr bool IsVendorCode(uint64_t code) {
    // FILE_DEVICE_SMARTCARD, FILE_ANY_ACCESS, METHOD_BUFFERED, function 2048..4095.
    return code <= 0xFFFFFFFFu && (code >> 16) == 0x31u && ((code >> 14) & 3) == 0 && (code & 3) == 0 &&
           ((code >> 2) & 0xFFFu) >= kVendorFunctionFirst;
}

// IOCTL_SMARTCARD_POWER minors.
constexpr uint32_t kPowerDown = 0;
constexpr uint32_t kColdReset = 1;
constexpr uint32_t kWarmReset = 2;

// Card states (IOCTL_SMARTCARD_GET_STATE).
constexpr uint32_t kStateUnknown = 0;
constexpr uint32_t kStateAbsent = 1;
constexpr uint32_t kStatePresent = 2;
constexpr uint32_t kStateSwallowed = 3;
constexpr uint32_t kStatePowered = 4;
constexpr uint32_t kStateNegotiable = 5;
constexpr uint32_t kStateSpecific = 6;

// Protocol masks.
constexpr uint32_t kProtocolT0 = 0x1;
constexpr uint32_t kProtocolT1 = 0x2;

// SCARD_ATTR_CURRENT_PROTOCOL_TYPE (class 8, tag 0x0201).
constexpr uint32_t kAttrCurrentProtocolType = 0x00080201u;

}  // namespace vx::pcsc::nt
