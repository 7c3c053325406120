// The library's T=1 engine against a card whose every answer the input may
// replace: the card's true answer, the same damaged, cut short or lost, a
// waiting-time extension or IFS request of its own, an ABORT, or any bytes.
// A reference of the ISO/IEC 7816-3 block rules watches every block the
// engine sends:
//   - each block is well formed (NAD, LEN, epilogue), an I-block never longer
//     than the IFSC in force, a new I-block with the other N(S) (0 after a
//     new card or a resynchronisation);
//   - a damaged or missing block is answered with an R-block with an error
//     (or a resynchronisation), never taken;
//   - an S(WTX request) gets its S(WTX response) with the same value, which
//     the engine also reports as the extension in force; an S(IFS request) of
//     1..254 its S(IFS response), the new IFSC holding from then on;
//   - a chained answer is asked for block by block with the right N(R);
//   - at most three resynchronisations per request, and an end once the card
//     answers truly again;
//   - what a request returns is the card's answer to the command it received,
//     byte for byte; an undisturbed exchange always succeeds.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include "driver/platform/smartcard.h"
#include "fuzz/fuzz_common.h"
#include "host/kernel/host.h"
#include "host/smclib/smclib_private.h"
#include "host/smclib/t1_edc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A card that keeps the rules; what it sends may be replaced on the way.
class Card {
public:
    Card(bool crc, uint8_t ifsc) : crc_(crc), atrIfsc_(ifsc), ifsc_(ifsc) {}

    Bytes response;  // the applet's answer to every command
    std::vector<Bytes> commands;

    Bytes Seal(Bytes b) const {
        b.resize(b.size() + Edc());
        smclib::T1AppendEdc(b.data(), b.size() - Edc(), crc_);
        return b;
    }
    size_t Edc() const { return crc_ ? 2 : 1; }

    // A request of the card's own in place of its answer: a resend request gets
    // the request again, the host's response releases the held answer.
    Bytes Request(uint8_t pcb, const Bytes& inf, const Bytes& held) {
        if (pending_.empty()) pending_ = held;
        Bytes b = {0x00, pcb, (uint8_t)inf.size()};
        b.insert(b.end(), inf.begin(), inf.end());
        last_ = Seal(b);
        return last_;
    }

    Bytes Answer(const Bytes& b) {
        if (b.size() < 3 + Edc() || b.size() != 3 + b[2] + Edc() || !smclib::T1EdcValid(b.data(), b.size(), crc_))
            return R(1);
        const uint8_t pcb = b[1];
        const Bytes inf(b.begin() + 3, b.end() - Edc());
        if ((pcb & 0x80) == 0) {
            const uint8_t ns = (pcb >> 6) & 1;
            if (ns != nr_ || chaining_ || inf.size() > ifsc_) return R(2);
            if (answering_) {  // the host's new I-block acknowledges the card's answer
                ns_ ^= 1;
                answering_ = false;
            }
            nr_ ^= 1;
            command_.insert(command_.end(), inf.begin(), inf.end());
            if (pcb & 0x20) return R(0);
            commands.push_back(command_);
            command_.clear();
            answer_ = response;
            sent_ = 0;
            answering_ = true;
            return Chunk();
        }
        if ((pcb & 0xC0) == 0x80) {
            const uint8_t nr = (pcb >> 4) & 1;
            if (chaining_ && nr != ns_) {
                ns_ ^= 1;
                sent_ += chunk_;
                return Chunk();
            }
            return last_;
        }
        switch (pcb) {
            case 0xC1:
                if (inf.size() != 1) return R(2);
                ifsd_ = inf[0];
                return Block(0xE1, inf);
            case 0xC0:
                nr_ = ns_ = 0;
                chaining_ = answering_ = false;
                command_.clear();
                pending_.clear();
                ifsc_ = atrIfsc_;
                ifsd_ = 32;
                return Block(0xE0, {});
            case 0xE1:
            case 0xE3:
                if (pending_.empty()) return R(2);
                if (pcb == 0xE1 && inf.size() == 1) ifsc_ = inf[0];
                last_ = pending_;
                pending_.clear();
                return last_;
            case 0xE2:
                return R(0);
            default:
                return R(2);
        }
    }

private:
    Bytes Block(uint8_t pcb, const Bytes& inf) {
        Bytes b = {0x00, pcb, (uint8_t)inf.size()};
        b.insert(b.end(), inf.begin(), inf.end());
        last_ = Seal(b);
        return last_;
    }
    Bytes R(uint8_t code) { return Block((uint8_t)(0x80 | (nr_ << 4) | code), {}); }
    Bytes Chunk() {
        const size_t left = answer_.size() - sent_;
        chunk_ = left > ifsd_ ? ifsd_ : left;
        chaining_ = chunk_ < left;
        return Block((uint8_t)((ns_ << 6) | (chaining_ ? 0x20 : 0)),
                     Bytes(answer_.begin() + sent_, answer_.begin() + sent_ + chunk_));
    }

