// The reader's packet protocol, as the firmware speaks it: every transfer is
// one 8-byte packet; byte 0 the kind, byte 1 the count (data) or the code
// (control), bytes 2..7 data or parameters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vx::emu {

inline constexpr uint8_t kPktData = 0x01;
inline constexpr uint8_t kPktControl = 0x02;
inline constexpr size_t kPacketSize = 8;
inline constexpr size_t kDataPerPacket = 6;

// Commands (host to reader).
inline constexpr uint8_t kCmdColdReset = 0x01;
inline constexpr uint8_t kCmdMemSelect = 0x02;
inline constexpr uint8_t kCmdMemWrite = 0x03;
inline constexpr uint8_t kCmdMemRead = 0x04;
inline constexpr uint8_t kCmdGetCardStatus = 0x09;
inline constexpr uint8_t kCmdPowerOff = 0x0B;
inline constexpr uint8_t kCmdGetVersion = 0x0E;
inline constexpr uint8_t kCmdGetReaderInfo = 0x10;
inline constexpr uint8_t kCmdPpsExchange = 0x12;
inline constexpr uint8_t kCmdT0Exchange = 0x13;
inline constexpr uint8_t kCmdT1Exchange = 0x14;
inline constexpr uint8_t kCmdWarmReset = 0x15;
inline constexpr uint8_t kCmdSetGuardTime = 0x16;
inline constexpr uint8_t kCmdMemGetAtr = 0x1B;
inline constexpr uint8_t kCmdMemVerifyPin = 0x1C;  // memory-card operation 1C
inline constexpr uint8_t kCmdMemReadEx = 0x1D;
inline constexpr uint8_t kCmdMemChangePin = 0x1E;  // memory-card operation 1E
inline constexpr uint8_t kCmdMemQuery = 0x1F;
inline constexpr uint8_t kCmdMemEndSession = 0x20;  // memory-card operation 20

// Statuses (reader to host).
inline constexpr uint8_t kRspCardEvent = 0x81;   // byte 2: 1 inserted, 0 removed
inline constexpr uint8_t kRspCardStatus = 0x82;  // byte 2: 0 no card, 1 present, 3 present and powered; byte 3 card kind
inline constexpr uint8_t kRspVersion = 0x83;     // bytes 2..4: build, minor, major
inline constexpr uint8_t kRspReaderInfo = 0x84;  // bytes 2..3, 4..5: two 16-bit values, most significant byte first
inline constexpr uint8_t kRspCommandError = 0x85;  // byte 2: the command code, byte 3: the reason
inline constexpr uint8_t kRspT1BlockError = 0x86;
inline constexpr uint8_t kRspT1Timeout = 0x87;  // byte 2: 0 block waiting time, 1 character waiting time
inline constexpr uint8_t kRspMemSelected = 0x88;
inline constexpr uint8_t kRspMemResult = 0x89;
inline constexpr uint8_t kRspMemQuery = 0x8C;

// Byte of the one-byte data packet that reports a failed reset or exchange.
inline constexpr uint8_t kFailMute = 0x01;         // the card did not answer in time
inline constexpr uint8_t kFailProtocol = 0x02;     // the card broke the protocol (bad procedure byte, bad PPS)
inline constexpr uint8_t kFailBadCommand = 0x03;   // the host's command or payload is malformed
inline constexpr uint8_t kFailParity = 0x04;       // a character arrived with a parity error
inline constexpr uint8_t kFailNotPowered = 0x05;   // the card is not powered
inline constexpr uint8_t kFailTooLong = 0x06;      // the answer does not fit what the protocol allows

// Reasons of kRspCommandError.
inline constexpr uint8_t kErrUnknownCommand = 0x01;
inline constexpr uint8_t kErrBadPayload = 0x02;

// Vendor requests on the default pipe (host to device, vendor, device).
inline constexpr uint8_t kReqEnterMaintenance = 0x0F;
inline constexpr uint8_t kReqEraseImage = 0x10;   // maintenance only: clear the firmware staging area
inline constexpr uint8_t kReqWriteBlock = 0x13;   // maintenance only: data stage written at offset = index
inline constexpr uint8_t kReqInstallImage = 0x16; // maintenance only: check and install the staged image
inline constexpr uint8_t kReqSetParameter = 0x50; // parameter value (request value) := index
inline constexpr uint8_t kReqResetReader = 0x60;  // card deactivated, parameters and mode back to defaults

// Parameters of kReqSetParameter.
inline constexpr uint16_t kParamCardClockKHz = 0x0001;  // 1000..20000
inline constexpr uint16_t kParamFrameUs = 0x0002;       // 0..10000

inline constexpr size_t kImageSize = 0x4000;

// A readable line for one packet, e.g. "02 14 07 01 00 03 05 04  CMD_T1_EXCHANGE len=7 edc=1 ...".
std::string DescribePacket(const std::vector<uint8_t>& packet, bool fromHost);

}  // namespace vx::emu
