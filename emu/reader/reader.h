// The reader's firmware: the USB device with one card slot.
//
// On the cable it is interface 0 with two endpoints, 0x81 (interrupt in,
// pipe 0) and 0x02 (bulk out, pipe 1), 8-byte packets, plus vendor requests
// on the default pipe. The firmware gathers data packets, runs each command
// against the card in the slot (resets, PPS, T=0 with the procedure bytes
// handled here, T=1 block exchange with the waiting times of the command,
// memory-card operations) and answers with packets; it sends RSP_CARD_EVENT
// on its own when a card is inserted or removed.
//
// The wire model, in host time (virtual in tests); every modelled delay is
// one of these and nothing else:
// - Frames. Each 8-byte packet takes one frame (frameUs, 1 ms by default)
//   each way. A packet from the host occupies the frame after the one before
//   it, and the firmware acts on it at the end of that frame: a command's
//   card work starts once its own frame (and those of the payload written
//   before it) have passed. The host's write itself returns at once; what is
//   charged is the delay of everything the command causes. A packet to the
//   host goes out a frame after it is ready, and a frame after the one
//   before it.
// - Character times on the card wire at the rates in force: one etu is
//   F / (D x f) (F and D from the ATR's TA1 or the PPS, f the card clock,
//   4 MHz by default); a T=0 character takes 12 etu, a T=1 character 11,
//   each plus the extra guard time N of TC1 (none for N = 255). Characters
//   in opposite directions keep the turnaround guard: 16 etu from leading
//   edge to leading edge for T=0 and the PPS, the block guard time of 22 etu
//   between T=1 blocks.
// - The card's own delays: 400 clock cycles of reset before a cold ATR, the
//   card's delay to its first character (a card that keeps silent past 40000
//   cycles plus 9600 etu is mute), the processing delays the card profile
//   gives before its answers, and the memory cards' per-operation times.
//   Waiting times (WWT, BWT, CWT) only bound how long the firmware waits.
// A frame time of 0 with card timing switched off answers at once
// (benchmarks of the host's own cost).
//
// A card that comes and goes by itself (Card::present, the vicc card) is
// attached to the slot while it is in it and the reader is plugged; the
// reader sends RSP_CARD_EVENT when it arrives or leaves, and treats the slot
// as empty while the card is not there.
//
// Threads: the bus serialises the UsbDevice calls and the timers. The slot
// methods (insertCard, removeCard, their "At" forms) may be called from any
// thread; they hand the work to the device's context through a zero-delay
// timer of the port, so the change is made once that timer has run (a caller
// that needs it made waits for it, or uses the "At" forms). Everything else (options, trace hook, inspection) is
// for the device's context, or before connect.
//
// Maintenance (vendor requests): 0x0F enters maintenance mode. In it, 0x10
// clears the 16 KiB firmware staging area, 0x13 writes its data stage at the
// offset given as index (offset + length within the area, at least one
// byte), and 0x16 installs the staged image: bytes 0..3 "VXFW", byte 4 major,
// 5 minor, 6 build, bytes 8..11 the body length (little-endian, at most
// 16368), bytes 12..13 the 16-bit sum of the body bytes (little-endian), the
// body from byte 16; the new version is reported from then on. 0x50 sets the
// reader parameter named by value to index (0x0001 card clock in kHz,
// 1000..20000; 0x0002 frame time in microseconds, 0..10000), in any mode.
// 0x60 resets the reader: card deactivated, parameters back to their start
// values, maintenance mode left, the staging area kept. A request that is
// refused stalls (the control transfer fails).
//
// Reader information (CMD_GET_READER_INFO): first value the card clock in
// kHz, second value the features (bit 0 T=0, bit 1 T=1, bit 2 memory cards,
// bit 3 PPS, bit 4 maintenance mode active).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <iterator>
#include <vector>

#include "emu/cards/card.h"
#include "emu/reader/protocol.h"
#include "host/usb/fifo.h"
#include "host/usb/usb_device.h"

