/*
 * Plays the card's side of the wire: the reader's bytes come in through reset, pps, t0Header,
 * t0Data and t1Block, and the reply, with its delays, goes out as a reference to answer_. That
 * object is rebuilt by the next reply, so a caller must finish with one answer before it asks for
 * another. A reset has to come first, because it powers the card, reads the ATR and picks the
 * protocol that the other entry points check. A complete command goes to the built-in applet, or
 * to the remote application when one is set. What cannot be sent at once waits in t0Pending_ for
 * GET RESPONSE or in tx_ for the next T=1 block. Delays are simulated for the applet, while a
 * remote application's time has really passed.
 */
#include "emu/cards/processor_card.h"

#include <algorithm>
#include <utility>

namespace vx::emu {

namespace {

constexpr uint8_t kNull = 0x60;
// Waiting time extension a card with a remote application asks for, in
// block waiting times, each time its application is still busy.
constexpr uint8_t kRemoteWtx = 2;
// 4 header bytes, 3 for the extended Lc, 65535 of data and 2 for Le make 65544.
constexpr size_t kMaxCommand = 65544;  // an extended case 4 command

// With a nonzero P3 these make t0Header answer with a procedure byte and keep the header until
// t0Data has brought P3 bytes.
bool IncomingInstruction(uint8_t ins) { return ins == 0xA4 || ins == 0xD6 || ins == 0x20; }
// For these P3 is Le, the length the reader expects back, so t0Header runs them at once.
bool OutgoingInstruction(uint8_t ins) { return ins == 0xB0 || ins == 0xB2 || ins == 0x84 || ins == 0xC0; }
// Command data the remote application may take over T=0: the card cannot
// know it, so it goes by the usual instructions of ISO/IEC 7816-4 and 7816-8.
bool RemoteIncomingInstruction(uint8_t ins) {
    // An instruction missing from this list is run at once for a remote application, and a nonzero
    // P3 is then handed over as Le instead of as a data length.
    switch (ins) {
        case 0xA4: case 0xD6: case 0xDC: case 0xE2: case 0x20: case 0x21: case 0x22: case 0x24: case 0x2A:
        case 0x2C: case 0x46: case 0x82: case 0x86: case 0x88: case 0xDA: case 0xDB: case 0xE0: case 0xD0:
            return true;
        default: return false;
    }
}

Bytes Sw(uint16_t sw) { return {static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)}; }

}  // namespace

ProcessorCard::ProcessorCard(ProcessorCardConfig config) : config_(std::move(config)) {
    atr_ = ParseAtr(config_.coldAtr);
}

// ---- the answer under way, built in answer_ with its room kept

CardAnswer& ProcessorCard::newAnswer() {
#if defined(VX_EMU_ASAN)
    // A new answer each time: a use of the last one after the next call into
    // the card is a use after free that AddressSanitizer reports.
    answer_ = std::make_unique<CardAnswer>();
#else
    // The object stays the same here, so a reference returned earlier now shows the new answer.
    answer_->clear();
#endif
    return *answer_;
}

// Silence is an answer without a single chunk; the reader notices it by its own timeout.
const CardAnswer& ProcessorCard::none() {
    newAnswer();
    return *answer_;
}

const CardAnswer& ProcessorCard::one(std::initializer_list<uint8_t> bytes, uint64_t delayUs) {
    newAnswer();
    answer_->add(delayUs).assign(bytes);
    return *answer_;
}

const CardAnswer& ProcessorCard::one(const Bytes& bytes, uint64_t delayUs) {
    newAnswer();
    answer_->add(delayUs) = bytes;
    return *answer_;
}

const CardAnswer& ProcessorCard::sw(uint16_t sw, uint64_t delayUs) {
    return one({static_cast<uint8_t>(sw >> 8), static_cast<uint8_t>(sw)}, delayUs);
}

// Returns the last chunk, still empty, for the caller to fill. With a half waiting time of 446400
// us, a delay of 1000000 us gives two NULL bytes and leaves 107200 us before this chunk.
Bytes& ProcessorCard::afterNulls(uint64_t delayUs) {
    // A card that needs more than half the work waiting time sends NULL
    // procedure bytes to keep the reader waiting.
    newAnswer();
    const uint64_t step = workWaitUs() / 2;
    // The test for zero matters: at a step of 0 the delay would never shrink and the loop would
    // not end.
    while (step && delayUs > step) {
        answer_->add(step).push_back(kNull);
        delayUs -= step;
    }
    return answer_->add(delayUs);
}

