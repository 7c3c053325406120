// Modelled time on the wire of the exchanges a reader does all day, with the
// reader's default timing (1 ms per packet each way, the card's characters at
// the rates in force). The figure that matters is the counter virtual_ms,
// host time (virtual) per operation; the wall time is only the cost of running
// the model.
//
// Beside it, min_ms is the protocol minimum for the same operation: one frame
// per packet each way (the packets counted as they went), the characters the
// operation needs on the card wire at ISO/IEC 7816-3 character timing (F/D/f
// in force, the extra guard time N), the turnaround guard between characters
// in opposite directions (16 etu from leading edge to leading edge for T=0,
// the block guard time of 22 etu for T=1), and for a cold reset the 400
// cycles of reset and the 400 cycles before the earliest first character.
// The card's processing time is not part of it. settle_ms is the driver's
// fixed delay after an answer to reset, counted in virtual_ms but not in
// min_ms; ratio = (virtual_ms - settle_ms) / min_ms.
#include "bench/bench_stack.h"

#include <algorithm>
#include <functional>

#include "emu/cards/processor_card.h"
#include "emu/reader/protocol.h"

namespace vx::bench {
namespace {

constexpr uint64_t kFrameUs = 1000;
constexpr double kClockHz = 4000000.0;  // the reader's default card clock

// What the operation needs on the card wire.
struct CardWire {
    uint64_t hostChars = 0, cardChars = 0, turns = 0;
    uint64_t cycles = 0;  // clock cycles outside characters (reset)
    bool t1 = false;
};

// The rates in force for the operation: Fl/Dl index and N.
struct Rates {
    uint8_t fl = 1, dl = 1, n = 0;
};

double MinimumUs(const CardWire& w, const Rates& r, uint64_t packets) {
    const double f = emu::FiByIndex(r.fl) ? emu::FiByIndex(r.fl) : 372;
    const double d = emu::DiByIndex(r.dl) ? emu::DiByIndex(r.dl) : 1;
    const double etuUs = f / (d * kClockHz) * 1e6;
    const double charEtu = (w.t1 ? 11 : 12) + (r.n == 255 ? 0 : r.n);
    const double turnEtu = std::max(0.0, (w.t1 ? 22.0 : 16.0) - charEtu);
    return static_cast<double>(packets * kFrameUs) +
           static_cast<double>(w.hostChars + w.cardChars) * charEtu * etuUs +
           static_cast<double>(w.turns) * turnEtu * etuUs + static_cast<double>(w.cycles) / kClockHz * 1e6;
}

// T=0: the header, the card's procedure byte (INS) and the data one way, the
// status word back; a case 4 command goes as case 3 (the card answers 61xx).
CardWire T0Apdu(size_t lc, size_t le) {
    CardWire w;
    w.hostChars = 5 + lc;
    w.cardChars = 1 + le + 2;
    w.turns = lc ? 3 : 1;
    return w;
}

// T=1: the command in I-blocks of at most ifsc bytes, each but the last
// acknowledged by an R-block; the answer likewise in blocks of at most ifsd.
CardWire T1Apdu(size_t command, size_t answer, size_t ifsc, size_t ifsd) {
    CardWire w;
    w.t1 = true;
    const size_t hostBlocks = (command + ifsc - 1) / ifsc, cardBlocks = (answer + ifsd - 1) / ifsd;
    w.hostChars = command + 4 * hostBlocks + 4 * (cardBlocks - 1);
    w.cardChars = answer + 4 * cardBlocks + 4 * (hostBlocks - 1);
    w.turns = 2 * (hostBlocks - 1) + 1 + 2 * (cardBlocks - 1);
    return w;
}

// Runs prepare (not measured) and op (measured) once per iteration. op
// returns false when the operation failed; wire gives the card-wire needs,
// rates the rates in force.
void Measure(benchmark::State& state, BenchStack& s, const std::function<bool()>& prepare,
             const std::function<bool()>& op, const std::function<CardWire()>& wire, const Rates& rates,
             double settleMs) {
    uint64_t virtualUs = 0, packets = 0, packetsIn = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (prepare && !prepare()) {
            state.SkipWithError(s.error().empty() ? "preparation failed" : s.error().c_str());
            break;
        }
        const Sample before = s.sample();
        state.ResumeTiming();
        const bool good = op();
        state.PauseTiming();
        const Sample after = s.sample();
        state.ResumeTiming();
        if (!good) {
            state.SkipWithError("the operation failed");
            break;
        }
        virtualUs += after.timeUs - before.timeUs;
        packets += after.packets - before.packets;
        packetsIn += after.packetsIn - before.packetsIn;
    }
    if (state.error_occurred()) return;
    const CardWire w = wire();
    const std::string leaks = s.finish();
    if (!leaks.empty()) {
        state.SkipWithError(("left behind: " + leaks).c_str());
        return;
    }
    const double n = static_cast<double>(state.iterations());
    const double ms = static_cast<double>(virtualUs) / 1000.0 / n;
    const double minMs = MinimumUs(w, rates, packets / state.iterations()) / 1000.0;
    state.counters["virtual_ms"] = ms;
    state.counters["settle_ms"] = settleMs;
    state.counters["min_ms"] = minMs;
    state.counters["ratio"] = (ms - settleMs) / minMs;
    state.counters["packets"] = static_cast<double>(packets) / n;
    state.counters["to_reader"] = static_cast<double>(packetsIn) / n;
}

constexpr double kSettleMs = 100;  // the driver's delay after an answer to reset

// A T=1 card at TA1 0x96 (F 512, D 32: 4 us per etu at 4 MHz).
std::unique_ptr<emu::Card> FastCard() {
    emu::Bytes atr = {0x3B, 0xF4, 0x96, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45, 'V', 'X', 'T', 'F'};
    uint8_t x = 0;
    for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
    atr.push_back(x);
    emu::ProcessorCardConfig c;
    c.profile = "t1-fast";
    c.coldAtr = atr;
    return std::make_unique<emu::ProcessorCard>(std::move(c));
}

std::unique_ptr<emu::Card> CardOf(const std::string& profile) {
    return profile == "fast" ? FastCard() : emu::MakeCard(profile);
}

// The cold reset and the card's answer to it, at the default rates.
void Atr(benchmark::State& state, const std::string& profile) {
    BenchStack s(CardOf(profile), emu::ReaderOptions{});
    if (!s.ok()) return state.SkipWithError(s.error().c_str());
    Measure(state, s, nullptr, [&] { return s.coldReset() == STATUS_SUCCESS; },
            [&] {
                CardWire w;
                w.cardChars = s.reader().atr().size();
                w.cycles = 400 + 400;
                return w;
            },
            Rates{}, kSettleMs);
}

// The protocol selection right after a cold reset: a PPS exchange at the
// default rates (t0: FF 10 11 FE; t1: FF 11 13 FD; fast: FF 11 96 78).
void SetProtocol(benchmark::State& state, const std::string& profile) {
    BenchStack s(CardOf(profile), emu::ReaderOptions{});
    if (!s.ok()) return state.SkipWithError(s.error().c_str());
    Measure(state, s, [&] { return s.coldReset() == STATUS_SUCCESS; },
            [&] { return s.setProtocol(ProtocolOf(profile == "fast" ? "t1" : profile)) == STATUS_SUCCESS; },
            [] {
                CardWire w;
                w.hostChars = 4;
                w.cardChars = 4;
                w.turns = 1;
                return w;
            },
            Rates{}, 0);
}

// One APDU in the negotiated protocol, after the card is set up (the
// application and its 600-byte file selected); answer is data and SW (0:
// any length), sw the status word (with SW2 0: any SW2).
void Apdu(benchmark::State& state, const std::string& profile, const Bytes& apdu, size_t answerLength,
          uint16_t sw) {
    BenchStack s(CardOf(profile), emu::ReaderOptions{});
    const bool t1 = profile != "t0";
    if (!s.ok() || !s.powerAndNegotiate(t1 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0) || !s.selectFile())
        return state.SkipWithError(s.error().c_str());
    size_t got = 0;
    auto op = [&] {
        const Bytes r = s.transmit(apdu);
        got = r.size();
        return (answerLength == 0 || r.size() == answerLength) &&
               (Sw(r) == sw || ((sw & 0xFF) == 0 && (Sw(r) & 0xFF00) == sw));
    };
    // Once first: over T=1 the library opens with an IFS request, not part
    // of the exchange measured.
    if (!op()) return state.SkipWithError("the first APDU failed");
    const Rates rates{s.reader().fl(), s.reader().dl(), s.reader().guardTime()};
    const size_t ifsc = t1 ? s.ifsc() : 0, ifsd = t1 ? s.ifsd() : 0;
    // Short APDUs only over T=0: 5 bytes of header, then Lc bytes.
    const size_t lc = apdu.size() > 5 ? apdu[4] : 0;
    Measure(state, s, nullptr, op,
            [&] {
                return t1 ? T1Apdu(apdu.size(), got, ifsc, ifsd) : T0Apdu(lc, got - 2);
            },
            rates, 0);
}

// Case 4: SELECT of the file by identifier, FCI asked for; over T=0 it goes
// as case 3 and the card answers 61xx.
const Bytes kSelectFci = {0x00, 0xA4, 0x02, 0x00, 0x02, 0x50, 0x01, 0x00};
const Bytes kSelectFciT0 = {0x00, 0xA4, 0x02, 0x00, 0x02, 0x50, 0x01};
// Extended length: READ BINARY of 512 bytes (Le 00 02 00).
const Bytes kReadBinaryExtended = {0x00, 0xB0, 0x00, 0x00, 0x00, 0x02, 0x00};

BENCHMARK_CAPTURE(Atr, t0, std::string("t0"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Atr, t1, std::string("t1"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Atr, fast, std::string("fast"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(SetProtocol, t0, std::string("t0"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(SetProtocol, t1_pps, std::string("t1"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(SetProtocol, fast_pps, std::string("fast"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Apdu, t0_get_challenge, std::string("t0"), kGetChallenge, 10, 0x9000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Apdu, t1_get_challenge, std::string("t1"), kGetChallenge, 10, 0x9000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Apdu, t0_read_binary_8, std::string("t0"), ReadBinary(8), 10, 0x9000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Apdu, t0_read_binary_64, std::string("t0"), ReadBinary(64), 66, 0x9000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Apdu, t0_read_binary_256, std::string("t0"), kReadBinary256, 258, 0x9000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Apdu, t0_update_binary_8, std::string("t0"), UpdateBinary(8), 2, 0x9000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Apdu, t0_update_binary_64, std::string("t0"), UpdateBinary(64), 2, 0x9000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Apdu, t0_update_binary_255, std::string("t0"), UpdateBinary(255), 2, 0x9000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Apdu, t1_read_binary_8, std::string("t1"), ReadBinary(8), 10, 0x9000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Apdu, t1_read_binary_64, std::string("t1"), ReadBinary(64), 66, 0x9000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Apdu, t1_read_binary_256, std::string("t1"), kReadBinary256, 258, 0x9000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Apdu, t1_update_binary_8, std::string("t1"), UpdateBinary(8), 2, 0x9000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Apdu, t1_update_binary_64, std::string("t1"), UpdateBinary(64), 2, 0x9000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Apdu, t1_update_binary_255, std::string("t1"), UpdateBinary(255), 2, 0x9000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Apdu, t0_case4_select, std::string("t0"), kSelectFciT0, 2, 0x6100)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Apdu, t1_case4_select, std::string("t1"), kSelectFci, 0, 0x9000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Apdu, t1_read_binary_extended_512, std::string("t1"), kReadBinaryExtended, 514, 0x9000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Apdu, fast_read_binary_256, std::string("fast"), kReadBinary256, 258, 0x9000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Apdu, fast_update_binary_255, std::string("fast"), UpdateBinary(255), 2, 0x9000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vx::bench
