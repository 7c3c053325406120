// A synchronous memory card: 256 bytes of EEPROM, one protection bit per
// byte, and a 3-byte PIN with an error counter.
//
// Zones (P0 of the reader's memory-card commands):
//   0  main memory, 256 bytes; writing needs the PIN and an unprotected byte
//   1  protection memory: one byte per main-memory byte, 1 = write-protected;
//      writing any value at an address protects that byte (for good)
//   2  security memory: byte 0 the PIN tries left (3..0), bytes 1..3 the PIN,
//      which read as 0 until the PIN is verified
// Result bytes are those of MemResult.
#pragma once

#include <cstdint>
#include <string>

#include "emu/cards/card.h"

namespace vx::emu {

enum MemResult : uint8_t {
    kMemOk = 0x00,
    kMemNoCard = 0x01,
    kMemWrongCard = 0x02,
    kMemOutOfRange = 0x03,
    kMemProtected = 0x04,
    kMemPinRequired = 0x05,
    kMemLocked = 0x06,
    kMemBadZone = 0x07,
    kMemBadParameter = 0x08,
    kMemNotSelected = 0x09,
    // Wrong PIN: 0x80 | the tries left (0x80 itself: now locked).
    kMemWrongPin = 0x80,
};

class MemoryCard : public Card {
public:
    static constexpr size_t kSize = 256;
    static constexpr uint32_t kDefaultPin = 0x123456;

    // removeOnRead: pulled out while the answer to its N-th read (from 1) is
    // delivered; 0 for never.
    explicit MemoryCard(std::string profile = "memory", int removeOnRead = 0);

    std::string profile() const override { return profile_; }
    // A synchronous card gives no asynchronous answer to reset.
    const CardAnswer& reset(bool warm) override;
    void deactivate() override;
    bool powered() const override { return powered_; }
    const CardAnswer& pps(const Bytes&) override { return Silence(); }
    const CardAnswer& t0Header(const Bytes&) override { return Silence(); }
    const CardAnswer& t0Data(const Bytes&) override { return Silence(); }
    const CardAnswer& t1Block(const Bytes&) override { return Silence(); }
    MemoryCard* asMemoryCard() override { return this; }
    bool takeRemovalRequest() override;

    // Synchronous activation: power and the 4-byte answer (H1..H4).
    Bytes powerUp();
    static const Bytes& SyncAtr();

    uint8_t read(uint8_t zone, uint32_t address, size_t length, Bytes& out) const;
    // Data then, for each byte, its protection flag (0 or 1).
    uint8_t readWithProtection(uint32_t address, size_t length, Bytes& out) const;
    uint8_t write(uint8_t zone, uint32_t address, const Bytes& data);
    uint8_t verify(uint32_t pin);
    uint8_t changePin(uint32_t pin);
    void endSession() { verified_ = false; }

    bool verified() const { return verified_; }
    int triesLeft() const { return tries_; }
    const uint8_t* memory() const { return memory_; }
    bool isProtected(size_t address) const { return protection_[address] != 0; }
    // The card's whole state, for keeping it between sessions: the 256 bytes
    // of main memory, the 256 protection bytes (0 or 1), the tries left
    // (0..3) and the 3-byte PIN, most significant byte first.
    static constexpr size_t kImageSize = 2 * kSize + 4;
    Bytes image() const;
    // Takes a state from image(); false (the card unchanged, *error set)
    // when the bytes are not one.
    bool loadImage(const Bytes& image, std::string* error);

    // Card-wire time per byte read and written (EEPROM programming).
    static constexpr uint64_t kReadUsPerByte = 90;
    static constexpr uint64_t kWriteUsPerByte = 2500;

private:
    std::string profile_;
    int removeOnRead_ = 0;
    mutable int reads_ = 0;
    mutable bool removalRequested_ = false;
    bool powered_ = false;
    bool verified_ = false;
    int tries_ = 3;
    uint32_t pin_ = kDefaultPin;
    uint8_t memory_[kSize];
    uint8_t protection_[kSize];
};

}  // namespace vx::emu
