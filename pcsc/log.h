// The handler's log, written through pcscd's log_msg. What is written is a bit
// mask read once from the environment variable LIBVORTANEX_ifdLogLevel:
//   1 critical (failures that lose a reader, anything left allocated)
//   2 info (readers opened and closed, card power, protocol, control socket)
//   4 every packet on the cable and every device-control request, decoded
//   8 the periodic calls (card presence, the card-movement wait)
// Unset, the mask is 3. Levels 4 and 8 are logged at pcscd's debug level, so
// pcscd shows them with --debug.
#pragma once

#include <cstdint>
#include <string>

namespace vx::pcsc {

constexpr unsigned kLogCritical = 1;
constexpr unsigned kLogInfo = 2;
constexpr unsigned kLogComm = 4;
constexpr unsigned kLogPeriodic = 8;
constexpr unsigned kLogDefault = kLogCritical | kLogInfo;

// The mask (read from the environment at the first call).
unsigned LogMask();
inline bool LogOn(unsigned bit) { return (LogMask() & bit) != 0; }
// Reads the environment again (tests set it between runs).
void ReloadLogMask();

// One line per line of text, prefixed "vortanex: ", when bit is in the mask.
void Log(unsigned bit, const std::string& text);

// How a reader's lines name it: "reader 0x10000" (pcscd's Lun).
std::string LunText(uint64_t lun);

}  // namespace vx::pcsc
