// How the bus and the libusb port write bytes and values in their trace lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vx::usb {

// "01 02 0A": upper-case hex, one space between bytes.
std::string HexBytes(const uint8_t* p, size_t n);
// "0x0000000A": eight digits.
std::string Hex32(uint32_t v);
// "CTRL vendor C0 request 01 value 0000 index 0000 length 8": a vendor request
// on the default pipe as it goes out.
std::string VendorRequestText(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length);

}  // namespace vx::usb
