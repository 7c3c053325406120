/*
 * Reads an answer to reset from front to back into one AtrInfo, which each exit returns by value
 * with whatever was filled in so far. The walk goes from TS and T0 through the chain of groups,
 * where the high nibble of T0 or of the latest TD tells which bytes come next; the historical
 * bytes and TCK are then taken by count. Clock, guard time and T=1 values are set only once the
 * whole length is there, so until then they hold their defaults. The describing function reads the
 * same index tables to put one byte into words.
 */
#include "host/smclib/atr.h"

#include <cstdio>

namespace smclib {
namespace {

constexpr uint32_t kFi[16] = {372, 372, 558, 744, 1116, 1488, 1860, 0, 0, 512, 768, 1024, 1536, 2048, 0, 0};
constexpr uint32_t kFmax[16] = {4000, 5000, 6000, 8000, 12000, 16000, 20000, 0,
                                0,    5000, 7500, 10000, 15000, 20000, 0,     0};
constexpr uint32_t kDi[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};

int BitCount(uint8_t nibble) {
    int n = 0;
    for (int b = 0; b < 4; ++b) n += (nibble >> b) & 1;
    return n;
}

std::string Hex(uint8_t v) {
    char s[8];
    std::snprintf(s, sizeof s, "%02X", v);
    return s;
}

}  // namespace

uint32_t FiFromIndex(uint8_t fl) { return kFi[fl & 0x0F]; }
uint32_t DiFromIndex(uint8_t dl) { return kDi[dl & 0x0F]; }
uint32_t FmaxKHzFromIndex(uint8_t fl) { return kFmax[fl & 0x0F]; }

bool AtrInfo::offers(int protocol) const {
    for (int p : protocols)
        if (p == protocol) return true;
    return false;
}

AtrInfo ParseAtr(const uint8_t* bytes, size_t length) {
    AtrInfo a;
    // A null pointer counts as no input and ends as Incomplete with 2 bytes needed.
    if (!bytes) length = 0;
    auto incomplete = [&](size_t needed) {
        a.state = AtrInfo::State::Incomplete;
        a.length = needed;
        a.missing = needed > length ? needed - length : 0;
        return a;
    };
    auto malformed = [&](std::string why) {
        a.state = AtrInfo::State::Malformed;
        a.reason = std::move(why);
        return a;
    };

    if (length < 1) return incomplete(2);
    a.ts = bytes[0];
    if (a.ts != 0x3B && a.ts != 0x3F) return malformed("TS " + Hex(a.ts) + " is neither 3B (direct) nor 3F (inverse)");
    a.inverseConvention = a.ts == 0x3F;
    if (length < 2) return incomplete(2);
    a.t0 = bytes[1];
    a.historicalCount = a.t0 & 0x0F;

    // Walk the groups. pos is the index of the next byte to read.
    size_t pos = 2;
    uint8_t indicator = a.t0;
    int groupProtocol = -1;
    bool otherThanT0 = false;
    for (int i = 1;; ++i) {
        AtrGroup g;
        g.index = i;
        g.protocol = groupProtocol;
        // End of this group: T0 = 95 has high nibble 9, two bits set, so TA1 and TD1 follow and
        // needed is 2 + 2 = 4.
        size_t needed = pos + BitCount(indicator >> 4);
        // Tested before the length, so a chain that cannot fit is Malformed at once instead of
        // asking for more bytes. It also bounds the loop, since each further group costs a TD
        // byte.
        if (needed > kMaxAtrLength) return malformed("the interface bytes run past 33 bytes");
        if (length < needed) {
            // The indicator bytes still to come may announce more.
            return incomplete(needed + a.historicalCount);
        }
        if (indicator & 0x10) g.ta = bytes[pos++];
        if (indicator & 0x20) g.tb = bytes[pos++];
        if (indicator & 0x40) g.tc = bytes[pos++];
        if (indicator & 0x80) g.td = bytes[pos++];
        a.groups.push_back(g);
        if (!g.td) break;
        indicator = *g.td;
        groupProtocol = *g.td & 0x0F;
        if (groupProtocol != 0) otherThanT0 = true;
        // T=15 is no protocol but still calls for a TCK: TD1 = 0F alone gives protocols {0} with
        // tckPresent set.
        if (groupProtocol != 15 && !a.offers(groupProtocol)) a.protocols.push_back(groupProtocol);
    }
    if (a.protocols.empty()) a.protocols.push_back(0);
    a.tckPresent = otherThanT0;

    size_t total = pos + a.historicalCount + (a.tckPresent ? 1 : 0);
    if (total > kMaxAtrLength) return malformed("the answer would be " + std::to_string(total) + " bytes, more than 33");
    if (length < total) return incomplete(total);

    a.historical.assign(bytes + pos, bytes + pos + a.historicalCount);
    if (a.tckPresent) {
        a.tck = bytes[total - 1];
        uint8_t x = 0;
        // Runs from T0 to the byte before TCK, leaving out TS. A mismatch leaves tckValid false
        // but the state still becomes Complete, so a caller that cares must look at tckPresent and
        // tckValid.
        for (size_t k = 1; k + 1 < total; ++k) x ^= bytes[k];
        a.tckExpected = x;
        a.tckValid = x == a.tck;
    }
    a.length = total;
    a.extraBytes = length - total;
    a.state = AtrInfo::State::Complete;

    // Global interface bytes.
    const AtrGroup& g1 = a.groups[0];
    if (g1.ta) {
        a.ta1Present = true;
        a.ta1 = *g1.ta;
    }
    // TA1 = 95 gives fl 9 and dl 5, hence Fi 512, Di 16 and 5000 kHz. Without TA1 the default 11
    // gives 372 and 1.
    a.fl = a.ta1 >> 4;
    a.dl = a.ta1 & 0x0F;
    a.fi = FiFromIndex(a.fl);
    a.di = DiFromIndex(a.dl);
    a.fmaxKHz = FmaxKHzFromIndex(a.fl);
    if (g1.tc) a.n = *g1.tc;
    if (a.groups.size() >= 2) {
        const AtrGroup& g2 = a.groups[1];
        if (g2.ta) {
            a.specific = true;
            a.specificProtocol = *g2.ta & 0x0F;
            a.canChangeMode = (*g2.ta & 0x80) == 0;
            a.implicitParameters = (*g2.ta & 0x10) != 0;
        }
        if (g2.tc && *g2.tc != 0) a.wi = *g2.tc;
    }

    // T=1 bytes: the first TA, TB and TC found in the groups that follow a TD
    // naming T=1 (group 3 onward).
    bool haveIfsc = false, haveTb = false, haveTc = false;
    for (const AtrGroup& g : a.groups) {
        // Group 2 is skipped even when TD1 names T=1: its bytes are TA2, TB2 and TC2, which have
        // fixed meanings of their own.
        if (g.index < 3 || g.protocol != 1) continue;
        if (g.ta && !haveIfsc) {
            // Set before the value is judged, so a reserved 00 or FF keeps the default 32 and a
            // later group cannot replace it.
            haveIfsc = true;
            if (*g.ta != 0x00 && *g.ta != 0xFF) a.ifsc = *g.ta;
        }
        if (g.tb && !haveTb) {
            haveTb = true;
            a.bwi = *g.tb >> 4;
            a.cwi = *g.tb & 0x0F;
        }
        if (g.tc && !haveTc) {
            haveTc = true;
            a.crc = (*g.tc & 0x01) != 0;
        }
    }
    return a;
}

std::string DescribeInterfaceByte(const AtrInfo& atr, const AtrGroup& g, char which) {
    std::optional<uint8_t> v = which == 'A' ? g.ta : which == 'B' ? g.tb : which == 'C' ? g.tc : g.td;
    if (!v) return "";
    uint8_t b = *v;
    auto num = [](uint32_t x) { return std::to_string(x); };
    if (which == 'D') {
        std::string s = "T=" + num(b & 0x0F);
        if (b >> 4) {
            s += ", next group has";
            if (b & 0x10) s += " TA";
            if (b & 0x20) s += " TB";
            if (b & 0x40) s += " TC";
            if (b & 0x80) s += " TD";
        }
        return s;
    }
    if (g.index == 1) {
        if (which == 'A') {
            uint32_t fi = FiFromIndex(b >> 4), di = DiFromIndex(b & 0x0F);
            return "Fi=" + (fi ? num(fi) : std::string("reserved")) + ", Di=" + (di ? num(di) : std::string("reserved")) +
                   ", f max " + num(FmaxKHzFromIndex(b >> 4)) + " kHz";
        }
        if (which == 'B') return "programming voltage (deprecated)";
        return "extra guard time N=" + num(b);
    }
    // The group number is tested before the protocol, for the same reason ParseAtr starts its T=1
    // search at group 3.
    if (g.index == 2) {
        if (which == 'A')
            return std::string("specific mode T=") + num(b & 0x0F) + ((b & 0x80) ? ", mode fixed" : ", mode changeable") +
                   ((b & 0x10) ? ", implicit parameters" : ", parameters from TA1");
        if (which == 'B') return "programming voltage (deprecated)";
        return "waiting integer WI=" + num(b);
    }
    if (g.protocol == 1) {
        if (which == 'A') return "IFSC=" + num(b);
        if (which == 'B') return "BWI=" + num(b >> 4) + ", CWI=" + num(b & 0x0F);
        return (b & 1) ? "EDC CRC" : "EDC LRC";
    }
    if (g.protocol == 15) {
        if (which == 'A') return "clock stop " + num(b >> 6) + ", class " + num(b & 0x3F);
        return "global";
    }
    (void)atr;
    return "T=" + num((uint32_t)g.protocol) + " specific";
}

}  // namespace smclib
