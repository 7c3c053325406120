// Answer-to-reset parser (ISO/IEC 7816-3): the structure of TS, T0, the
// interface-byte groups, the historical bytes and TCK, and the values a reader
// derives from them. The library's capability update and the tools share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace smclib {

// Longest answer to reset: TS plus 32 bytes.
constexpr size_t kMaxAtrLength = 33;

// One group of interface bytes, TAi..TDi. Group 1 is announced by T0, group i+1
// by TDi.
struct AtrGroup {
    int index = 0;                 // i, from 1
    int protocol = -1;             // T named by TD(i-1) for i >= 2; -1 for group 1 (global)
    std::optional<uint8_t> ta, tb, tc, td;
};

struct AtrInfo {
    enum class State { Complete, Incomplete, Malformed };
    State state = State::Incomplete;
    bool complete() const { return state == State::Complete; }
    bool valid() const { return state != State::Malformed; }

    size_t length = 0;           // bytes the ATR occupies (or needs, as far as known)
    size_t missing = 0;          // Incomplete: bytes still missing (at least)
    size_t extraBytes = 0;       // bytes handed in beyond the end of a complete ATR
    std::string reason;          // Malformed: why

    uint8_t ts = 0;
    bool inverseConvention = false;  // TS 3F
    uint8_t t0 = 0;
    std::vector<AtrGroup> groups;
    std::vector<uint8_t> historical;
    size_t historicalCount = 0;      // announced by T0 (K)

    bool tckPresent = false;     // required when a protocol other than T=0 is indicated
    uint8_t tck = 0;
    bool tckValid = false;       // T0..TCK XOR to zero
    uint8_t tckExpected = 0;     // the TCK that would make them so

    // Global values.
    bool ta1Present = false;
    uint8_t ta1 = 0x11;
    uint8_t fl = 1, dl = 1;      // indexes from TA1
    uint32_t fi = 372;           // 0 when TA1 names a reserved value
    uint32_t di = 1;             // 0 when TA1 names a reserved value
    uint32_t fmaxKHz = 5000;     // 0 when reserved
    uint8_t n = 0;               // extra guard time (TC1)
    uint8_t wi = 10;             // waiting integer (TC2; 10 when absent or reserved 0)
    std::vector<int> protocols;  // T values offered by TDi (not 15), in order; {0} when none

    // Specific mode (TA2).
    bool specific = false;
    int specificProtocol = -1;
    bool canChangeMode = false;      // TA2 bit 8 clear
    bool implicitParameters = false; // TA2 bit 5 set

    // T=1 parameters: first TA/TB/TC of a T=1 group (defaults otherwise).
    uint8_t ifsc = 32;
    uint8_t cwi = 13;
    uint8_t bwi = 4;
    bool crc = false;

    bool offers(int protocol) const;
};

// Parses the bytes of an answer to reset, complete or not yet complete.
AtrInfo ParseAtr(const uint8_t* bytes, size_t length);
inline AtrInfo ParseAtr(const std::vector<uint8_t>& bytes) { return ParseAtr(bytes.data(), bytes.size()); }

// Table values (0 for the reserved entries).
uint32_t FiFromIndex(uint8_t fl);
uint32_t DiFromIndex(uint8_t dl);
uint32_t FmaxKHzFromIndex(uint8_t fl);

// A short description of one interface byte ('A'..'D' for TA..TD of the group).
std::string DescribeInterfaceByte(const AtrInfo& atr, const AtrGroup& group, char which);

}  // namespace smclib
