// The application of the emulated processor cards: a small ISO/IEC 7816-4
// card with one application, three elementary files and a PIN.
//
// Files (identifiers):
//   3F00         master file
//   DF 5000      the application, name (AID) A0 00 00 05 99 56 58 01
//   EF 5001      transparent, 600 bytes, free to read and update
//   EF 5002      transparent, 64 bytes, update needs the PIN
//   EF 5003      linear fixed, 5 records of 20 bytes (short identifier 3)
// PIN: reference 0x01, "1234" padded with 0xFF to 8 bytes, 3 tries.
//
// Commands: SELECT (by file identifier, P1 00/01/02, and by name, P1 04;
// P2 00 returns the control information, P2 0C nothing), READ BINARY,
// UPDATE BINARY, READ RECORD, GET CHALLENGE, VERIFY, GET RESPONSE (for the
// answer that T=0 left pending). Short and extended lengths are both taken,
// so over T=1 an answer may exceed 256 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vx::emu {

using Bytes = std::vector<uint8_t>;

// A command APDU taken apart (ISO/IEC 7816-4 cases 1 to 4, short or
// extended). ok is false when the length fields do not fit the bytes.
struct Apdu {
    bool ok = false;
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    uint32_t le = 0;  // 0: no data expected; otherwise the bytes asked for
    bool extended = false;
};
Apdu ParseApdu(const Bytes& bytes);
// The same into an Apdu kept by the caller (its data keep their room).
const Apdu& ParseApdu(const Bytes& bytes, Apdu& out);

struct ApduResponse {
    Bytes data;
    uint16_t sw = 0x9000;
    Bytes bytes() const;  // data then SW1 SW2
};

class Applet {
public:
    Applet();
    // Runs one command. The answer's data never exceed the command's Le
    // (256 for a short Le of 0, 65536 for an extended one).
    ApduResponse process(const Apdu& apdu);
    ApduResponse process(const Bytes& command);
    // The same into a response kept by the caller: every field is set, the
    // data keep their room.
    void process(const Apdu& apdu, ApduResponse& out);

    // For tests and tools.
    const Bytes& file(uint16_t fid) const;
    int pinTriesLeft() const { return pinTries_; }
    bool pinVerified() const { return pinVerified_; }
    // Power loss: security state and the current selection go back.
    void reset();

    static const Bytes& Aid();

private:
    struct Ef {
        uint16_t fid;
        bool linear;
        size_t recordLength;
        bool updateNeedsPin;
        Bytes content;
    };
    Ef* currentEf();
    Ef* findEf(uint16_t fid);
    // Each command sets r whole.
    void select(const Apdu& a, ApduResponse& r);
    void readBinary(const Apdu& a, ApduResponse& r);
    void updateBinary(const Apdu& a, ApduResponse& r);
    void readRecord(const Apdu& a, ApduResponse& r);
    void getChallenge(const Apdu& a, ApduResponse& r);
    void verify(const Apdu& a, ApduResponse& r);
    void fci(uint16_t fid, const Ef* ef, bool df, ApduResponse& r);

    std::vector<Ef> files_;
    uint16_t currentDf_ = 0x3F00;
    uint16_t currentEf_ = 0;
    bool pinVerified_ = false;
    int pinTries_ = 3;
    Bytes pin_;
    uint32_t rng_ = 0x5A17C3E1u;
};

}  // namespace vx::emu
