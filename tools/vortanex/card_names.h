// Card names for an answer to reset from pcsc-tools' list
// (/usr/share/pcsc/smartcard_list.txt), read at run time when it is installed.
#pragma once

#include <string>
#include <vector>

#include "tools/vortanex/hex.h"

namespace vx::cli {

constexpr const char* kSmartcardList = "/usr/share/pcsc/smartcard_list.txt";

// The descriptions of every entry whose pattern matches the whole ATR; empty
// when none matches or the list is not there.
std::vector<std::string> CardNames(const Bytes& atr, const std::string& listPath = kSmartcardList);

}  // namespace vx::cli
