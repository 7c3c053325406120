// Scripts of APDUs in the scriptor style: one command APDU per line in hex,
// "reset" for a new cold reset, "#" for comments (a whole line or the end of
// one), and after "->" the status word expected ("9000", "61xx", "6A 82").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/vortanex/hex.h"

namespace vx::cli {

struct ScriptLine {
    enum class Kind { Apdu, Reset };
    Kind kind = Kind::Apdu;
    int line = 0;
    Bytes apdu;
    // Expected status word, nibble by nibble; -1 for "any" (x).
    std::optional<std::vector<int>> expect;
    std::string expectText;  // as written, normalised ("61xx")
};

// Parses the whole text; on error returns false and *error is "LINE: what".
bool ParseScript(const std::string& text, std::vector<ScriptLine>* out, std::string* error);
bool StatusMatches(const std::vector<int>& nibbles, uint8_t sw1, uint8_t sw2);
// Checks that bytes form a command APDU (header, then Lc and data and/or Le).
bool WellFormedApdu(const Bytes& apdu, std::string* why);

}  // namespace vx::cli
