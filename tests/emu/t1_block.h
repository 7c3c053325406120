// A T=1 block as the host or the card puts it on the wire: NAD 0, the PCB,
// LEN, the INF bytes and the epilogue (LRC, or CRC with crc).
#pragma once

#include <cstring>

#include "emu/cards/card.h"

namespace vx::emu::test {

inline Bytes T1Block(uint8_t pcb, const Bytes& inf, bool crc = false) {
    const size_t n = inf.size();
    Bytes b(3 + n);
    b[1] = pcb;
    b[2] = static_cast<uint8_t>(n);
    if (n) std::memcpy(b.data() + 3, inf.data(), n);
    AppendEdc(b, crc);
    return b;
}

}  // namespace vx::emu::test