const CardAnswer& ProcessorCard::swAfterNulls(uint64_t delayUs, uint16_t sw) {
    Bytes& b = afterNulls(delayUs);
    b.push_back(static_cast<uint8_t>(sw >> 8));
    b.push_back(static_cast<uint8_t>(sw));
    return *answer_;
}

// An answer of a card whose application ran in real time: the NULL bytes it
// sent meanwhile and the answer, without further delay.
const CardAnswer& ProcessorCard::remoteAnswer(size_t nulls, const Bytes& bytes) {
    newAnswer();
    for (size_t i = 0; i < nulls; ++i) answer_->add(0).push_back(kNull);
    answer_->add(0) = bytes;
    return *answer_;
}

const Bytes& ProcessorCard::currentAtr() const {
    return warmAtr_ && !config_.warmAtr.empty() ? config_.warmAtr : config_.coldAtr;
}

// One etu lasts Fi / (Di * f): 372 / (1 * 4 MHz) is 93000 ns. An index without a table value falls
// back to 372 or 1, which also keeps the divisor from being zero on that account.
uint64_t ProcessorCard::etuNs() const {
    const uint64_t fi = FiByIndex(fl_) ? FiByIndex(fl_) : 372;
    const uint64_t di = DiByIndex(dl_) ? DiByIndex(dl_) : 1;
    return fi * 1000000000ull / (di * clockHz_);
}

// 960 * WI * Fi clock cycles. With WI 10 and Fi 372 at 4 MHz that is 3571200 cycles, or 892800 us.
uint64_t ProcessorCard::workWaitUs() const {
    const uint64_t fi = FiByIndex(fl_) ? FiByIndex(fl_) : 372;
    const uint64_t wi = atr_.wi ? atr_.wi : 10;
    return 960ull * wi * fi * 1000000ull / clockHz_;
}

// 11 etu plus 2^BWI * 960 * 372 cycles, where 372 stays fixed whatever Fi was negotiated. With BWI
// 4 at 4 MHz and default rates it is 1023 + 1428480 = 1429503 us.
uint64_t ProcessorCard::blockWaitUs() const {
    return 11 * etuNs() / 1000 + (1ull << atr_.bwi) * 960ull * 372ull * 1000000ull / clockHz_;
}

// Order matters: a remote application is powered and asked for its ATR first, then the ATR is
// parsed, and only then are protocol, rates and T=1 state set from it. The counters commands_,
// exchanges_ and blocksSent_ run on across resets.
const CardAnswer& ProcessorCard::reset(bool warm) {
    if (!warm) warmAtr_ = false;
    else warmAtr_ = true;
    powered_ = true;
    applet_.reset();
    bool mute = config_.muteAtr;
    if (remote_) {
        // The application gives the ATR; the chip keeps the protocol.
        remote_->power(warm ? RemoteApplication::Power::Reset : RemoteApplication::Power::On);
        remoteMute_ = false;
        Bytes atr;
        if (remote_->answerToReset(&atr)) {
            // The application's ATR replaces the configured one, and the warm ATR is emptied so
            // that currentAtr() picks this one after a warm reset too.
            config_.coldAtr = std::move(atr);
            config_.warmAtr.clear();
        } else {
            mute = true;
        }
    }
    atr_ = ParseAtr(currentAtr());
    fl_ = 1;
    dl_ = 1;
    protocol_ = atr_.firstProtocol;
    // In specific mode the ATR itself fixes protocol and rates, so they apply at once: a TA1 of
    // 0x95 gives fl_ 9 and dl_ 5. Otherwise the card starts with its first offered protocol at
    // index 1 for both rates and leaves the choice to PPS.
    if (atr_.specificMode) {
        protocol_ = atr_.specificProtocol;
        if (!(atr_.ta1 == 0x11 || !atr_.hasTa1)) {
            fl_ = atr_.ta1 >> 4;
            dl_ = atr_.ta1 & 0x0F;
        }
    }
    ppsAllowed_ = !atr_.specificMode;
    t0Header_.clear();
    t0Received_.clear();
    t0Pending_.clear();
    resetT1();
    // A mute card has gone through the whole reset and merely withholds the ATR. Otherwise the ATR
    // follows after 20000 cycles, 5000 us at 4 MHz.
    if (mute) return none();
    // The ATR starts 400 to 40000 clock cycles after RST goes high.
    return one(currentAtr(), 20000ull * 1000000ull / clockHz_);
}

