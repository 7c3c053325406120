// Epilogue codes of T=1 blocks (ISO/IEC 7816-3): the one-byte LRC, and the
// two-byte CRC of ISO/IEC 13239 (polynomial x^16 + x^12 + x^5 + 1, bits taken
// least significant first, register preset to FFFF, ones' complement at the
// end; the low-order byte goes first on the wire, so "123456789" gives 6E 90).
#pragma once

#include <cstddef>
#include <cstdint>

namespace smclib {

uint8_t T1Lrc(const uint8_t* bytes, size_t length);
uint16_t T1Crc(const uint8_t* bytes, size_t length);

// Appends the epilogue (LRC, or CRC when crc is set) behind length bytes and
// returns the new length.
size_t T1AppendEdc(uint8_t* block, size_t length, bool crc);
// TRUE when the last one or two bytes are the right epilogue for the rest.
bool T1EdcValid(const uint8_t* block, size_t length, bool crc);

}  // namespace smclib
