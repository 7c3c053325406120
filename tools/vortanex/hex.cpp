/*
 * Converts between bytes or numbers and the text people type and read. Both parsers return nullopt
 * on bad input and put a sentence in *error, which they write without testing the pointer, so
 * callers must pass a real string. The formatting functions write upper-case digits, two for each
 * byte.
 */
#include "tools/vortanex/hex.h"

#include <cctype>
#include <cstdio>

namespace vx::cli {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ':' || c == ',' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<Bytes> ParseHex(const std::string& text, std::string* error) {
    Bytes out;
    size_t i = 0;
    while (i < text.size()) {
        if (IsSeparator(text[i])) {
            ++i;
            continue;
        }
        // One run of digits between separators: an even number of them.
        const size_t start = i;
        while (i < text.size() && !IsSeparator(text[i])) {
            // The position in the message counts from 1: in "3G" the G is at position 2.
            if (HexDigit(text[i]) < 0) {
                *error = "'" + std::string(1, text[i]) + "' at position " + std::to_string(i + 1) +
                         " is not a hex digit";
                return std::nullopt;
            }
            ++i;
        }
        // Each run must be even by itself: "3B0 214" has six digits but is refused, so a byte
        // cannot straddle a separator.
        if ((i - start) % 2 != 0) {
            *error = "'" + text.substr(start, i - start) + "' has an odd number of hex digits (a byte is two digits)";
            return std::nullopt;
        }
        for (size_t k = start; k < i; k += 2)
            out.push_back(static_cast<uint8_t>(HexDigit(text[k]) << 4 | HexDigit(text[k + 1])));
    }
    // Empty text and text of separators alone end here, so a returned value holds at least one
    // byte.
    if (out.empty()) {
        *error = "no bytes given";
        return std::nullopt;
    }
    return out;
}

std::string Hex(const uint8_t* bytes, size_t length) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (i) s += ' ';
        s += buf;
    }
    return s;
}

std::string Hex(const Bytes& bytes) { return Hex(bytes.data(), bytes.size()); }

std::string HexCompact(const Bytes& bytes) {
    std::string s;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
    }
    return s;
}

std::optional<uint32_t> ParseNumber(const std::string& text, uint32_t max, std::string* error) {
    uint64_t v = 0;
    size_t i = 0;
    int base = 10;
    // The size test leaves a bare "0x" to the decimal path, where the x is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i >= text.size()) {
        *error = "'" + text + "' is not a number";
        return std::nullopt;
    }
    for (; i < text.size(); ++i) {
        int d = base == 16 ? HexDigit(text[i]) : (std::isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0' : -1);
        if (d < 0) {
            *error = "'" + text + "' is not a number";
            return std::nullopt;
        }
        v = v * base + d;
        // Testing after each digit keeps v at or below max before the next step, so even
        // 0xFFFFFFFF * 16 + 15 fits in 64 bits. With max 256, "300" goes 3, 30, 300 and is
        // refused.
        if (v > max) {
            *error = "'" + text + "' is above " + std::to_string(max);
            return std::nullopt;
        }
    }
    return static_cast<uint32_t>(v);
}

}  // namespace vx::cli
