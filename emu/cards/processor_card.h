// A microprocessor card: ATR, PPS, T=0 and T=1 on the card side of the wire,
// and the ISO/IEC 7816-4 application of applet.h behind them. The profiles of
// MakeCard are configurations of this class (and of MemoryCard).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "emu/cards/applet.h"
#include "emu/cards/card.h"

namespace vx::emu {

enum class PpsPolicy {
    Accept,  // echo the request when the card supports what it asks
    Refuse,  // answer without PPS1: protocol taken, default rates kept
    Silent,  // no answer at all
};

// The application of a card whose chip model runs here while the
// application runs elsewhere, in real time (vicc behind a socket). The card
// keeps the transport (ATR timing, PPS, T=0 procedure bytes and GET RESPONSE,
// T=1 blocks, chaining, IFS, WTX) and hands the application whole command
// APDUs.
class RemoteApplication {
public:
    enum class Wait {
        Answered,  // the answer is in
        Busy,      // nothing yet within the limit; the command is still open
        Gone,      // the application is gone (the card is leaving the slot)
    };
    enum class Power { Off, On, Reset };
    virtual ~RemoteApplication() = default;
    virtual void power(Power what) = 0;
    // Starts a command APDU (false: the application is gone).
    virtual bool submit(const Bytes& command) = 0;
    // Waits at most limitUs of real time for the answer to the open command
    // (response APDU: data, SW1, SW2).
    virtual Wait await(uint64_t limitUs, Bytes* response) = 0;
    // The answer to reset the application gives; false when it gives none.
    virtual bool answerToReset(Bytes* atr) = 0;
    // How long the card waits for one answer before it goes mute.
    virtual uint64_t answerLimitUs() const = 0;
};

struct ProcessorCardConfig {
    std::string profile;
    Bytes coldAtr;
    Bytes warmAtr;  // empty: the same as coldAtr
    PpsPolicy pps = PpsPolicy::Accept;
    // Time the application takes per command, and the turnaround for blocks
    // that carry no complete command (chaining, S-blocks).
    uint64_t processingUs = 3000;
    uint64_t turnaroundUs = 300;
    // T=0: ask for the data one byte at a time (procedure byte INS ^ 0xFF).
    bool t0ByteByByte = false;
    // T=1: commands of the application take wtxProcessingUs (longer than the
    // block waiting time); the card asks for a waiting time extension first.
    bool wtx = false;
    uint64_t wtxProcessingUs = 0;
    // T=1: before its first answer after a reset the card asks the host for
    // this IFSC with an S(IFS request), and takes at most that much after.
    uint8_t askIfsc = 0;
    // Faults, counted from the card's making, 1 for the first; 0 for none.
    int badEdcOnBlock = 0;     // the N-th T=1 block the card sends has a damaged epilogue
    int parityOnBlock = 0;     // the N-th T=1 block arrives with a parity error
    int cwtStopOnBlock = 0;    // the N-th T=1 block stops after its prologue
    int silentFromExchange = 0;  // from the N-th T=0 command or T=1 block on, no answer
    int removeOnCommand = 0;   // pulled out while the answer to the N-th command is delivered
    bool muteAtr = false;      // never answers a reset
};

class ProcessorCard : public Card {
public:
    explicit ProcessorCard(ProcessorCardConfig config);

    std::string profile() const override { return config_.profile; }
    const CardAnswer& reset(bool warm) override;
    void deactivate() override;
    bool powered() const override { return powered_; }
    const CardAnswer& pps(const Bytes& request) override;
    const CardAnswer& t0Header(const Bytes& header) override;
    const CardAnswer& t0Data(const Bytes& data) override;
    const CardAnswer& t1Block(const Bytes& block) override;
    bool takeRemovalRequest() override;

    // The card's application runs elsewhere (nullptr: the built-in applet).
    void setRemote(RemoteApplication* remote) { remote_ = remote; }

    void setClockHz(uint32_t hz) override { clockHz_ = hz ? hz : 4000000; }