// Serves both a card reset and the reader's RESYNCH request. Sequence numbers restart at 0 and
// both block sizes fall back to their starting values, so sizes agreed by S(IFS) are lost. It
// reads atr_, which must be parsed before.
void ProcessorCard::resetT1() {
    nsCard_ = 0;
    nrExpected_ = 0;
    ifsd_ = 32;
    rx_.clear();
    tx_.clear();
    txOffset_ = 0;
    txActive_ = false;
    lastSent_.clear();
    wtxPending_ = false;
    ifsAsked_ = false;
    ifsPending_ = false;
    ifsc_ = atr_.ifsc;
}

void ProcessorCard::deactivate() {
    // The powered_ test keeps a second deactivate() from sending Off to the application again.
    if (remote_ && powered_) remote_->power(RemoteApplication::Power::Off);
    powered_ = false;
    applet_.reset();
}

// Reading the request clears it, so one removal is reported once.
bool ProcessorCard::takeRemovalRequest() { return std::exchange(removalRequested_, false); }

const CardAnswer& ProcessorCard::pps(const Bytes& r) {
    if (!powered_ || !ppsAllowed_ || config_.pps == PpsPolicy::Silent) return none();
    // The chance is used up before the request is checked, so a malformed request cannot be
    // followed by a corrected one without another reset.
    ppsAllowed_ = false;
    // The check byte makes the XOR over the whole request 0, as in FF 11 95 7B.
    if (r.size() < 3 || r[0] != 0xFF || T1Lrc(r.data(), r.size()) != 0) return none();
    const uint8_t pps0 = r[1];
    const bool hasPps1 = (pps0 & 0x10) != 0;
    // Three bytes are the minimum: PPSS, PPS0 and the check byte. Bits 0x10, 0x20 and 0x40 of PPS0
    // each announce one more, so a PPS0 of 0x11 calls for 4 bytes.
    const size_t expected = 3 + (hasPps1 ? 1 : 0) + ((pps0 & 0x20) ? 1 : 0) + ((pps0 & 0x40) ? 1 : 0);
    if (r.size() != expected) return none();
    const uint8_t t = pps0 & 0x0F;
    if (!(atr_.protocols & (1u << t))) return none();
    bool takeRates = hasPps1 && config_.pps == PpsPolicy::Accept;
    if (takeRates) {
        const uint8_t fl = r[2] >> 4, dl = r[2] & 0x0F;
        const uint8_t maxFl = atr_.ta1 >> 4, maxDl = atr_.ta1 & 0x0F;
        // Di is compared by value because its indexes are not in order of size: in ISO/IEC 7816-3
        // index 8 stands for 12 but index 6 for 32.
        takeRates = FiByIndex(fl) && DiByIndex(dl) && fl <= maxFl && DiByIndex(dl) <= DiByIndex(maxDl);
    }
    Bytes answer{0xFF};
    // The protocol is taken even when the rates are not. FF 11 95 7B is then answered by FF 01 FE,
    // without PPS1, and fl_ and dl_ stay as they were.
    protocol_ = t;
    if (takeRates) {
        answer.push_back(static_cast<uint8_t>(0x10 | t));
        answer.push_back(r[2]);
        fl_ = r[2] >> 4;
        dl_ = r[2] & 0x0F;
    } else {
        answer.push_back(t);
    }
    answer.push_back(T1Lrc(answer.data(), answer.size()));
    return one(answer, 100);
}

// The result lives in response_, which the next command overwrites, so callers copy what must
// outlast this exchange.
const ApduResponse& ProcessorCard::run(const Apdu& apdu) {
    ++commands_;
    if (config_.removeOnCommand && commands_ == config_.removeOnCommand) removalRequested_ = true;
    applet_.process(apdu, response_);
    return response_;
}

