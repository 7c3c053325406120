// What status words and request statuses mean, in words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vx::cli {

// ISO/IEC 7816-4 status word meaning: "success", "file not found", ...
std::string StatusWordMeaning(uint8_t sw1, uint8_t sw2);
// "9000: success".
std::string StatusWordText(uint8_t sw1, uint8_t sw2);

// NTSTATUS name ("STATUS_NO_MEDIA", or 0xC0001234 when unknown).
std::string NtStatusName(int32_t status);
// What a failed request's status means for the person at the reader.
std::string NtStatusMeaning(int32_t status);
// "STATUS_NO_MEDIA (0xC0000178): there is no card in the reader".
std::string NtStatusText(int32_t status);

// "1 command", "2 commands".
std::string Plural(size_t n, const std::string& word);

// A memory card's result byte in words.
std::string MemoryResultMeaning(uint8_t result);

// Card state in words ("absent", "present", "powered", "negotiable", "specific").
std::string CardStateText(uint32_t state);

}  // namespace vx::cli
