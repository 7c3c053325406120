// Modelled time on the wire of the exchanges a reader does all day, with the
// reader's default timing (1 ms per packet to the host, the card's characters
// at the rates in force). The figure that matters is the counter virtual_ms,
// host time (virtual) per operation; the wall time is only the cost of running
// the model. A change in packet counts or timing shows in virtual_ms and
// packets.
#include "bench/bench_stack.h"

#include <functional>

namespace vx::bench {
namespace {

// Runs prepare (not measured) and op (measured) once per iteration. op
// returns false when the operation failed.
void Measure(benchmark::State& state, BenchStack& s, const std::function<bool()>& prepare,
             const std::function<bool()>& op) {
    uint64_t virtualUs = 0, packets = 0;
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
    }
    if (state.error_occurred()) return;
    const std::string leaks = s.finish();
    if (!leaks.empty()) {
        state.SkipWithError(("left behind: " + leaks).c_str());
        return;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["virtual_ms"] = static_cast<double>(virtualUs) / 1000.0 / n;
    state.counters["packets"] = static_cast<double>(packets) / n;
}

// The cold reset and the card's answer to it.
void Atr(benchmark::State& state, const std::string& profile) {
    BenchStack s(profile, emu::ReaderOptions{});
    if (!s.ok()) return state.SkipWithError(s.error().c_str());
    Measure(state, s, nullptr, [&] { return s.coldReset() == STATUS_SUCCESS; });
}

// The protocol selection right after a cold reset: with the t1 card (TA1 13)
// a PPS exchange; the t0 card offers only the default rates.
void SetProtocol(benchmark::State& state, const std::string& profile) {
    BenchStack s(profile, emu::ReaderOptions{});
    if (!s.ok()) return state.SkipWithError(s.error().c_str());
    Measure(state, s, [&] { return s.coldReset() == STATUS_SUCCESS; },
            [&] { return s.setProtocol(ProtocolOf(profile)) == STATUS_SUCCESS; });
}

// One APDU in the negotiated protocol, after the card is set up.
void Apdu(benchmark::State& state, const std::string& profile, const Bytes& apdu, size_t answerLength,
          bool selectFile) {
    BenchStack s(profile, emu::ReaderOptions{});
    if (!s.ok() || !s.powerAndNegotiate(ProtocolOf(profile)) || (selectFile && !s.selectFile()))
        return state.SkipWithError(s.error().c_str());
    auto op = [&] {
        const Bytes r = s.transmit(apdu);
        return r.size() == answerLength && Sw(r) == 0x9000;
    };
    // Once first: over T=1 the library opens with an IFS request, not part
    // of the exchange measured.
    if (!op()) return state.SkipWithError("the first APDU failed");
    Measure(state, s, nullptr, op);
}

BENCHMARK_CAPTURE(Atr, t0, std::string("t0"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Atr, t1, std::string("t1"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(SetProtocol, t0, std::string("t0"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(SetProtocol, t1_pps, std::string("t1"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Apdu, t0_get_challenge, std::string("t0"), kGetChallenge, 10, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Apdu, t1_get_challenge, std::string("t1"), kGetChallenge, 10, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Apdu, t0_read_binary_256, std::string("t0"), kReadBinary256, 258, true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Apdu, t1_read_binary_256, std::string("t1"), kReadBinary256, 258, true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vx::bench
