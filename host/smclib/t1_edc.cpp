/*
 * Computes the check bytes that close a T=1 block, a one-byte XOR or a two-byte CRC, and tests
 * them on a received block. The request side appends them after the last INF byte; the reply side
 * checks them before it acts on the PCB.
 */
#include "host/smclib/t1_edc.h"

namespace smclib {

// The XOR of 00 C1 01 FE is 3E.
uint8_t T1Lrc(const uint8_t* bytes, size_t length) {
    uint8_t x = 0;
    for (size_t i = 0; i < length; ++i) x ^= bytes[i];
    return x;
}

uint16_t T1Crc(const uint8_t* bytes, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0x8408) : (uint16_t)(crc >> 1);
    }
    return (uint16_t)~crc;
}

// The buffer needs room for two more bytes with a CRC, one with an LRC.
size_t T1AppendEdc(uint8_t* block, size_t length, bool crc) {
    if (crc) {
        uint16_t c = T1Crc(block, length);
        block[length] = (uint8_t)c;
        block[length + 1] = (uint8_t)(c >> 8);
        return length + 2;
    }
    block[length] = T1Lrc(block, length);
    return length + 1;
}

bool T1EdcValid(const uint8_t* block, size_t length, bool crc) {
    if (crc) {
        if (length < 2) return false;
        uint16_t c = T1Crc(block, length - 2);
        return block[length - 2] == (uint8_t)c && block[length - 1] == (uint8_t)(c >> 8);
    }
    if (length < 1) return false;
    return T1Lrc(block, length - 1) == block[length - 1];
}

}  // namespace smclib