    bool crc_;
    uint8_t atrIfsc_;
    uint8_t ifsc_;      // the most the card takes in one I-block
    uint8_t ifsd_ = 32; // the most it sends
    uint8_t ns_ = 0, nr_ = 0;
    Bytes command_, answer_, last_, pending_;
    size_t sent_ = 0, chunk_ = 0;
    bool chaining_ = false, answering_ = false;
};

// What the input does with the card's answer.
enum Action : uint8_t { Deliver, Damage, Lose, Cut, Wtx, Ifs, Abort, Arbitrary, kActions };

// The rules the engine's blocks are held to, from what crossed the wire.
struct Reference {
    bool crc = false;
    size_t edc = 1;
    uint8_t atrIfsc = 32;
    uint8_t ifsc = 32;          // in force for the host's I-blocks
    Bytes lastIBlock;           // the host's last I-block
    int nextNs = 0;             // N(S) of the host's next new I-block
    int resynchs = 0;

    // b: the host's block; cardBefore: the card's block it answers (first:
    // none, it opens the request); inStep: nothing but the card's own blocks
    // and their damaged forms has reached the engine.
    void Check(const Bytes& b, bool first, const Bytes& cardBefore, Action action, bool cardBlockValid,
               UCHAR wtxReported, const Bytes& previousHost, bool inStep) {
        VX_FUZZ_CHECK(b.size() >= 3 + edc && b.size() <= 3 + 254 + edc, "host block of %zu bytes", b.size());
        VX_FUZZ_CHECK(b[0] == 0, "NAD %02X", b[0]);
        VX_FUZZ_CHECK(b[2] != 0xFF && b.size() == 3 + b[2] + edc, "LEN %u in a block of %zu", b[2], b.size());
        VX_FUZZ_CHECK(smclib::T1EdcValid(b.data(), b.size(), crc), "host block with a wrong epilogue");
        const uint8_t pcb = b[1];
        const bool previousWasSRequest = !previousHost.empty() && (previousHost[1] & 0xE0) == 0xC0;
        // The last I-block sent again after the card lowered its IFSC is cut to
        // the IFSC in force: the same N(S), the start of the same information
        // field, chained on.
        const bool recut = !lastIBlock.empty() && (pcb & 0x80) == 0 && ((pcb ^ lastIBlock[1]) & 0x40) == 0 &&
                           (pcb & 0x20) && b[2] < lastIBlock[2] && b[2] <= ifsc &&
                           std::equal(b.begin() + 3, b.begin() + 3 + b[2], lastIBlock.begin() + 3);
        if (recut) {
            lastIBlock = b;
        } else if ((pcb & 0x80) == 0) {
            if (b != lastIBlock) {
                VX_FUZZ_CHECK(b[2] <= ifsc, "new I-block of %u bytes with IFSC %u", b[2], ifsc);
                VX_FUZZ_CHECK(((pcb >> 6) & 1) == nextNs, "new I-block with N(S) %d, %d expected", (pcb >> 6) & 1,
                              nextNs);
                nextNs ^= 1;
                lastIBlock = b;
            }
        } else if (pcb == 0xC0) {
            ++resynchs;
            VX_FUZZ_CHECK(resynchs <= 3, "a fourth resynchronisation in one request");
        } else if (pcb == 0xE1) {
            ifsc = b[3];  // the IFSC the host agreed to
        }
        if (first) return;
        // What the card's block asks for.
        const bool lost = action == Damage || action == Lose || action == Cut;
        if (lost || (action == Arbitrary && !cardBlockValid)) {
            const bool rWithError = (pcb & 0xC0) == 0x80 && (pcb & 0x0F) != 0;
            VX_FUZZ_CHECK(rWithError || pcb == 0xC0, "a damaged or missing block answered with PCB %02X", pcb);
            return;
        }
        if (!cardBlockValid || previousWasSRequest) return;
        const uint8_t cpcb = cardBefore[1];
        if (cpcb == 0xC3) {
            VX_FUZZ_CHECK(pcb == 0xE3 && b[2] == 1 && b[3] == cardBefore[3], "S(WTX request %u) answered with %02X",
                          cardBefore[3], pcb);
            VX_FUZZ_CHECK(wtxReported == cardBefore[3], "extension %u reported for %u", wtxReported, cardBefore[3]);
        } else if (cpcb == 0xC1 && cardBefore[3] != 0 && cardBefore[3] != 0xFF) {
            VX_FUZZ_CHECK(pcb == 0xE1 && b[2] == 1 && b[3] == cardBefore[3], "S(IFS request %u) answered with %02X",
                          cardBefore[3], pcb);
        } else if (cpcb == 0xC2) {
            VX_FUZZ_CHECK(pcb == 0xE2, "S(ABORT request) answered with %02X", pcb);
        } else if ((cpcb & 0x80) == 0 && (cpcb & 0x20) && action == Deliver && inStep) {
            // A chained answer: the next block, please.
            const int ns = (cpcb >> 6) & 1;
            VX_FUZZ_CHECK((pcb & 0xEF) == 0x80 && ((pcb >> 4) & 1) == (ns ^ 1),
                          "chained block N(S) %d answered with PCB %02X", ns, pcb);
        }
    }