// Blocks in slices of half the work waiting time and counts one NULL for each slice that ends
// busy. The NULLs are not sent here; remoteAnswer puts them in front of the answer. On false the
// callers stay silent.
bool ProcessorCard::runRemote(const Bytes& command, ApduResponse* r, size_t* nulls) {
    ++commands_;
    *nulls = 0;
    if (remoteMute_ || !remote_->submit(command)) return false;
    const uint64_t cap = remote_->answerLimitUs();
    const uint64_t slice = std::max<uint64_t>(1, workWaitUs() / 2);
    uint64_t waited = 0;
    for (;;) {
        Bytes response;
        // waited is below the cap whenever the loop comes round, so the subtraction cannot wrap,
        // and the last slice is cut to end exactly at the cap.
        const uint64_t limit = std::min(slice, cap - waited);
        switch (remote_->await(limit, &response)) {
            case RemoteApplication::Wait::Answered:
                // Relies on the application's answer having at least the two status bytes; a
                // shorter one would index before its start.
                r->sw = static_cast<uint16_t>(response[response.size() - 2] << 8 | response.back());
                response.resize(response.size() - 2);
                r->data = std::move(response);
                return true;
            case RemoteApplication::Wait::Gone: return false;
            case RemoteApplication::Wait::Busy:
                waited += limit;
                if (waited >= cap) {
                    // From here on commands are refused without reaching the application, until a
                    // reset lifts the mute.
                    remoteMute_ = true;
                    return false;
                }
                ++*nulls;  // one NULL procedure byte for each half work waiting time
                break;
        }
    }
}

// ---- T=0 ----

