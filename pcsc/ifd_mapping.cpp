/*
 * These stateless functions translate between pcscd's IFD values and the driver's status codes,
 * masks and states. IfdFromSetProtocol and IfdFromAttribute first pick out the statuses with a
 * special meaning for their request, then leave the rest to IfdFromStatus. A request value with no
 * counterpart gives nullopt, which the caller must test for.
 */
#include "pcsc/ifd_mapping.h"

#include "pcsc/nt_codes.h"

namespace vx::pcsc {

RESPONSECODE IfdFromStatus(uint32_t status) {
    switch (status) {
        // 0x00000102 has its top bit clear, so Succeeded() would take it for a success; the switch
        // must catch it before that test.
        case nt::kTimeout:
        case nt::kIoTimeout:
            return IFD_RESPONSE_TIMEOUT;
        case nt::kNoMedia:
        case nt::kNoMediaInDevice:
            return IFD_ICC_NOT_PRESENT;
        case nt::kDeviceNotConnected:
        case nt::kDeletePending:
        case nt::kNoSuchDevice:
        case nt::kDeviceDoesNotExist:
        case nt::kInvalidHandle:
            return IFD_NO_SUCH_DEVICE;
        case nt::kBufferTooSmall:
        case nt::kBufferOverflow:
            return IFD_ERROR_INSUFFICIENT_BUFFER;
        default:
            break;
    }
    // STATUS_PENDING never reaches here: every request is waited for.
    if (nt::Succeeded(status) && status != nt::kPending) return IFD_SUCCESS;
    return IFD_COMMUNICATION_ERROR;
}

std::optional<uint32_t> PowerMinorFor(DWORD action) {
    switch (action) {
        case IFD_POWER_UP: return nt::kColdReset;
        case IFD_RESET: return nt::kWarmReset;
        case IFD_POWER_DOWN: return nt::kPowerDown;
        default: return std::nullopt;
    }
}

RESPONSECODE IfdFromSetProtocol(uint32_t status) {
    switch (status) {
        case nt::kInvalidDeviceRequest: return IFD_PROTOCOL_NOT_SUPPORTED;
        case nt::kDeviceProtocolError: return IFD_ERROR_PTS_FAILURE;
        default: return IfdFromStatus(status);
    }
}

std::optional<uint32_t> ProtocolMaskFromIfd(DWORD protocol) {
    if (protocol == SCARD_PROTOCOL_T0) return nt::kProtocolT0;
    if (protocol == SCARD_PROTOCOL_T1) return nt::kProtocolT1;
    return std::nullopt;
}

// The header carries a number, not a mask: 1 means T=1 here, but T=0 in ProtocolMaskFromIfd, so
// the two are not interchangeable.
std::optional<uint32_t> ProtocolMaskFromHeader(DWORD protocolNumber) {
    if (protocolNumber == 0) return nt::kProtocolT0;
    if (protocolNumber == 1) return nt::kProtocolT1;
    return std::nullopt;
}

RESPONSECODE IfdFromAttribute(uint32_t status) {
    if (status == nt::kNotSupported) return IFD_ERROR_TAG;
    return IfdFromStatus(status);
}

RESPONSECODE IfdFromCardState(uint32_t state) {
    switch (state) {
        case nt::kStatePresent:
        case nt::kStateSwallowed:
        case nt::kStatePowered:
        case nt::kStateNegotiable:
        case nt::kStateSpecific:
            return IFD_ICC_PRESENT;
        default:  // absent, or a state the library does not know
            return IFD_ICC_NOT_PRESENT;
    }
}

// Accepts 0x00312000 (function 2048) up to 0x00313FFC (function 4095), in steps of 4.
bool ForwardedToDriver(DWORD controlCode) { return nt::IsVendorCode(controlCode); }

// A tag needs a non-zero class: 0x00080201 passes, 0x0201 does not. The upper bound matters where
// DWORD has 64 bits, as the driver takes 32-bit tags.
bool AttributeOfDriver(DWORD tag) { return tag > 0xFFFF && tag <= 0xFFFFFFFFu && tag != SCARD_ATTR_ATR_STRING; }

}  // namespace vx::pcsc
