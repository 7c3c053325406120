/*
 * Answers ISO/IEC 7816-4 commands for an emulated processor card held wholly in memory. ParseApdu
 * splits raw bytes into an Apdu, process() dispatches it by instruction byte, and the handler
 * writes data and status word into the response, which process() then cuts to Le. The handlers
 * share the selected DF and EF, the PIN state and the challenge generator. An elementary file is
 * found only while the application DF is selected, so SELECT has to come before the file commands,
 * and an update bound to the PIN also needs a successful VERIFY.
 */
#include "emu/cards/applet.h"

#include <algorithm>

namespace vx::emu {

namespace {

constexpr uint16_t kSwOk = 0x9000;
constexpr uint16_t kSwEndOfFile = 0x6282;
constexpr uint16_t kSwWrongLength = 0x6700;
constexpr uint16_t kSwSecurity = 0x6982;
constexpr uint16_t kSwPinBlocked = 0x6983;
constexpr uint16_t kSwNoCurrentEf = 0x6986;
constexpr uint16_t kSwIncompatibleFile = 0x6981;
constexpr uint16_t kSwWrongData = 0x6A80;
constexpr uint16_t kSwFileNotFound = 0x6A82;
constexpr uint16_t kSwRecordNotFound = 0x6A83;
constexpr uint16_t kSwWrongP1P2 = 0x6A86;
constexpr uint16_t kSwRefNotFound = 0x6A88;
constexpr uint16_t kSwOffsetOutside = 0x6B00;
constexpr uint16_t kSwInsNotSupported = 0x6D00;
constexpr uint16_t kSwClaNotSupported = 0x6E00;

constexpr uint16_t kDf = 0x5000;

// A response of a status word alone.
void Status(ApduResponse& r, uint16_t sw) {
    // Drops what a reused response still holds. Handlers call this first with 9000, so a later
    // early return only replaces the status.
    r.data.clear();
    r.sw = sw;
}

}  // namespace

Bytes ApduResponse::bytes() const {
    Bytes out;
    out.reserve(data.size() + 2);
    out.assign(data.begin(), data.end());
    out.push_back(static_cast<uint8_t>(sw >> 8));
    out.push_back(static_cast<uint8_t>(sw));
    return out;
}

Apdu ParseApdu(const Bytes& b) {
    Apdu a;
    ParseApdu(b, a);
    return a;
}

// The count n of bytes after the header, together with the first of them, decides the case. 00 A4
// 00 0C 02 50 01 has n = 3 and Lc = 2, so n == 1 + Lc and it is case 3 short. When the lengths do
// not fit, the header bytes stay filled in and only ok tells the failure.
const Apdu& ParseApdu(const Bytes& b, Apdu& a) {
    a.ok = false;
    a.cla = a.ins = a.p1 = a.p2 = 0;
    a.data.clear();
    a.le = 0;
    a.extended = false;
    if (b.size() < 4) return a;
    a.cla = b[0];
    a.ins = b[1];
    a.p1 = b[2];
    a.p2 = b[3];
    const size_t n = b.size() - 4;
    const uint8_t* body = b.data() + 4;
    if (n == 0) {  // case 1
        a.ok = true;
        return a;
    }
    // A lone byte can only be Le, so this test must precede the one on body[0], which would take
    // it for an Lc.
    if (n == 1) {  // case 2 short
        a.le = body[0] ? body[0] : 256;
        a.ok = true;
        return a;
    }
    if (body[0] != 0) {  // short Lc
        const size_t lc = body[0];
        if (n == 1 + lc) {  // case 3 short
            a.data.assign(body + 1, body + 1 + lc);
            a.ok = true;
        } else if (n == 2 + lc) {  // case 4 short
            a.data.assign(body + 1, body + 1 + lc);
            a.le = body[1 + lc] ? body[1 + lc] : 256;
            a.ok = true;
        }
        return a;
    }
    // Extended lengths: 00 followed by two bytes.
    a.extended = true;
    if (n == 3) {  // case 2 extended
        const uint32_t le = (uint32_t{body[1]} << 8) | body[2];
        a.le = le ? le : 65536;
        a.ok = true;
        return a;
    }
    // Guards the reads of body[1] and body[2]: a body of 00 and one more byte ends here with ok
    // false.
    if (n < 3) return a;
    const size_t lc = (size_t{body[1]} << 8) | body[2];
    if (lc == 0) return a;
    if (n == 3 + lc) {  // case 3 extended
        a.data.assign(body + 3, body + 3 + lc);
        a.ok = true;
    } else if (n == 5 + lc) {  // case 4 extended
        a.data.assign(body + 3, body + 3 + lc);
        const uint32_t le = (uint32_t{body[3 + lc]} << 8) | body[4 + lc];
        a.le = le ? le : 65536;
        a.ok = true;
    }
    return a;
}

const Bytes& Applet::Aid() {
    static const Bytes aid{0xA0, 0x00, 0x00, 0x05, 0x99, 0x56, 0x58, 0x01};
    return aid;
}

// Byte i of EF 5001 is (i * 7 + 3) mod 256: it starts 03 0A 11 and repeats every 256 bytes. In EF
// 5003 the high nibble is the record number and the low one the position modulo 16, so record 2
// starts 20 21 and its byte 16 is 20 again.
Applet::Applet() {
    Ef big{0x5001, false, 0, false, Bytes(600)};
    for (size_t i = 0; i < big.content.size(); ++i) big.content[i] = static_cast<uint8_t>(i * 7 + 3);
    Ef secret{0x5002, false, 0, true, Bytes(64, 0x00)};
    Ef records{0x5003, true, 20, false, Bytes(100)};
    for (size_t r = 0; r < 5; ++r)
        for (size_t i = 0; i < 20; ++i) records.content[r * 20 + i] = static_cast<uint8_t>(((r + 1) << 4) | (i & 0x0F));
    files_ = {big, secret, records};
    pin_ = {'1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF};
}

// The tries left, the file contents and the challenge state carry over, so a blocked PIN stays
// blocked after a power loss.
void Applet::reset() {
    currentDf_ = 0x3F00;
    currentEf_ = 0;
    pinVerified_ = false;
}

// Ignores the current selection, unlike findEf(). The reference is to the live content, so a later
// UPDATE BINARY shows through it; an unknown identifier gives an empty vector.
const Bytes& Applet::file(uint16_t fid) const {
    static const Bytes none;
    for (const Ef& ef : files_)
        if (ef.fid == fid) return ef.content;
    return none;
}

// Elementary files exist only below the application DF; with the master file current, even a valid
// identifier gives nullptr. The pointer stays good because files_ is filled in the constructor
// alone.
Applet::Ef* Applet::findEf(uint16_t fid) {
    if (currentDf_ != kDf) return nullptr;
    for (Ef& ef : files_)
        if (ef.fid == fid) return &ef;
    return nullptr;
}

// A currentEf_ of 0 stands for no file selected.
Applet::Ef* Applet::currentEf() { return currentEf_ ? findEf(currentEf_) : nullptr; }

ApduResponse Applet::process(const Bytes& command) { return process(ParseApdu(command)); }

ApduResponse Applet::process(const Apdu& a) {
    ApduResponse r;
    process(a, r);
    return r;
}

void Applet::process(const Apdu& a, ApduResponse& r) {
    if (!a.ok) return Status(r, kSwWrongLength);
    if ((a.cla & 0xF0) != 0x00 && (a.cla & 0xF0) != 0x80 && a.cla != 0x0C) return Status(r, kSwClaNotSupported);
    if (a.cla == 0xFF) return Status(r, kSwClaNotSupported);
    switch (a.ins) {
        case 0xA4: select(a, r); break;
        case 0xB0: readBinary(a, r); break;
        case 0xD6: updateBinary(a, r); break;
        case 0xB2: readRecord(a, r); break;
        case 0x84: getChallenge(a, r); break;
        case 0x20: verify(a, r); break;
        default: return Status(r, kSwInsNotSupported);
    }
    // Cuts the data but leaves the status: READ RECORD with Le 5 gives the first 5 of 20 bytes and
    // 9000. A SELECT without Le loses its control information here.
    if (r.data.size() > a.le) r.data.resize(a.le);
}

// For EF 5001 this builds 6F 0B 80 02 02 58 82 01 01 83 02 50 01: size 600 is 0258, and 0B counts
// the 11 bytes after the length.
void Applet::fci(uint16_t fid, const Ef* ef, bool df, ApduResponse& r) {
    r.sw = kSwOk;
    Bytes& d = r.data;
    d.clear();
    d.push_back(0x6F);
    d.push_back(0);  // the length of what follows, set at the end
    if (ef) {
        const size_t size = ef->content.size();
        d.insert(d.end(), {0x80, 0x02, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
        d.insert(d.end(), {0x82, 0x01, static_cast<uint8_t>(ef->linear ? 0x02 : 0x01)});
    } else {
        d.insert(d.end(), {0x82, 0x01, 0x38});
    }
    d.insert(d.end(), {0x83, 0x02, static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)});
    if (df && fid == kDf) {
        d.push_back(0x84);
        d.push_back(static_cast<uint8_t>(Aid().size()));
        d.insert(d.end(), Aid().begin(), Aid().end());
    }
    // One length byte is enough: the longest body, that of the application with its name, is 3 + 4
    // + 10 = 17 bytes.
    d[1] = static_cast<uint8_t>(d.size() - 2);
}

// Selecting a DF drops the current EF. A refused SELECT returns before either is assigned, so the
// old selection stands.
void Applet::select(const Apdu& a, ApduResponse& r) {
    Status(r, kSwOk);
    const bool wantFci = (a.p2 & 0x0C) == 0x00;
    if (a.p2 != 0x00 && a.p2 != 0x0C) return Status(r, kSwWrongP1P2);
    if (a.p1 == 0x04) {  // by name
        if (a.data.empty()) return Status(r, kSwWrongLength);
        const Bytes& aid = Aid();
        // A leading part of the name is enough, such as A0 00 00 05. The size test must come
        // first, since std::equal reads as many bytes of aid as the command brought.
        if (a.data.size() > aid.size() || !std::equal(a.data.begin(), a.data.end(), aid.begin()))
            return Status(r, kSwFileNotFound);
        currentDf_ = kDf;
        currentEf_ = 0;
        fci(kDf, nullptr, true, r);
    } else if (a.p1 == 0x00 || a.p1 == 0x01 || a.p1 == 0x02) {
        if (a.data.empty() && a.p1 == 0x00) {  // the master file
            currentDf_ = 0x3F00;
            currentEf_ = 0;
            fci(0x3F00, nullptr, true, r);
        } else {
            if (a.data.size() != 2) return Status(r, kSwWrongLength);
            const uint16_t fid = static_cast<uint16_t>((a.data[0] << 8) | a.data[1]);
            // P1 narrows what may be chosen: 01 refuses elementary files and 02 refuses the
            // application DF, while 3F00 is taken with all three values.
            if (fid == 0x3F00) {
                currentDf_ = 0x3F00;
                currentEf_ = 0;
                fci(fid, nullptr, true, r);
            } else if (fid == kDf && a.p1 != 0x02) {
                currentDf_ = kDf;
                currentEf_ = 0;
                fci(fid, nullptr, true, r);
            } else if (Ef* ef = findEf(fid); ef && a.p1 != 0x01) {
                currentEf_ = fid;
                fci(fid, ef, false, r);
            } else {
                return Status(r, kSwFileNotFound);
            }
        }
    } else {
        return Status(r, kSwWrongP1P2);
    }
    if (!wantFci) r.data.clear();
}

void Applet::readBinary(const Apdu& a, ApduResponse& r) {
    Status(r, kSwOk);
    Ef* ef = nullptr;
    size_t offset;
    if (a.p1 & 0x80) {  // short file identifier in P1, offset in P2
        const uint8_t sfi = a.p1 & 0x1F;
        // P1 81 names EF 5001. Identifier 0 gives 5000, which is no elementary file, and so is not
        // found.
        ef = findEf(static_cast<uint16_t>(0x5000 + sfi));
        if (!ef || (a.p1 & 0x60)) return Status(r, kSwFileNotFound);
        // The selection moves before the checks below, so a read refused for its offset still
        // leaves this file current.
        currentEf_ = ef->fid;
        offset = a.p2;
    } else {
        ef = currentEf();
        if (!ef) return Status(r, kSwNoCurrentEf);
        offset = (size_t{a.p1} << 8) | a.p2;
    }
    if (ef->linear) return Status(r, kSwIncompatibleFile);
    if (a.le == 0) return Status(r, kSwWrongLength);
    if (offset >= ef->content.size()) return Status(r, kSwOffsetOutside);
    // Reading 256 bytes at offset 590 of the 600 gives n = 10 and status 6282, the sign that the
    // file ended before Le was met.
    const size_t n = std::min<size_t>(a.le, ef->content.size() - offset);
    r.data.assign(ef->content.begin() + offset, ef->content.begin() + offset + n);
    r.sw = n < a.le ? kSwEndOfFile : kSwOk;
}

// Writes all of the data or nothing, as each check comes before the copy. It works on the selected
// file only; a short identifier in P1 is refused.
void Applet::updateBinary(const Apdu& a, ApduResponse& r) {
    Status(r, kSwOk);
    Ef* ef = currentEf();
    if (a.p1 & 0x80) return Status(r, kSwWrongP1P2);
    if (!ef) return Status(r, kSwNoCurrentEf);
    if (ef->linear) return Status(r, kSwIncompatibleFile);
    if (a.data.empty()) return Status(r, kSwWrongLength);
    if (ef->updateNeedsPin && !pinVerified_) return Status(r, kSwSecurity);
    const size_t offset = (size_t{a.p1} << 8) | a.p2;
    // Comparing with the room left, after the offset is known to lie inside, keeps the subtraction
    // from wrapping below zero.
    if (offset >= ef->content.size() || a.data.size() > ef->content.size() - offset) return Status(r, kSwOffsetOutside);
    std::copy(a.data.begin(), a.data.end(), ef->content.begin() + offset);
    return Status(r, kSwOk);
}

void Applet::readRecord(const Apdu& a, ApduResponse& r) {
    Status(r, kSwOk);
    Ef* ef;
    const uint8_t sfi = a.p2 >> 3;
    // The low three bits must be 100, meaning P1 is a record number. P2 1C is then identifier 3
    // with that mode, and P2 04 the current file.
    if ((a.p2 & 0x07) != 0x04) return Status(r, kSwWrongP1P2);
    if (sfi == 0) {
        ef = currentEf();
        if (!ef) return Status(r, kSwNoCurrentEf);
    } else {
        ef = findEf(static_cast<uint16_t>(0x5000 + sfi));
        if (!ef) return Status(r, kSwFileNotFound);
        currentEf_ = ef->fid;
    }
    // Must come before the division below, because transparent files have a recordLength of 0.
    if (!ef->linear) return Status(r, kSwIncompatibleFile);
    const size_t count = ef->content.size() / ef->recordLength;
    // Records count from 1: in EF 5003, P1 may be 1 to 5, and record 3 takes bytes 40 to 59.
    if (a.p1 == 0 || a.p1 > count) return Status(r, kSwRecordNotFound);
    if (a.le == 0) return Status(r, kSwWrongLength);
    const size_t start = (a.p1 - 1) * ef->recordLength;
    r.data.assign(ef->content.begin() + start, ef->content.begin() + start + ef->recordLength);
}

void Applet::getChallenge(const Apdu& a, ApduResponse& r) {
    Status(r, kSwOk);
    if (a.p1 || a.p2) return Status(r, kSwWrongP1P2);
    if (a.le == 0 || !a.data.empty()) return Status(r, kSwWrongLength);
    r.data.resize(a.le);
    for (uint8_t& b : r.data) {
        // A xorshift step, which never turns a nonzero state into zero. The state runs on from one
        // command to the next, and each byte is the top eight bits after a step.
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 17;
        rng_ ^= rng_ << 5;
        b = static_cast<uint8_t>(rng_ >> 24);
    }
}

// An empty command only asks for the state: 9000 once verified, otherwise 63C0 with the tries left
// in the low nibble, such as 63C2 for two.
void Applet::verify(const Apdu& a, ApduResponse& r) {
    Status(r, kSwOk);
    if (a.p1 != 0x00) return Status(r, kSwWrongP1P2);
    if (a.p2 != 0x01) return Status(r, kSwRefNotFound);
    // Tested before the comparison, so the right PIN no longer helps once the tries are used up,
    // and the count cannot fall below 0.
    if (pinTries_ == 0) return Status(r, kSwPinBlocked);
    if (a.data.empty())  // how many tries are left
        return Status(r, pinVerified_ ? kSwOk : static_cast<uint16_t>(0x63C0 | pinTries_));
    // A PIN of the wrong length costs no try and leaves an earlier verification standing.
    if (a.data.size() != pin_.size()) return Status(r, kSwWrongData);
    if (a.data == pin_) {
        pinTries_ = 3;
        pinVerified_ = true;
        return Status(r, kSwOk);
    }
    // A wrong PIN also takes back an earlier success. From three tries, misses in a row give 63C2,
    // 63C1 and then 6983.
    pinVerified_ = false;
    --pinTries_;
    return Status(r, pinTries_ == 0 ? kSwPinBlocked : static_cast<uint16_t>(0x63C0 | pinTries_));
}

}  // namespace vx::emu