    Applet& applet() { return applet_; }
    const ProcessorCardConfig& config() const { return config_; }
    // State seen from outside, for tests and tools.
    uint8_t protocol() const { return protocol_; }
    uint8_t fl() const { return fl_; }
    uint8_t dl() const { return dl_; }
    uint8_t ifsd() const { return ifsd_; }
    int commandsRun() const { return commands_; }
    int blocksSent() const { return blocksSent_; }

private:
    const Bytes& currentAtr() const;
    uint64_t etuNs() const;
    uint64_t workWaitUs() const;
    uint64_t blockWaitUs() const;
    // The answer under way (answer_), its room kept from one to the next.
    CardAnswer& newAnswer();
    const CardAnswer& none();
    const CardAnswer& one(std::initializer_list<uint8_t> bytes, uint64_t delayUs);
    const CardAnswer& one(const Bytes& bytes, uint64_t delayUs);
    const CardAnswer& sw(uint16_t sw, uint64_t delayUs);
    // The chunk to fill after the NULL bytes of a delay past half the work
    // waiting time.
    Bytes& afterNulls(uint64_t delayUs);
    const CardAnswer& swAfterNulls(uint64_t delayUs, uint16_t sw);
    const CardAnswer& remoteAnswer(size_t nulls, const Bytes& bytes);
    // The application's answer, in response_.
    const ApduResponse& run(const Apdu& apdu);
    // Remote application: the whole wait for one answer, as T=0 NULL bytes
    // every half work waiting time (false: mute, the card gives no answer).
    bool runRemote(const Bytes& command, ApduResponse* r, size_t* nulls);
    const CardAnswer& awaitRemoteT1(uint64_t limitUs);
    // T=1: a block of the head (prologue and the start of the information
    // field), n more bytes of information field and the epilogue.
    const CardAnswer& sendBlock(std::initializer_list<uint8_t> head, const uint8_t* inf, size_t n, uint64_t delayUs,
                                bool record);
    const CardAnswer& sendBlock(std::initializer_list<uint8_t> prologueAndInf, uint64_t delayUs, bool record);
    const CardAnswer& sendR(uint8_t error);
    const CardAnswer& sendNextChunk(uint64_t delayUs);
    const CardAnswer& resendLast();
    void resetT1();

    ProcessorCardConfig config_;
    Applet applet_;
    AtrInfo atr_;
    bool powered_ = false;
    bool warmAtr_ = false;
    bool ppsAllowed_ = false;
    uint8_t protocol_ = 0;
    uint8_t fl_ = 1, dl_ = 1;
    uint32_t clockHz_ = 4000000;
    int commands_ = 0;
    int exchanges_ = 0;
    int blocksSent_ = 0;
    bool removalRequested_ = false;
    // Kept from one command to the next with their room: the answer under
    // way, the command as the application gets it, taken apart, and its answer.
    std::unique_ptr<CardAnswer> answer_ = std::make_unique<CardAnswer>();
    Bytes cmd_;
    Apdu apdu_;
    ApduResponse response_;
    // T=0
    Bytes t0Header_;  // a command waiting for its data
    Bytes t0Received_;
    Bytes t0Pending_;  // answer left for GET RESPONSE
    // T=1
    uint8_t nsCard_ = 0;
    uint8_t nrExpected_ = 0;
    uint8_t ifsd_ = 32;
    Bytes rx_;
    Bytes tx_;
    size_t txOffset_ = 0;
    bool txActive_ = false;
    Bytes lastSent_;
    bool wtxPending_ = false;
    uint64_t wtxRemainingUs_ = 0;
    bool ifsAsked_ = false;
    bool ifsPending_ = false;
    uint8_t ifsc_ = 32;
    // Remote application.
    RemoteApplication* remote_ = nullptr;
    uint64_t remoteWaitedUs_ = 0;  // for the open command
    bool remoteMute_ = false;      // until the next reset
};

}  // namespace vx::emu