namespace vx::emu {

struct ReaderOptions {
    uint64_t frameUs = 1000;
    bool cardTiming = true;  // false: the card wire takes no time
    uint32_t cardClockHz = 4000000;
    uint8_t versionMajor = 2, versionMinor = 1, versionBuild = 5;
    // T=1: a block from the card whose epilogue is wrong goes to the host as
    // it came (the host checks the EDC: the driver in EMV mode, the library
    // otherwise). With checkT1Epilogue the firmware checks it itself and
    // answers RSP_T1_BLOCK_ERROR instead. A character with a parity error
    // is always answered RSP_T1_BLOCK_ERROR.
    bool checkT1Epilogue = false;
    uint16_t vendorId = 0x2F4E, productId = 0x0101;

    static ReaderOptions ZeroLatency() {
        ReaderOptions o;
        o.frameUs = 0;
        o.cardTiming = false;
        return o;
    }
};

struct TraceRecord {
    enum class Kind {
        HostPacket,    // a packet the host wrote (endpoint 0x02)
        ReaderPacket,  // a packet delivered to the host (endpoint 0x81)
        Control,       // a request on the default pipe
        Card,          // something that happened in the slot
        Error,         // input refused
    };
    uint64_t timeUs = 0;
    Kind kind = Kind::Card;
    std::vector<uint8_t> bytes;
    std::string text;  // readable, one line
};
using TraceHook = std::function<void(const TraceRecord&)>;
std::string FormatTrace(const TraceRecord& r);

struct ReaderStats {
    uint64_t packetsIn = 0, packetsOut = 0, commands = 0, badInput = 0;
    uint64_t cardEvents = 0, rateMismatches = 0;
};

// On lines of its own: the reader's state is written at every packet, and
// readers made one after the other would otherwise share the lines at their
// ends with their neighbours, which other threads drive.
class alignas(64) Reader : public usb::UsbDevice {
public:
    explicit Reader(ReaderOptions options = {});
    ~Reader() override;

    // --- The slot (any thread) ---
    void insertCard(std::unique_ptr<Card> card);
    void removeCard();
    void insertCardAt(uint64_t timeUs, std::unique_ptr<Card> card);  // host time, absolute
    void removeCardAt(uint64_t timeUs);

    // --- Device context, or before connect ---
    void setTrace(TraceHook hook) { trace_ = std::move(hook); }
    void setOptions(const ReaderOptions& o) { options_ = o; }
    const ReaderOptions& options() const { return options_; }
    Card* card() { return card_.get(); }
    bool cardPowered() const;
    bool maintenanceMode() const { return maintenance_; }
    const ReaderStats& stats() const { return stats_; }
    // The rates in force on the card wire, and the waiting values of the
    // last T=1 command.
    uint8_t fl() const { return fl_; }
    uint8_t dl() const { return dl_; }
    uint8_t guardTime() const { return guard_; }
    uint8_t bwi() const { return bwi_; }
    uint8_t cwi() const { return cwi_; }
    uint8_t wtx() const { return wtx_; }
    bool memorySelected() const { return memSelected_; }
    const std::vector<uint8_t>& atr() const { return atrBytes_; }
    uint64_t nowUs();

    // --- UsbDevice ---
    usb::Bytes deviceDescriptor() override;
    usb::Bytes configurationDescriptor() override;
    void connect(usb::DevicePort* port) override;
    void disconnect() override;
    void configured(uint8_t value) override { configuration_ = value; }
    usb::Status outTransfer(uint8_t endpoint, const usb::Bytes& data) override;
    void controlTransfer(const usb::ControlSetup& setup, const usb::Bytes& dataOut, usb::ControlDone done) override;
    void pipeAborted(uint8_t endpoint) override;
    void powerChanged(bool on) override;

    static constexpr uint8_t kInEndpoint = 0x81;
    static constexpr uint8_t kOutEndpoint = 0x02;

private:
    struct Outgoing {
        uint64_t atUs;
        Bytes packet;
        bool answer;      // part of a command's answer (dropped when the card leaves)
        bool removeCard;  // a card pulling itself out at this time
    };
    // The packets queued for the host, oldest first, in a queue that keeps
    // its room.
    using OutQueue = usb::Fifo<Outgoing>;
    struct SlotRequest {
        bool insert;
        uint64_t atUs;  // 0: now
        std::shared_ptr<std::unique_ptr<Card>> card;
    };

