/*
 * Emulates a synchronous memory card with a data area, a protection flag for each byte, and a PIN
 * with a limited count of tries. It stays silent on a processor card's reset; powerUp() returns
 * its ATR instead, and the zone methods return a status byte. Writing and changing the PIN need an
 * earlier verify(), whose effect ends with reset, power loss, a wrong PIN or a loaded image.
 */
#include "emu/cards/memory_card.h"

#include <algorithm>
#include <utility>

namespace vx::emu {

MemoryCard::MemoryCard(std::string profile, int removeOnRead) : profile_(std::move(profile)), removeOnRead_(removeOnRead) {
    for (size_t i = 0; i < kSize; ++i) {
        memory_[i] = static_cast<uint8_t>(0xFF - i);
        protection_[i] = 0;
    }
    // A manufacturer area that comes protected.
    for (size_t i = 0; i < 16; ++i) {
        memory_[i] = static_cast<uint8_t>(0xA0 + i);
        protection_[i] = 1;
    }
}

// The order is data, protection flags, tries left, then the PIN with its high byte first;
// loadImage() reads the same layout.
Bytes MemoryCard::image() const {
    Bytes b(memory_, memory_ + kSize);
    b.insert(b.end(), protection_, protection_ + kSize);
    b.push_back(static_cast<uint8_t>(tries_));
    for (int i = 2; i >= 0; --i) b.push_back(static_cast<uint8_t>(pin_ >> (8 * i)));
    return b;
}

// All checks come before the first copy, so a refused image leaves the card as it was. error must
// not be null, as each refusal writes to it.
bool MemoryCard::loadImage(const Bytes& image, std::string* error) {
    if (image.size() != kImageSize) {
        *error = "a memory card image is " + std::to_string(kImageSize) + " bytes, not " + std::to_string(image.size());
        return false;
    }
    for (size_t i = 0; i < kSize; ++i)
        if (image[kSize + i] > 1) {
            *error = "protection byte " + std::to_string(i) + " (at offset " + std::to_string(kSize + i) + ") is neither 0 nor 1";
            return false;
        }
    if (image[2 * kSize] > 3) {
        *error = "the tries left (at offset " + std::to_string(2 * kSize) + ") must be 0 to 3";
        return false;
    }
    std::copy(image.begin(), image.begin() + kSize, memory_);
    std::copy(image.begin() + kSize, image.begin() + 2 * kSize, protection_);
    tries_ = image[2 * kSize];
    pin_ = static_cast<uint32_t>(image[2 * kSize + 1]) << 16 | image[2 * kSize + 2] << 8 | image[2 * kSize + 3];
    verified_ = false;
    return true;
}

const Bytes& MemoryCard::SyncAtr() {
    // H1: synchronous, 256 bytes; H2: protocol; H3, H4: category and issuer.
    static const Bytes atr{0xA2, 0x13, 0x10, 0x91};
    return atr;
}

const CardAnswer& MemoryCard::reset(bool) {
    powered_ = true;
    verified_ = false;
    return Silence();
}

void MemoryCard::deactivate() {
    powered_ = false;
    verified_ = false;
}

Bytes MemoryCard::powerUp() {
    // A card already powered keeps its verification, whereas reset() clears it in either case.
    if (!powered_) verified_ = false;
    powered_ = true;
    return SyncAtr();
}

bool MemoryCard::takeRemovalRequest() { return std::exchange(removalRequested_, false); }

uint8_t MemoryCard::read(uint8_t zone, uint32_t address, size_t length, Bytes& out) const {
    out.clear();
    // Counted before the checks, so a refused read counts too. The request is raised once, at the
    // exact count, and a removeOnRead_ of 0 turns this off.
    if (removeOnRead_ && ++reads_ == removeOnRead_) removalRequested_ = true;
    const size_t size = zone == 2 ? 4 : kSize;
    if (zone > 2) return kMemBadZone;
    // Once address is below size, size - address cannot wrap. In zone 2, address 1 takes at most 3
    // bytes.
    if (length == 0 || address >= size || length > size - address) return kMemOutOfRange;
    for (size_t i = address; i < address + length; ++i) {
        if (zone == 0) out.push_back(memory_[i]);
        else if (zone == 1) out.push_back(protection_[i]);
        else if (i == 0) out.push_back(static_cast<uint8_t>(tries_));
        else out.push_back(verified_ ? static_cast<uint8_t>(pin_ >> (8 * (3 - i))) : 0);
    }
    return kMemOk;
}

// On success out holds twice length bytes: the data, then their flags.
uint8_t MemoryCard::readWithProtection(uint32_t address, size_t length, Bytes& out) const {
    const uint8_t r = read(0, address, length, out);  // counts as one read
    if (r != kMemOk) return r;
    for (size_t i = address; i < address + length; ++i) out.push_back(protection_[i]);
    return kMemOk;
}

uint8_t MemoryCard::write(uint8_t zone, uint32_t address, const Bytes& data) {
    if (zone > 1) return zone == 2 ? kMemBadParameter : kMemBadZone;
    if (data.empty() || address >= kSize || data.size() > kSize - address) return kMemOutOfRange;
    if (tries_ == 0) return kMemLocked;
    if (!verified_) return kMemPinRequired;
    if (zone == 1) {
        // The values in data are ignored; each address covered becomes protected, and no write
        // clears a flag.
        for (size_t i = 0; i < data.size(); ++i) protection_[address + i] = 1;
        return kMemOk;
    }
    for (size_t i = 0; i < data.size(); ++i)
        if (protection_[address + i]) return kMemProtected;  // nothing written
    for (size_t i = 0; i < data.size(); ++i) memory_[address + i] = data[i];
    return kMemOk;
}

uint8_t MemoryCard::verify(uint32_t pin) {
    // A value over 24 bits is refused without costing a try.
    if (pin > 0xFFFFFF) return kMemBadParameter;
    if (tries_ == 0) return kMemLocked;
    if (pin == pin_) {
        tries_ = 3;
        verified_ = true;
        return kMemOk;
    }
    verified_ = false;
    --tries_;
    return static_cast<uint8_t>(kMemWrongPin | tries_);
}

// The new PIN takes effect at once, while the verification and the tries left stay as they are.
uint8_t MemoryCard::changePin(uint32_t pin) {
    if (pin > 0xFFFFFF) return kMemBadParameter;
    if (tries_ == 0) return kMemLocked;
    if (!verified_) return kMemPinRequired;
    pin_ = pin;
    return kMemOk;
}

}  // namespace vx::emu