    bool awaitingResynch = false;  // an S(RESYNCH request) went out, no response yet

    void Resynchronised() {
        awaitingResynch = false;
        ifsc = atrIfsc;
        nextNs = 0;
        lastIBlock.clear();
    }
};

ULONG* Rates() {
    static ULONG rates[3] = {9600, 19200, 38400};
    return rates;
}

std::unique_ptr<vx::host::HostRun> g_run;
// VX_FUZZ_TRACE=1: every block on the wire, to read a finding.
bool g_trace = false;

void Trace(const char* who, const Bytes& b) {
    std::fprintf(stderr, "%-6s", who);
    for (size_t i = 0; i < b.size() && i < 12; ++i) std::fprintf(stderr, " %02X", b[i]);
    std::fprintf(stderr, b.size() > 12 ? " ... (%zu)\n" : "\n", b.size());
}

bool ValidBlock(const Bytes& b, bool crc) {
    const size_t edc = crc ? 2 : 1;
    return b.size() >= 3 + edc && b[2] != 0xFF && b.size() == 3 + b[2] + edc && smclib::T1EdcValid(b.data(), b.size(), crc);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vx::host::RunOptions options;
    options.checkAtEnd = false;
    g_run = std::make_unique<vx::host::HostRun>(options);
    g_trace = std::getenv("VX_FUZZ_TRACE") != nullptr;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vx::fuzz::Input in(data, size);
    const uint8_t config = in.byte();
    const bool crc = config & 1;
    const uint8_t ifsc = (uint8_t)(1 + in.below(254));
    const uint8_t ifsdChoices[] = {32, 254, 16, 1};
    const ULONG maxIfsd = ifsdChoices[(config >> 1) & 3];

    SMARTCARD_EXTENSION ext;
    std::memset(&ext, 0, sizeof ext);
    ext.Version = SMCLIB_VERSION;
    ext.SmartcardRequest.BufferSize = MIN_BUFFER_SIZE;
    ext.SmartcardReply.BufferSize = MIN_BUFFER_SIZE;
    ext.ReaderCapabilities.SupportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    ext.ReaderCapabilities.CurrentState = SCARD_PRESENT;
    ext.ReaderCapabilities.CLKFrequency.Default = 3571;
    ext.ReaderCapabilities.CLKFrequency.Max = 3571;
    ext.ReaderCapabilities.DataRate.Default = 9600;
    ext.ReaderCapabilities.DataRate.Max = 9600;
    ext.ReaderCapabilities.MaxIFSD = maxIfsd;
    ext.ReaderCapabilities.DataRatesSupported.List = Rates();
    ext.ReaderCapabilities.DataRatesSupported.Entries = 3;
    VX_FUZZ_CHECK(SmartcardInitialize(&ext) == STATUS_SUCCESS, "SmartcardInitialize");
    const size_t libraryBlocks = vx::host::outstandingPoolBlocks(smclib::kPoolTag);

    Bytes atr = {0x3B, 0x80, 0x81, 0x71, ifsc, 0x45, (uint8_t)(crc ? 1 : 0)};
    uint8_t tck = 0;
    for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
    atr.push_back(tck);
    ext.CardCapabilities.PtsData.Type = PTS_TYPE_OPTIMAL;
    std::memcpy(ext.CardCapabilities.ATR.Buffer, atr.data(), atr.size());
    ext.CardCapabilities.ATR.Length = (UCHAR)atr.size();
    VX_FUZZ_CHECK(SmartcardUpdateCardCapabilities(&ext) == STATUS_SUCCESS, "capabilities of a T=1 ATR");
    ext.CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    ext.ReaderCapabilities.CurrentState = SCARD_SPECIFIC;

    Card card(crc, ifsc);
    Reference ref;
    ref.crc = crc;
    ref.edc = crc ? 2 : 1;
    ref.atrIfsc = ref.ifsc = ifsc;

    // Once arbitrary bytes have reached the engine (a block the card never
    // sent, taken or not, or an ABORT), the card and the engine may each
    // believe another state of the exchange; what follows is still run (no
    // crash, leak or endless exchange) but no longer held to the card.
    bool outOfStep = false;
    // The longest answer of the card in this input: a card out of step may
    // still be sending an earlier request's answer during a later one.
    size_t longestAnswer = 0;
    const int requests = 1 + (config >> 3) % 3;
    for (int r = 0; r < requests; ++r) {
        // The command, the card's answer and the caller's output length.
        const size_t apduLength = 4 + in.below(300);
        Bytes apdu(apduLength);
        for (size_t i = 0; i < apduLength; ++i) apdu[i] = (uint8_t)(r * 31 + i);
        const size_t answerLength = in.below(520);
        card.response.assign(answerLength, 0);
        for (size_t i = 0; i < answerLength; ++i) card.response[i] = (uint8_t)(0xA0 + r + i * 7);
        card.response.push_back(0x90);
        card.response.push_back(0x00);
        longestAnswer = std::max(longestAnswer, card.response.size());
        const ULONG outLength = 10 + in.below(560);

        Bytes io(std::max<size_t>(8 + apduLength, outLength), 0xEE);
        std::memset(io.data(), 0, 8);
        io[0] = SCARD_PROTOCOL_T1;
        io[4] = 8;
        std::memcpy(io.data() + 8, apdu.data(), apduLength);
        ULONG_PTR information = 0xDEAD;
        ext.IoRequest.RequestBuffer = io.data();
        ext.IoRequest.RequestBufferLength = (ULONG)(8 + apduLength);
        ext.IoRequest.ReplyBuffer = io.data();
        ext.IoRequest.ReplyBufferLength = outLength;
        ext.IoRequest.Information = &information;

        bool disturbed = false, arbitrary = false;
        ref.resynchs = 0;
        Bytes cardBlock, previousHost;
        Action action = Deliver;
        NTSTATUS status = STATUS_MORE_PROCESSING_REQUIRED;
        int round = 0, roundsAfterInput = 0;
        for (;; ++round) {
            ext.T1.NAD = 0;
            ext.SmartcardRequest.BufferLength = 0;
            status = SmartcardT1Request(&ext);
            if (!NT_SUCCESS(status)) break;
            const Bytes host(ext.SmartcardRequest.Buffer, ext.SmartcardRequest.Buffer + ext.SmartcardRequest.BufferLength);
            ref.Check(host, round == 0, cardBlock, action, ValidBlock(cardBlock, crc), ext.T1.Wtx, previousHost,
                      !arbitrary && !outOfStep);
            previousHost = host;
            if (g_trace) Trace("host", host);

            Bytes truth = card.Answer(host);
            action = in.empty() ? Deliver : (Action)(in.byte() % kActions);
            switch (action) {
                case Deliver: cardBlock = truth; break;
                case Damage: {
                    cardBlock = truth;
                    cardBlock[in.below((uint32_t)cardBlock.size())] ^= (uint8_t)(1 + in.below(255));
                    break;
                }
                case Lose: cardBlock.clear(); break;
                case Cut: cardBlock.assign(truth.begin(), truth.begin() + in.below((uint32_t)truth.size())); break;
                case Wtx: cardBlock = card.Request(0xC3, {in.byte()}, truth); break;
                case Ifs: cardBlock = card.Request(0xC1, {in.byte()}, truth); break;
                case Abort: cardBlock = card.Request(0xC2, {}, truth); break;
                case Arbitrary: cardBlock = in.bytes(in.below(MIN_BUFFER_SIZE)); arbitrary = true; break;
                case kActions: break;
            }
            if (action != Deliver) disturbed = true;
            // A resynchronisation the engine asked for and the card granted.
            if (host[1] == 0xC0) ref.awaitingResynch = true;
            if (ref.awaitingResynch && ValidBlock(cardBlock, crc) && cardBlock[1] == 0xE0 && cardBlock[2] == 0)
                ref.Resynchronised();
            if (action == Abort) arbitrary = true;  // the request ends unsuccessfully; no answer to compare
            if (g_trace) Trace(("card" + std::to_string(action)).c_str(), cardBlock);
            std::memset(ext.SmartcardReply.Buffer, 0xCC, MIN_BUFFER_SIZE);
            if (!cardBlock.empty()) std::memcpy(ext.SmartcardReply.Buffer, cardBlock.data(), cardBlock.size());
            ext.SmartcardReply.BufferLength = (ULONG)cardBlock.size();
            status = SmartcardT1Reply(&ext);
            if (status != STATUS_MORE_PROCESSING_REQUIRED) break;
            if (in.empty()) {
                // Every true answer moves the exchange by a block of at least one byte.
                const int bound = (int)(3 * (apduLength + longestAnswer) + 200);
                VX_FUZZ_CHECK(++roundsAfterInput < bound, "no end after %d true answers", roundsAfterInput);
            }
            VX_FUZZ_CHECK(round < 100000, "no end after %d blocks", round);
        }
        VX_FUZZ_CHECK(ext.T1.Wtx == 0, "extension %u still reported after the request", ext.T1.Wtx);
        VX_FUZZ_CHECK(vx::host::outstandingPoolBlocks(smclib::kPoolTag) == libraryBlocks,
                      "%zu pool blocks after the request, %zu before", vx::host::outstandingPoolBlocks(smclib::kPoolTag),
                      libraryBlocks);
        if (status == STATUS_SUCCESS) {
            VX_FUZZ_CHECK(information >= 10 && information <= outLength, "information %lu of %lu",
                          (unsigned long)information, (unsigned long)outLength);
            if (!arbitrary && !outOfStep) {
                VX_FUZZ_CHECK(!card.commands.empty() && card.commands.back() == apdu,
                              "the card did not receive the command as sent");
                VX_FUZZ_CHECK(information == 8 + card.response.size() &&
                                  std::memcmp(io.data() + 8, card.response.data(), card.response.size()) == 0,
                              "the answer returned is not the card's (%lu bytes, %zu expected)",
                              (unsigned long)information, 8 + card.response.size());
            }
        } else {
            VX_FUZZ_CHECK(information == 0, "information %lu on failure 0x%08X", (unsigned long)information,
                          (unsigned)status);
            if (!disturbed && !outOfStep) {
                VX_FUZZ_CHECK(status == STATUS_BUFFER_TOO_SMALL && 8 + card.response.size() > outLength,
                              "an undisturbed exchange ended with 0x%08X", (unsigned)status);
            }
        }
        card.commands.clear();
        if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL) break;  // the card is not in step any more
        if (arbitrary) outOfStep = true;
    }
    SmartcardExit(&ext);
    VX_FUZZ_CHECK(vx::host::outstandingPoolBlocks(smclib::kPoolTag) == 0, "library pool left after exit");
    return 0;
}
