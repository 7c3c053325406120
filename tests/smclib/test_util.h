// Helpers shared by the library's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace smclib_test {

// Characters that are not hex digits are skipped, even inside a byte, so "3B 9" yields only 0x3B:
// the unpaired last digit is dropped.
inline std::vector<uint8_t> Hex(const std::string& s) {
    std::vector<uint8_t> out;
    // Negative means no high digit is held; 0 would not do, being a digit itself.
    int hi = -1;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back((uint8_t)(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // No space leads or trails, and Hex reads the result back unchanged.
        if (i) s += ' ';
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

// Appends the check byte that makes T0..TCK XOR to zero.
inline std::vector<uint8_t> WithTck(std::vector<uint8_t> atr) {
    uint8_t x = 0;
    // Starts at 1 because TS is outside the checksum: 3B 80 01 gets 81.
    for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
    atr.push_back(x);
    return atr;
}

}  // namespace smclib_test