const CardAnswer& ProcessorCard::t0Header(const Bytes& h) {
    if (!powered_ || protocol_ != 0 || h.size() != 5) return none();
    ppsAllowed_ = false;
    ++exchanges_;
    if (config_.silentFromExchange && exchanges_ >= config_.silentFromExchange) return none();
    // A new header abandons a command that was still waiting for its data.
    t0Header_.clear();
    t0Received_.clear();
    const uint8_t ins = h[1], p3 = h[4];
    // INS values 6X and 9X are invalid in T=0, since as procedure bytes they could not be told
    // from NULL or SW1.
    if ((ins & 0xF0) == 0x60 || (ins & 0xF0) == 0x90) return sw(0x6D00, config_.turnaroundUs);
    if (ins == 0xC0) {  // GET RESPONSE for an answer T=0 left pending
        ++commands_;
        if (t0Pending_.empty()) return sw(0x6985, config_.turnaroundUs);
        const size_t n = p3 ? p3 : 256;
        // Nothing is consumed on a wrong length: with 20 bytes pending and P3 0x20 the reader gets
        // 6C14 and can ask again. n is at most 256, so the size here fits the low byte.
        if (n > t0Pending_.size()) return sw(static_cast<uint16_t>(0x6C00 | t0Pending_.size()), config_.turnaroundUs);
        newAnswer();
        Bytes& out = answer_->add(config_.turnaroundUs);
        out.push_back(ins);
        out.insert(out.end(), t0Pending_.begin(), t0Pending_.begin() + static_cast<long>(n));
        t0Pending_.erase(t0Pending_.begin(), t0Pending_.begin() + static_cast<long>(n));
        const size_t rest = t0Pending_.size();
        // 61XX tells what is left, with 00 for 256 or more. Of 300 bytes, P3 0 fetches 256 and
        // leaves 44, giving 612C; of 600 bytes it leaves 344, giving 6100.
        const uint16_t status = rest ? static_cast<uint16_t>(0x6100 | (std::min<size_t>(rest, 256) & 0xFF)) : 0x9000;
        out.push_back(static_cast<uint8_t>(status >> 8));
        out.push_back(static_cast<uint8_t>(status));
        return *answer_;
    }
    // A command that gets this far discards an answer the reader did not fetch.
    t0Pending_.clear();
    if (IncomingInstruction(ins) && p3 > 0) {
        t0Header_ = h;
        // INS itself asks for all the remaining data, its complement for just the next byte: for
        // INS D6 that is 29.
        const uint8_t ack = config_.t0ByteByByte ? static_cast<uint8_t>(ins ^ 0xFF) : ins;
        return one({ack}, config_.turnaroundUs);
    }
    if (remote_ && RemoteIncomingInstruction(ins) && p3 > 0) {
        t0Header_ = h;
        return one({ins}, config_.turnaroundUs);
    }
    Bytes& cmd = cmd_;
    cmd.assign(h.begin(), h.begin() + 4);
    // Case 2: P3 is Le, 0 standing for 256. A remote application's other
    // instructions with a P3 are taken as case 2 too.
    const bool outgoing = OutgoingInstruction(ins) || (remote_ && p3 != 0);
    // Without P3 the command has only its four header bytes, which is case 1.
    if (outgoing) cmd.push_back(p3);
    const Apdu& apdu = ParseApdu(cmd, apdu_);
    uint64_t delay = config_.processingUs;
    if (remote_) {
        ApduResponse r;
        size_t nulls = 0;
        if (!runRemote(cmd, &r, &nulls)) return none();
        Bytes out;
        // With P3 16 and 40 bytes of answer, the reader gets INS, 16 bytes and 6118 for the other
        // 24. When P3 was not an Le, no data goes out and the status alone announces it.
        if (!r.data.empty() && (!outgoing || r.data.size() > apdu.le)) {
            // More than the card can send now: the rest waits for GET RESPONSE.
            const size_t now = outgoing ? apdu.le : 0;
            if (now) {
                out.resize(1 + now);
                out[0] = ins;
                std::copy(r.data.begin(), r.data.begin() + static_cast<long>(now), out.begin() + 1);
            }
            t0Pending_.assign(r.data.begin() + static_cast<long>(now), r.data.end());
            const Bytes status = Sw(static_cast<uint16_t>(0x6100 | (std::min<size_t>(t0Pending_.size(), 256) & 0xFF)));
            out.insert(out.end(), status.begin(), status.end());
            return remoteAnswer(nulls, out);
        }
        delay = 0;
        if (!outgoing || r.data.empty()) return remoteAnswer(nulls, Sw(r.sw));
        // Fewer bytes than asked for are not sent; the reader learns the exact length and has to
        // repeat the command, which then runs in the application again.
        if (r.data.size() < apdu.le) return remoteAnswer(nulls, Sw(static_cast<uint16_t>(0x6C00 | r.data.size())));
        out.resize(1 + r.data.size() + 2);
        out[0] = ins;
        std::copy(r.data.begin(), r.data.end(), out.begin() + 1);
        out[1 + r.data.size()] = static_cast<uint8_t>(r.sw >> 8);
        out[2 + r.data.size()] = static_cast<uint8_t>(r.sw);
        return remoteAnswer(nulls, out);
    }
    const ApduResponse& r = run(apdu);
    if (!outgoing || r.data.empty()) return swAfterNulls(delay, r.sw);
    if (r.data.size() < apdu.le)  // wrong length: tell the exact one
        return swAfterNulls(delay, static_cast<uint16_t>(0x6C00 | r.data.size()));
    Bytes& out = afterNulls(delay);
    out.push_back(ins);
    out.insert(out.end(), r.data.begin(), r.data.end());
    out.push_back(static_cast<uint8_t>(r.sw >> 8));
    out.push_back(static_cast<uint8_t>(r.sw));
    return *answer_;
}

