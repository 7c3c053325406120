// How IFD handler requests become the driver's device-control requests, and
// how the driver's results become IFD response codes. Each mapping is here
// once; ifd_handler.cpp uses them and the tests take them as tables.
#pragma once

#include <cstdint>
#include <optional>

#include "pcsc/pcsc_lite.h"

namespace vx::pcsc {

// The one mapping of an NTSTATUS to a response code: success (STATUS_TIMEOUT
// excepted) IFD_SUCCESS; no card IFD_ICC_NOT_PRESENT; a time-out
// IFD_RESPONSE_TIMEOUT; the device gone IFD_NO_SUCH_DEVICE; a buffer too
// small IFD_ERROR_INSUFFICIENT_BUFFER; anything else IFD_COMMUNICATION_ERROR.
RESPONSECODE IfdFromStatus(uint32_t status);

// IFDHPowerICC's action as the IOCTL_SMARTCARD_POWER minor: IFD_POWER_UP a
// cold reset, IFD_RESET a warm one, IFD_POWER_DOWN a power-down; nothing
// for any other action.
std::optional<uint32_t> PowerMinorFor(DWORD action);

// IOCTL_SMARTCARD_SET_PROTOCOL's result: the driver ran its own PPS, so a
// protocol the card does not offer is IFD_PROTOCOL_NOT_SUPPORTED and a failed
// negotiation IFD_ERROR_PTS_FAILURE; the rest as IfdFromStatus.
RESPONSECODE IfdFromSetProtocol(uint32_t status);

// The protocol mask of IFDHSetProtocolParameters (SCARD_PROTOCOL_T0 or _T1)
// and of the I/O header's protocol number (0 for T=0, 1 for T=1, as pcscd
// passes it in SCARD_IO_HEADER); nothing for any other.
std::optional<uint32_t> ProtocolMaskFromIfd(DWORD protocol);
std::optional<uint32_t> ProtocolMaskFromHeader(DWORD protocolNumber);

// IOCTL_SMARTCARD_GET_ATTRIBUTE and SET_ATTRIBUTE's result for a tag: an
// attribute the driver does not know is IFD_ERROR_TAG.
RESPONSECODE IfdFromAttribute(uint32_t status);

// IFDHICCPresence from the card state of IOCTL_SMARTCARD_GET_STATE.
RESPONSECODE IfdFromCardState(uint32_t state);

// Control codes that IFDHControl hands to the driver unchanged: the reader's
// own (vendor) codes.
bool ForwardedToDriver(DWORD controlCode);

// The tags IFDHGetCapabilities sends to the driver as attributes: the
// SCARD_ATTR_* values (class in the high 16 bits) except the ATR string,
// which comes from the handler's copy of the last ATR.
bool AttributeOfDriver(DWORD tag);

}  // namespace vx::pcsc