    void post(SlotRequest request);
    void drainRequests();
    void scheduleSlot(SlotRequest request);
    void doInsert(std::unique_ptr<Card> card);
    void doRemove();

    // A command's answer once the card has worked cardTimeUs: the payload
    // as data packets, or one control packet (a status).
    void answerData(const uint8_t* payload, size_t size, uint64_t cardTimeUs, bool removeAfterFirst = false);
    void answerData(const Bytes& payload, uint64_t cardTimeUs, bool removeAfterFirst = false) {
        answerData(payload.data(), payload.size(), cardTimeUs, removeAfterFirst);
    }
    void answerControl(uint64_t cardTimeUs, uint8_t code, uint8_t b2 = 0, uint8_t b3 = 0, uint8_t b4 = 0,
                       uint8_t b5 = 0);
    template <class Fill>
    void answerWith(size_t count, uint64_t cardTimeUs, bool removeAfterFirst, Fill&& fill);
    // An empty buffer for a packet to the host (the port's, when it keeps them).
    Bytes packetBuffer();
    void event(Bytes packet);
    void enqueue(Outgoing o, uint64_t now);
    void pump();
    void armTimer();
    void dropAnswers();

    void runCommand(const Bytes& cmd);
    void cmdReset(bool warm);
    void cmdPowerOff();
    void cmdPps(const Bytes& cmd);
    void cmdT0(const Bytes& cmd);
    void cmdT1(const Bytes& cmd);
    void cmdMemory(const Bytes& cmd);
    void failure(uint8_t code, uint64_t cardTimeUs);

    uint64_t etuNs() const;
    uint64_t charUs(size_t count, bool t1) const;
    uint64_t turnUs(bool t1) const;
    uint64_t cyclesUs(uint64_t cycles) const;
    void deactivateCard();
    // A card in the slot that is there (see Card::present).
    bool cardIn() const { return card_ && card_->present(); }
    void attachCard();
    void detachCard();
    void cardPresenceChanged();
    bool vendorRequest(const usb::ControlSetup& setup, const usb::Bytes& dataOut);
    void note(TraceRecord::Kind kind, std::string text, Bytes bytes = {});

    ReaderOptions options_;
    ReaderOptions startOptions_;
    TraceHook trace_;
    ReaderStats stats_;

    // Shared with other threads (slot requests), under requestMu_.
    std::mutex requestMu_;
    usb::DevicePort* port_ = nullptr;
    std::vector<SlotRequest> requests_;
    bool drainArmed_ = false;

    std::vector<SlotRequest> beforeConnect_;
    std::unique_ptr<Card> card_;
    bool cardAttached_ = false;
    bool cardWasIn_ = false;  // what the host was last told
    class Slot;
    std::unique_ptr<Slot> slot_;
    uint8_t configuration_ = 0;
    bool suspended_ = false;
    uint64_t epochUs_ = 0;  // unconnected clock

    OutQueue out_;
    bool timerArmed_ = false;
    bool pumping_ = false;
    usb::TimerId timer_ = 0;
    uint64_t lastDeliveryUs_ = 0;
    uint64_t hostFrameEndUs_ = 0;  // end of the frame of the last packet from the host
    bool delivered_ = false;

    // Command assembly.
    Bytes payload_;
    bool payloadBroken_ = false;
    // A T=0 command's pieces (its TPDU, header, a part of its data, the
    // card's answer), kept with their room from one command to the next.
    Bytes t0Tpdu_, t0Header_, t0Part_, t0Received_;
    Bytes t1Got_;  // the card's T=1 block, likewise
    Bytes memOut_;  // the data of a memory read, likewise

    // Card state as the protocol implies it.
    bool cardActive_ = false;
    Bytes atrBytes_;
    uint8_t atrWi_ = 10;  // its waiting integer (WI), read at every T=0 command
    uint8_t fl_ = 1, dl_ = 1, guard_ = 0;
    uint8_t protocol_ = 0;
    uint8_t bwi_ = 4, cwi_ = 13, wtx_ = 0;
    bool memSelected_ = false;

    // Maintenance.
    bool maintenance_ = false;
    Bytes image_;
    bool imageWritten_ = false;
};

}  // namespace vx::emu
