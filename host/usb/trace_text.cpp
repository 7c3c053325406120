/*
 * Formats bytes and numbers in small stack buffers and returns them as strings. Each buffer holds
 * its longest possible text: a vendor request line reaches 60 characters of the 95 available.
 * HexBytes leaves p unread when n is 0.
 */
#include "host/usb/trace_text.h"

#include <cstdio>

namespace vx::usb {

std::string HexBytes(const uint8_t* p, size_t n) {
    std::string s;
    char buf[8];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
        s += buf;
    }
    return s;
}

std::string Hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

std::string VendorRequestText(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    char line[96];
    std::snprintf(line, sizeof line, "CTRL vendor %02X request %02X value %04X index %04X length %u", requestType,
                  request, value, index, length);
    return line;
}

}  // namespace vx::usb
