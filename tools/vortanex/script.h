// Scripts of APDUs in scriptor's format: one command APDU per line in hex, a
// line ending in "\" continued on the next, "reset" (a warm reset, as
// scriptor's) and "reset cold" (power down, then a cold reset), "exit" to stop
// reading, "#" for comments (a whole line, or as our extension the end of
// one). Our checks follow "->": the status word expected ("9000", "61xx",
// "6A 82") and, optionally, the response data with x for any digit
// ("-> 03 0A xx 18 9000").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/vortanex/hex.h"

namespace vx::cli {

struct ScriptLine {
    // Text: a comment or blank line, only shown as it was read.
    enum class Kind { Apdu, Reset, ResetCold, Exit, Text };
    Kind kind = Kind::Apdu;
    int line = 0;         // of the first source line
    std::string source;   // the source lines as read (joined by '\n')
    Bytes apdu;
    // Expected status word and, before it, data, nibble by nibble; -1 for
    // "any" (x). The last four nibbles are the status word.
    std::optional<std::vector<int>> expect;
    std::string expectText;  // as written, normalised ("61xx", "030Axx18 9000")
};

// Parses the whole text; on error returns false and *error is "LINE: what".
bool ParseScript(const std::string& text, std::vector<ScriptLine>* out, std::string* error);
bool StatusMatches(const std::vector<int>& nibbles, uint8_t sw1, uint8_t sw2);
// Whole response (data then SW1 SW2) against an expectation.
bool ResponseMatches(const std::vector<int>& nibbles, const Bytes& response);
// The commands and resets of a script (not its text lines nor exit).
size_t CommandCount(const std::vector<ScriptLine>& lines);
// Checks that bytes form a command APDU (header, then Lc and data and/or Le).
bool WellFormedApdu(const Bytes& apdu, std::string* why);

}  // namespace vx::cli
