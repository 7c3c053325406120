// A T=1 block as a card with the LRC sends it, for the tests of the driver's
// T=1 code: NAD 0, the PCB, LEN, the INF bytes and the LRC over all of them.
#pragma once

#include <vector>

namespace cardtest {

inline std::vector<unsigned char> Block(unsigned char pcb, std::vector<unsigned char> inf = {}) {
    std::vector<unsigned char> b = {0x00, pcb, (unsigned char)inf.size()};
    for (unsigned char c : inf) b.push_back(c);
    unsigned char lrc = 0;
    for (unsigned char c : b) lrc ^= c;
    b.push_back(lrc);
    return b;
}

}  // namespace cardtest