const CardAnswer& ProcessorCard::t0Data(const Bytes& data) {
    if (!powered_ || protocol_ != 0 || t0Header_.empty()) return none();
    const size_t p3 = t0Header_[4];
    // The kept header is dropped too, so further data meets silence until a new header arrives.
    if (t0Received_.size() + data.size() > p3) {  // more than P3: the card loses track
        t0Header_.clear();
        return none();
    }
    t0Received_.insert(t0Received_.end(), data.begin(), data.end());
    // Data may arrive in pieces; the same kind of procedure byte is repeated until P3 bytes are
    // in.
    if (t0Received_.size() < p3) {
        const uint8_t ins = t0Header_[1];
        return one({config_.t0ByteByByte ? static_cast<uint8_t>(ins ^ 0xFF) : ins}, config_.turnaroundUs);
    }
    // Whole command in: over T=0 the card cannot tell case 3 from case 4,
    // so whatever it has to answer is left for GET RESPONSE.
    Bytes& cmd = cmd_;
    // P3 is the fifth header byte and serves as Lc, so header and data together already form a
    // case 3 command.
    cmd.assign(t0Header_.begin(), t0Header_.end());
    cmd.insert(cmd.end(), t0Received_.begin(), t0Received_.end());
    t0Header_.clear();
    t0Received_.clear();
    if (remote_) {
        // Case 3 for the application; an answer with data waits for GET RESPONSE.
        ApduResponse r;
        size_t nulls = 0;
        if (!runRemote(cmd, &r, &nulls)) return none();
        if (!r.data.empty()) {
            t0Pending_ = r.data;
            return remoteAnswer(nulls, Sw(static_cast<uint16_t>(0x6100 | (std::min<size_t>(r.data.size(), 256) & 0xFF))));
        }
        return remoteAnswer(nulls, Sw(r.sw));
    }
    // The added Le of 00 turns the command into case 4 for the applet, so that it can return data;
    // a remote application got it without Le above.
    cmd.push_back(0x00);
    const ApduResponse& r = run(ParseApdu(cmd, apdu_));
    // Data is kept only with 9000 or a warning, 62XX or 63XX. With another status the data is
    // dropped and the status itself is sent.
    if (!r.data.empty() && (r.sw == 0x9000 || (r.sw >> 8) == 0x62 || (r.sw >> 8) == 0x63)) {
        t0Pending_ = r.data;
        return swAfterNulls(config_.processingUs, static_cast<uint16_t>(0x6100 | (std::min<size_t>(r.data.size(), 256) & 0xFF)));
    }
    return swAfterNulls(config_.processingUs, r.sw);
}

// ---- T=1 ----

const CardAnswer& ProcessorCard::sendBlock(std::initializer_list<uint8_t> head, const uint8_t* inf, size_t n,
                                           uint64_t delayUs, bool record) {
    newAnswer();
    Bytes& b = answer_->add(delayUs);
    b.assign(head);
    b.insert(b.end(), inf, inf + n);
    AppendEdc(b, atr_.crc);
    // Recorded before the configured faults are applied, so that a repeat starts from the intact
    // block.
    if (record) lastSent_ = b;
    ++blocksSent_;
    // The count is at least 1 here, so a setting of 0 never matches. Cutting to 3 bytes leaves
    // NAD, PCB and LEN, and the reader waits in vain for the rest.
    if (config_.cwtStopOnBlock == blocksSent_) {
        b.resize(3);
        return *answer_;
    }
    if (config_.badEdcOnBlock == blocksSent_) b.back() ^= 0x5A;
    if (config_.parityOnBlock == blocksSent_) answer_->parityErrorAt = static_cast<int>(b.size() / 2);
    return *answer_;
}

const CardAnswer& ProcessorCard::sendBlock(std::initializer_list<uint8_t> prologueAndInf, uint64_t delayUs, bool record) {
    return sendBlock(prologueAndInf, nullptr, 0, delayUs, record);
}

// Error 1 reports a bad epilogue and 2 another error: with nrExpected_ 1 and error 1 the PCB is
// 0x91. The block is not recorded, so lastSent_ remains the one to repeat.
const CardAnswer& ProcessorCard::sendR(uint8_t error) {
    return sendBlock({0x00, static_cast<uint8_t>(0x80 | (nrExpected_ << 4) | error), 0x00}, config_.turnaroundUs, false);
}

// The stored block already has its epilogue, so it bypasses sendBlock but still counts as a sent
// block. Right after a reset or RESYNCH there is nothing to repeat, and an R-block goes out
// instead.
const CardAnswer& ProcessorCard::resendLast() {
    if (lastSent_.empty()) return sendR(0x02);
    ++blocksSent_;
    newAnswer();
    Bytes& b = answer_->add(config_.turnaroundUs);
    b = lastSent_;
    if (config_.badEdcOnBlock == blocksSent_) b.back() ^= 0x5A;
    return *answer_;
}

