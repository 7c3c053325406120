// The cards that sit in the emulated reader's slot.
//
// A card talks to the reader over the contact interface only: it is reset and
// answers with its ATR, takes a PPS request, and exchanges characters in T=0
// (header, procedure bytes, data) or blocks in T=1. The reader firmware
// (emu/reader) drives the wire and keeps the time; the card says what it sends
// back and how long it stays silent before each part of its answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Under AddressSanitizer the cards hand what they free back to the heap
// instead of keeping it for the next answer, so that its quarantine catches a
// use after the free.
#if defined(__SANITIZE_ADDRESS__)
#define VX_EMU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VX_EMU_ASAN 1
#endif
#endif

namespace vx::emu {

using Bytes = std::vector<uint8_t>;

// One part of a card's answer on the I/O line: the card is silent for
// delayUs, then sends these characters back to back.
struct WireChunk {
    uint64_t delayUs = 0;
    Bytes bytes;
};

// Everything a card sends in answer to one thing the reader sent. No chunk at
// all: the card stays silent (the reader runs into its waiting time).
struct CardAnswer {
    std::vector<WireChunk> chunks;
    // Index (over all characters of the answer) of a character that arrives
    // with a parity error, or -1.
    int parityErrorAt = -1;

    bool silent() const { return chunks.empty(); }
    Bytes allBytes() const;
    static CardAnswer Of(Bytes bytes, uint64_t delayUs = 0);

    // A card that builds answer after answer in one CardAnswer: clear()
    // empties it and keeps the room of its chunks' bytes, add() appends a
    // chunk whose bytes (empty) have the room of one cleared before, so that
    // an answer costs no heap allocation once the card is warmed up.
    void clear();
    Bytes& add(uint64_t delayUs);

private:
    std::vector<Bytes> spare_;  // the bytes of chunks cleared, emptied
};

class MemoryCard;

// What the reader offers a card that comes and goes by itself (a card whose
// chip is a program on the other end of a connection). Calls from the
// device's context only.
class CardSlot {
public:
    virtual ~CardSlot() = default;
    // Host time, and timers in the device's call discipline.
    virtual uint64_t nowUs() = 0;
    virtual uint64_t schedule(uint64_t delayUs, std::function<void()> fn) = 0;
    virtual void cancel(uint64_t id) = 0;
    // The card's present() changed: the reader tells the host (card event).
    virtual void presenceChanged() = 0;
    // A line for the reader's trace (error: input refused).
    virtual void note(const std::string& text, bool error) = 0;
};

// The card interface the reader drives. Calls come from the reader's context
// only (one at a time); a card needs no lock. Cards take lines of their own
// (cards made one after the other for several readers would otherwise share
// the lines at their ends, each written by its own reader's thread).
class alignas(64) Card {
public:
    virtual ~Card() = default;

    // The profile name the card was made from (MakeCard).
    virtual std::string profile() const = 0;

    // Each answer below is the card's own, valid until the next call into
    // the card.

    // Contacts activated and RST released (cold) or RST pulsed while powered
    // (warm): the card's answer to reset. A synchronous memory card stays
    // silent here.
    virtual const CardAnswer& reset(bool warm) = 0;
    // Contacts deactivated.
    virtual void deactivate() = 0;
    virtual bool powered() const = 0;

    // A PPS request (PPSS..PCK) right after the ATR.
    virtual const CardAnswer& pps(const Bytes& request) = 0;

    // T=0, card side: the five header bytes; then, after the card's
    // procedure byte asked for them, the data bytes the reader sends.
    virtual const CardAnswer& t0Header(const Bytes& header) = 0;
    virtual const CardAnswer& t0Data(const Bytes& data) = 0;

    // T=1, card side: one whole block (prologue, information field, EDC).
    virtual const CardAnswer& t1Block(const Bytes& block) = 0;

    // Set when the card wants to be pulled out of the slot while the reader
    // is delivering the answer just computed (a fault profile); cleared by
    // reading it.
    virtual bool takeRemovalRequest() { return false; }

    // The card clock the reader runs (Hz); a card's own waiting times
    // (NULL procedure bytes, WTX requests) follow it.
    virtual void setClockHz(uint32_t /*hz*/) {}

    virtual MemoryCard* asMemoryCard() { return nullptr; }

    // A card in the slot is present at once unless it says otherwise: a card
    // behind a connection is there while its peer is connected. The reader
    // attaches the card to the slot when the card goes in (and the reader is
    // plugged) and detaches it before the card comes out or the reader is
    // unplugged; the card calls slot->presenceChanged() between the two.
    virtual bool present() const { return true; }
    virtual void attach(CardSlot* /*slot*/) {}
    virtual void detach() {}

protected:
    // An answer of no characters at all.
    static const CardAnswer& Silence();
};

// The profile registry. MakeCard returns nullptr for an unknown name. Fault
// profiles take an optional ":N" suffix (the N-th block or command, from 1).
std::unique_ptr<Card> MakeCard(const std::string& profile);

struct CardProfileInfo {
    std::string name;
    std::string description;
};
const std::vector<CardProfileInfo>& CardProfiles();

// T=1 epilogues. The CRC is that of ISO/IEC 13239: polynomial
// x^16 + x^12 + x^5 + 1, bits taken least significant first, register preset
// to FFFF, ones' complement at the end, the low-order byte sent first
// ("123456789" gives 0x906E, on the wire 6E 90).
uint8_t T1Lrc(const uint8_t* data, size_t length);
uint16_t T1Crc16(const uint8_t* data, size_t length);
// Appends the epilogue (1 byte LRC, or 2 bytes CRC) to a prologue + INF.
void AppendEdc(Bytes& block, bool crc);
// True when the block is long enough for its LEN and its epilogue checks.
bool EdcValid(const Bytes& block, bool crc);

// What the reader and the cards need to know of an answer to reset.
struct AtrInfo {
    bool complete = false;  // all announced bytes present (TCK included)
    size_t length = 0;      // bytes the ATR takes, when complete
    uint8_t ta1 = 0x11;
    bool hasTa1 = false;
    uint8_t extraGuard = 0;  // TC1
    bool specificMode = false;  // TA2 present
    uint8_t specificProtocol = 0;
    uint8_t firstProtocol = 0;  // named by TD1, else 0
    uint32_t protocols = 0;     // bit T set for each protocol offered
    uint8_t wi = 10;            // TC2 (T=0 waiting integer)
    uint8_t ifsc = 32;          // first TA for T=1
    uint8_t bwi = 4, cwi = 13;  // first TB for T=1
    bool crc = false;           // first TC for T=1, bit 0
    Bytes historical;
};
AtrInfo ParseAtr(const Bytes& atr);

// Clock rate conversion and baud rate adjustment factors by their index, 0
// for a reserved index.
uint32_t FiByIndex(uint8_t fl);
uint32_t DiByIndex(uint8_t dl);

}  // namespace vx::emu
