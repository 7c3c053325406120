// Hex strings as people type them: "3B 02 14 50", "3B021450", "3b:02:14:50".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vx::cli {

using Bytes = std::vector<uint8_t>;

// Parses one argument into bytes. Bytes may be separated by spaces, tabs,
// colons or commas, or run together; each byte is two hex digits. On failure
// returns nullopt and sets *error to a sentence naming the bad spot.
std::optional<Bytes> ParseHex(const std::string& text, std::string* error);

// "3B 02 14 50" (upper case, one space between bytes); "" for no bytes.
std::string Hex(const Bytes& bytes);
std::string Hex(const uint8_t* bytes, size_t length);
// "3B021450".
std::string HexCompact(const Bytes& bytes);

// A number as a person writes it: decimal, or hex with 0x. Range-checked.
std::optional<uint32_t> ParseNumber(const std::string& text, uint32_t max, std::string* error);

}  // namespace vx::cli