// Cuts tx_ into I-blocks of at most ifsd_ bytes. 70 bytes at 32 go as 32, 32 and 6, with PCB 0x20,
// 0x60 and 0x00 when nsCard_ starts at 0. The later ones are sent as the reader acknowledges each
// block before.
const CardAnswer& ProcessorCard::sendNextChunk(uint64_t delayUs) {
    const size_t rest = tx_.size() - txOffset_;
    const size_t n = std::min<size_t>(rest, ifsd_);
    const bool more = rest > n;
    const CardAnswer& a = sendBlock({0x00, static_cast<uint8_t>((nsCard_ << 6) | (more ? 0x20 : 0x00)), static_cast<uint8_t>(n)},
                                    tx_.data() + txOffset_, n, delayUs, true);
    // The number moves on as soon as the block is built, so nsCard_ then names the next block,
    // which is what the R-block test in t1Block compares with.
    nsCard_ ^= 1;
    txOffset_ += n;
    txActive_ = more;
    // sendBlock has copied the bytes into answer_, so tx_ can be emptied before the reply is
    // delivered.
    if (!more) {
        tx_.clear();
        txOffset_ = 0;
    }
    return a;
}

const CardAnswer& ProcessorCard::t1Block(const Bytes& blk) {
    if (!powered_ || protocol_ != 1) return none();
    ppsAllowed_ = false;
    ++exchanges_;
    if (config_.silentFromExchange && exchanges_ >= config_.silentFromExchange) return none();
    // This check has to stay ahead of the lines below, which index the prologue and trust LEN
    // without a length test of their own.
    if (!EdcValid(blk, atr_.crc)) return sendR(0x01);
    const uint8_t nad = blk[0], pcb = blk[1];
    const uint8_t* const inf = blk.data() + 3;  // the information field
    const size_t infSize = blk[2];
    if (nad != 0x00) return sendR(0x02);

    if ((pcb & 0x80) == 0) {  // I-block
        // A new command part is refused while the card is still sending a chain or waits for the
        // reply to its own WTX or IFS request.
        if ((pcb & 0x1F) || infSize > ifsc_ || txActive_ || wtxPending_ || ifsPending_) return sendR(0x02);
        const uint8_t ns = (pcb >> 6) & 1;
        if (ns != nrExpected_) return resendLast();  // the host repeats a block the card took
        // nrExpected_ is left alone here, so the card goes on expecting the same sequence number.
        if (rx_.size() + infSize > kMaxCommand) {
            rx_.clear();
            return sendR(0x02);
        }
        nrExpected_ ^= 1;
        rx_.insert(rx_.end(), inf, inf + infSize);
        // This acknowledgement is recorded, unlike those of sendR: if it is lost and the reader
        // repeats the part, resendLast gives it again. After a part with N(S) 0 its PCB is 0x90.
        if (pcb & 0x20)  // chained: ask for the next part
            return sendBlock({0x00, static_cast<uint8_t>(0x80 | (nrExpected_ << 4)), 0x00}, config_.turnaroundUs, true);
        if (remote_) {
            const Bytes command = std::move(rx_);
            // A moved-from vector has unspecified contents, so it is emptied explicitly before the
            // next command gathers in it.
            rx_.clear();
            ++commands_;
            if (remoteMute_ || !remote_->submit(command)) return none();
            remoteWaitedUs_ = 0;
            // Waiting only half the block waiting time leaves the other half for the WTX request
            // to reach the reader in time.
            return awaitRemoteT1(blockWaitUs() / 2);
        }
        const ApduResponse& r = run(ParseApdu(rx_, apdu_));
        rx_.clear();
        // The answer is stored before the S-block requests below, because the handlers of their
        // responses send it from tx_.
        tx_.assign(r.data.begin(), r.data.end());
        tx_.push_back(static_cast<uint8_t>(r.sw >> 8));
        tx_.push_back(static_cast<uint8_t>(r.sw));
        txOffset_ = 0;
        if (config_.askIfsc && !ifsAsked_) {
            ifsAsked_ = true;
            ifsPending_ = true;
            return sendBlock({0x00, 0xC1, 0x01, config_.askIfsc}, config_.turnaroundUs, false);
        }
        if (config_.wtx && config_.wtxProcessingUs > blockWaitUs() / 2) {
            const uint64_t bwt = blockWaitUs();
            // Rounded up with one period to spare: 3000000 us at a waiting time of 1429503 us
            // gives 2 + 2 = 4. The multiplier travels in one byte, hence the limit of 255.
            const uint64_t m = config_.wtxProcessingUs / bwt + 2;
            wtxPending_ = true;
            wtxRemainingUs_ = config_.wtxProcessingUs;
            return sendBlock({0x00, 0xC3, 0x01, static_cast<uint8_t>(std::min<uint64_t>(m, 255))}, config_.turnaroundUs, false);
        }
        return sendNextChunk(config_.processingUs);
    }
    if ((pcb & 0xC0) == 0x80) {  // R-block
        if ((pcb & 0x20) || infSize != 0) return sendR(0x02);
        const uint8_t nr = (pcb >> 4) & 1;
        // N(R) names the block the reader wants next. After a chunk with N(S) 0, nsCard_ is 1:
        // N(R) 1 asks for the next chunk, and N(R) 0 for the same one again.
        if (txActive_ && nr == nsCard_) return sendNextChunk(config_.turnaroundUs);
        return resendLast();
    }
    // S-block
    switch (pcb) {
        case 0xC1:  // IFS request
            if (infSize != 1 || inf[0] == 0 || inf[0] == 0xFF) return sendR(0x02);
            // Sizes from 1 to 254 are taken, and chunks cut from now on follow the new one.
            ifsd_ = inf[0];
            return sendBlock({0x00, 0xE1, 0x01, inf[0]}, config_.turnaroundUs, false);
        case 0xC0:  // RESYNCH request
            if (infSize != 0) return sendR(0x02);
            resetT1();
            return sendBlock({0x00, 0xE0, 0x00}, config_.turnaroundUs, false);
        case 0xC2:  // ABORT request
            if (infSize != 0) return sendR(0x02);
            // Both chains are dropped, but sequence numbers and block sizes stay, unlike after
            // RESYNCH.
            rx_.clear();
            tx_.clear();
            txOffset_ = 0;
            txActive_ = false;
            wtxPending_ = false;
            return sendBlock({0x00, 0xE2, 0x00}, config_.turnaroundUs, false);
        case 0xE1:  // IFS response to the card's own request
            // The reader must echo the requested size exactly; only then does the card accept
            // blocks of that size and release the answer held in tx_.
            if (!ifsPending_ || infSize != 1 || inf[0] != config_.askIfsc) return sendR(0x02);
            ifsPending_ = false;
            ifsc_ = inf[0];
            return sendNextChunk(config_.processingUs);
        case 0xE3:  // WTX response
            if (!wtxPending_ || infSize != 1) return sendR(0x02);
            wtxPending_ = false;
            // The grant of two waiting times is used up to one and a half, so half a period
            // remains to send the answer or a further request.
            if (remote_) return awaitRemoteT1(kRemoteWtx * blockWaitUs() - blockWaitUs() / 2);
            return sendNextChunk(wtxRemainingUs_);
        default:
            return sendR(0x02);
    }
}

