/*
 * Holds what the emulated cards and the reader share: the answer buffers, the T=1 check codes, the
 * parser of the answer to reset and the rate tables. A card refills one CardAnswer by calling
 * clear() and then add() for each part, and the byte buffers circulate between chunks and spare_.
 * The other functions keep no state and work only on their arguments.
 */
#include "emu/cards/card.h"

#include <cstring>

namespace vx::emu {

Bytes CardAnswer::allBytes() const {
    Bytes out;
    for (const WireChunk& c : chunks) out.insert(out.end(), c.bytes.begin(), c.bytes.end());
    return out;
}

CardAnswer CardAnswer::Of(Bytes bytes, uint64_t delayUs) {
    CardAnswer a;
    a.chunks.push_back(WireChunk{delayUs, std::move(bytes)});
    return a;
}

void CardAnswer::clear() {
#if !defined(VX_EMU_ASAN)  // under AddressSanitizer the chunks' bytes go back to the heap
    for (WireChunk& c : chunks) {
        c.bytes.clear();
        // Moving hands over the buffer with its capacity, so chunks.clear() below destroys only
        // emptied shells.
        spare_.push_back(std::move(c.bytes));
    }
#endif
    chunks.clear();
    parityErrorAt = -1;
}

// The reference points into chunks, so it holds only until the next add() or clear(). Fill one
// chunk before adding another.
Bytes& CardAnswer::add(uint64_t delayUs) {
    chunks.emplace_back();
    WireChunk& c = chunks.back();
    c.delayUs = delayUs;
    if (!spare_.empty()) {
        c.bytes = std::move(spare_.back());
        spare_.pop_back();
    }
    return c.bytes;
}

const CardAnswer& Card::Silence() {
    static const CardAnswer none;
    return none;
}

uint8_t T1Lrc(const uint8_t* data, size_t length) {
    // Eight bytes at a time, then folded: the exclusive-or of every byte.
    uint64_t wide = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t w;
        // Copied rather than read through a cast pointer, as data may have any alignment. Byte
        // order does not matter, since every byte is folded into one: 20 bytes make two words and
        // a tail of four.
        std::memcpy(&w, data + i, 8);
        wide ^= w;
    }
    wide ^= wide >> 32;
    wide ^= wide >> 16;
    wide ^= wide >> 8;
    uint8_t x = static_cast<uint8_t>(wide);
    for (; i < length; ++i) x ^= data[i];
    return x;
}

uint16_t T1Crc16(const uint8_t* data, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // 8408 is the polynomial 1021 with its bits reversed, which goes with shifting to the
        // right, lowest bit first.
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
    return static_cast<uint16_t>(~crc);
}

// The check code must be computed before the first push_back, as it covers just the bytes present
// on entry.
void AppendEdc(Bytes& block, bool crc) {
    if (crc) {
        const uint16_t c = T1Crc16(block.data(), block.size());
        block.push_back(static_cast<uint8_t>(c));
        block.push_back(static_cast<uint8_t>(c >> 8));
    } else {
        block.push_back(T1Lrc(block.data(), block.size()));
    }
}

bool EdcValid(const Bytes& block, bool crc) {
    const size_t edc = crc ? 2 : 1;
    // The first test makes block[2] readable, the second demands the exact size: LEN 5 with a CRC
    // means 3 + 5 + 2 = 10 bytes.
    if (block.size() < 3 + edc || block.size() != 3 + size_t{block[2]} + edc) return false;
    const size_t body = block.size() - edc;
    if (crc) {
        const uint16_t c = T1Crc16(block.data(), body);
        return block[body] == static_cast<uint8_t>(c) && block[body + 1] == static_cast<uint8_t>(c >> 8);
    }
    return T1Lrc(block.data(), body) == block[body];
}

// Walks the groups of interface bytes, each announced by the high nibble of the byte before it,
// then skips the historical bytes and TCK. 3B 80 01 81 has TD1 = 01, which offers T=1 and
// announces no further group, so TCK follows and length is 4. A truncated ATR returns with
// complete false and the fields read so far.
AtrInfo ParseAtr(const Bytes& atr) {
    AtrInfo info;
    if (atr.size() < 2 || (atr[0] != 0x3B && atr[0] != 0x3F)) return info;
    size_t pos = 1;
    uint8_t y = atr[1] >> 4;
    const size_t historical = atr[1] & 0x0F;
    ++pos;
    bool needTck = false;
    bool t1Seen = false;
    uint8_t prevT = 0;
    for (int group = 1; pos <= atr.size(); ++group) {
        uint8_t ta = 0, tb = 0, tc = 0, td = 0;
        bool hasTa = false, hasTb = false, hasTc = false;
        if (y & 0x1) { if (pos >= atr.size()) return info; ta = atr[pos++]; hasTa = true; }
        if (y & 0x2) { if (pos >= atr.size()) return info; tb = atr[pos++]; hasTb = true; }
        if (y & 0x4) { if (pos >= atr.size()) return info; tc = atr[pos++]; hasTc = true; }
        const bool hasTd = (y & 0x8) != 0;
        if (hasTd) { if (pos >= atr.size()) return info; td = atr[pos++]; }
        if (group == 1) {
            if (hasTa) { info.ta1 = ta; info.hasTa1 = true; }
            if (hasTc) info.extraGuard = tc;
            if (hasTd) info.firstProtocol = td & 0x0F;
        } else if (group == 2) {
            if (hasTa) { info.specificMode = true; info.specificProtocol = ta & 0x0F; }
            if (hasTc) info.wi = tc;
        } else if (prevT == 1 && !t1Seen) {
            // The first group after a TD naming T=1 (from group 3 on) carries
            // the T=1 parameters.
            if (hasTa) info.ifsc = ta;
            if (hasTb) { info.bwi = tb >> 4; info.cwi = tb & 0x0F; }
            if (hasTc) info.crc = (tc & 1) != 0;
            t1Seen = true;
        }
        if (!hasTd) break;
        const uint8_t t = td & 0x0F;
        info.protocols |= 1u << t;
        // TCK is present as soon as a protocol other than T=0 is named.
        if (t != 0) needTck = true;
        prevT = t;
        y = td >> 4;
    }
    if (info.protocols == 0) info.protocols = 1;  // T=0 by default
    pos += historical;
    if (needTck) ++pos;
    if (pos > atr.size()) return info;
    // pos is now past TCK, so that byte is taken off again to find the historical bytes.
    info.historical.assign(atr.begin() + static_cast<long>(pos - historical - (needTck ? 1 : 0)),
                           atr.begin() + static_cast<long>(pos - (needTck ? 1 : 0)));
    info.complete = true;
    info.length = pos;
    return info;
}

// Callers must test for 0 before dividing. Index 1 here and in DiByIndex(), the default TA1 of 11,
// gives 372 / 1 = 372 clocks per bit.
uint32_t FiByIndex(uint8_t fl) {
    static const uint32_t table[16] = {372, 372, 558, 744, 1116, 1488, 1860, 0, 0, 512, 768, 1024, 1536, 2048, 0, 0};
    return table[fl & 0x0F];
}

uint32_t DiByIndex(uint8_t dl) {
    static const uint32_t table[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};
    return table[dl & 0x0F];
}

}  // namespace vx::emu
