// A card whose application is vicc, the virtual smart card of vsmartcard,
// reached over TCP with the protocol of its virtual reader (vpcd).
//
// The slot listens on 127.0.0.1:PORT (loopback only) for one vicc at a time.
// Every message is a 2-byte big-endian length and its payload. A payload of
// one byte is a control code (0x00 power off, 0x01 power on, 0x02 reset,
// 0x04 get ATR); only get ATR is answered, with the ATR framed the same way.
// A longer payload is a command APDU, answered with the response APDU.
//
// The card is in the slot while vicc is connected: it arrives when vicc
// connects and leaves when the connection closes. Its ATR is the one vicc
// gives at each reset; power on, off and reset from the reader reach vicc as
// the control codes. The chip's side of the transport (PPS, T=0 procedure
// bytes and GET RESPONSE, T=1 blocks, chaining, IFS, S(WTX) while vicc takes
// longer than half the block waiting time) is that of ProcessorCard, after
// the protocol the ATR offers.
//
// A peer that breaks the protocol (an answer shorter than two bytes, longer
// than a card can answer to that command, the connection closed in the
// middle of an answer, a message nobody asked for) is dropped: the card
// leaves the slot, and the next vicc to connect brings it back. A peer that
// stays silent longer than the answer limit makes the card mute: no answer
// to that command (T=1: no block within the waiting time), and a new reset
// asks vicc again.
//
// Time: the socket is served in the device's own calls, which block while
// vicc computes, and in a host timer that watches for the connection and its
// end. vicc's latency is real time, so the card belongs in runs on the real
// clock only; a virtual-time run would jump its clock past every wait.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "emu/cards/processor_card.h"

namespace vx::emu {

struct ViccOptions {
    uint16_t port = 0;  // 0: any free port (see ViccCard::port)
    // Silence from vicc longer than this, for one answer: the card is mute.
    uint64_t answerLimitUs = 10000000;
    // How often the slot looks for a connection, or for its end.
    uint64_t pollUs = 10000;
};

class ViccCard : public ProcessorCard, private RemoteApplication {
public:
    explicit ViccCard(ViccOptions options);
    ~ViccCard() override;

    bool present() const override { return conn_ >= 0; }
    void attach(CardSlot* slot) override;
    void detach() override;

    bool listening() const { return listen_ >= 0; }
    // The port the slot listens on (once attached).
    uint16_t port() const { return boundPort_; }
    uint64_t connections() const { return connections_; }

private:
    // RemoteApplication
    void power(Power what) override;
    bool submit(const Bytes& command) override;
    Wait await(uint64_t limitUs, Bytes* response) override;
    bool answerToReset(Bytes* atr) override;
    uint64_t answerLimitUs() const override { return options_.answerLimitUs; }

    void armPoll();
    void poll();
    void pollSlot();
    bool sendMessage(const Bytes& payload);
    // One message (owed answers first skipped) within limitUs; the bounds
    // apply to its length.
    Wait receive(uint64_t limitUs, size_t minLength, size_t maxLength, const char* what, Bytes* message);
    // Takes complete messages out of rx_: skipped ones, then the next one.
    enum class Take { None, Message, Refused };
    Take take(size_t minLength, size_t maxLength, const char* what, Bytes* message);
    void drop(const std::string& why);
    void closeAll();

    ViccOptions options_;
    CardSlot* slot_ = nullptr;
    std::shared_ptr<bool> alive_;
    uint64_t timer_ = 0;
    int listen_ = -1;
    int conn_ = -1;
    Bytes rx_;              // bytes received, not yet taken
    size_t owed_ = 0;       // answers vicc still owes for commands given up on
    bool open_ = false;     // a command waits for its answer
    bool leaving_ = false;  // dropped, the reader not told yet
    size_t openMax_ = 258;  // the longest answer the open command may get
    uint64_t connections_ = 0;
    uint16_t boundPort_ = 0;
};

// "vicc:PORT" (PORT 1..65535): its port; 0 for any other profile.
uint16_t ViccProfilePort(const std::string& profile);

}  // namespace vx::emu