const CardAnswer& ProcessorCard::awaitRemoteT1(uint64_t limitUs) {
    // The application's answer, or S(WTX request) while it thinks: the time
    // it takes has passed in real time already, so the block goes at once.
    const uint64_t cap = remote_->answerLimitUs();
    // The inner min keeps the unsigned subtraction from wrapping, and the max makes the wait at
    // least 1 us. With a cap of 5 s and 4.5 s already waited, a longer limit is cut to 0.5 s.
    const uint64_t limit = std::max<uint64_t>(1, std::min(limitUs, cap - std::min(cap, remoteWaitedUs_)));
    Bytes response;
    switch (remote_->await(limit, &response)) {
        case RemoteApplication::Wait::Answered:
            // The response already ends in SW1 and SW2, so it goes into tx_ as it is, where the
            // applet's status had to be appended.
            tx_ = std::move(response);
            txOffset_ = 0;
            return sendNextChunk(0);
        case RemoteApplication::Wait::Gone: return none();
        case RemoteApplication::Wait::Busy: break;
    }
    remoteWaitedUs_ += limit;
    if (remoteWaitedUs_ >= cap) {
        remoteMute_ = true;  // the application never answered: the card goes mute
        return none();
    }
    // Marks the request as open: the reader's WTX response brings control back to this method, and
    // I-blocks are refused until then.
    wtxPending_ = true;
    return sendBlock({0x00, 0xC3, 0x01, kRemoteWtx}, 0, false);
}

}  // namespace vx::emu
