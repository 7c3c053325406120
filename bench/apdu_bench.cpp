// Host-side cost of one APDU round trip through the whole stack with a reader
// that answers at once (no frame time, no card wire time): the wall time of
// the request, and the pool and IRP allocations it costs per APDU and per
// packet on the pipes.
#include "bench/bench_stack.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

// Under valgrind's callgrind the measured loop is counted on its own: its
// counts are zeroed as the loop starts and dumped as it ends, one dump per run
// of the benchmark, named with its iterations (no effect outside valgrind).
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define VX_CALLGRIND 1
#endif

// Every heap allocation of the process through operator new, counted: the
// host side's (kernel, library, bus, reader model), the benchmark's own
// request buffers, and the library's. Pool and IRPs are counted apart.
namespace {
std::atomic<uint64_t> g_heapAllocations{0};
}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // the replacements pair malloc and free
#endif

void* operator new(std::size_t n) {
    g_heapAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    g_heapAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vx::bench {
namespace {

// IRPs sent before the measured loop: several times what the kernel keeps
// of one thread's freed IRPs (its home shard's quarantine of 1024, then the
// shard's spares), so that the quarantine has filled and memory is reused.
constexpr uint64_t kWarmIrps = 2 * 64 * 64;

// The modelled wire time of one APDU (virtual microseconds, request to
// completion) with the reader's default timing; 0 when it failed.
double WireTimeUs(const std::string& profile, const Bytes& apdu, bool selectFile) {
    BenchStack s(profile, emu::ReaderOptions{});
    if (!s.ok() || !s.powerAndNegotiate(ProtocolOf(profile)) || (selectFile && !s.selectFile())) return 0;
    s.transmit(apdu);  // as the measured loop does, one exchange first
    const Sample before = s.sample();
    if (Sw(s.transmit(apdu)) != 0x9000) return 0;
    const Sample after = s.sample();
    if (!s.finish().empty()) return 0;
    return static_cast<double>(after.timeUs - before.timeUs);
}

void ApduRoundTrip(benchmark::State& state, const std::string& profile, const Bytes& apdu, size_t answerLength,
                   bool selectFile) {
    double hostUs = 0;  // wall time per APDU in the measured loop
    {
        BenchStack s(profile, emu::ReaderOptions::ZeroLatency());
        if (!s.ok() || !s.powerAndNegotiate(ProtocolOf(profile)) || (selectFile && !s.selectFile())) {
            state.SkipWithError(s.error().c_str());
            return;
        }
        // One exchange first, so that nothing the first one sets up is counted.
        if (s.transmit(apdu).size() != answerLength) {
            state.SkipWithError("unexpected answer");
            return;
        }
        // Then enough of them that the kernel's quarantine of freed IRPs is
        // full: until it is, every IRP takes new memory and a new record,
        // which a long-running reader no longer does. Measured from here, a
        // short run and a long one cost the same per APDU.
        for (const uint64_t start = host::irpAllocationCount(); host::irpAllocationCount() - start < kWarmIrps;) {
            if (s.transmit(apdu).size() != answerLength) {
                state.SkipWithError("unexpected answer");
                return;
            }
        }
        const Sample before = s.sample();
        const uint64_t heapBefore = g_heapAllocations.load();
        const auto start = std::chrono::steady_clock::now();
#if defined(VX_CALLGRIND)
        CALLGRIND_ZERO_STATS;
#endif
        bool good = true;
        for (auto _ : state) {
            const Bytes& r = s.transmit(apdu);
            good = good && r.size() == answerLength && Sw(r) == 0x9000;
            benchmark::DoNotOptimize(r.data());
        }
#if defined(VX_CALLGRIND)
        if (RUNNING_ON_VALGRIND) {
            const std::string name = "measured loop of " + std::to_string(state.iterations()) + " iterations";
            CALLGRIND_DUMP_STATS_AT(name.c_str());
        }
#endif
        const auto end = std::chrono::steady_clock::now();
        const uint64_t heap = g_heapAllocations.load() - heapBefore;
        const Sample after = s.sample();
        if (!good) {
            state.SkipWithError("an APDU failed");
            return;
        }
        const std::string leaks = s.finish();
        if (!leaks.empty()) {
            state.SkipWithError(("left behind: " + leaks).c_str());
            return;
        }
        const double apdus = static_cast<double>(state.iterations());
        hostUs = std::chrono::duration<double, std::micro>(end - start).count() / apdus;
        const double allocations = static_cast<double>(after.allocations - before.allocations);
        const double irps = static_cast<double>(after.irps - before.irps);
        const double packets = static_cast<double>(after.packets - before.packets);
        state.counters["packets/apdu"] = packets / apdus;
        state.counters["allocs/apdu"] = allocations / apdus;
        state.counters["pool/apdu"] = (allocations - irps) / apdus;
        state.counters["irps/apdu"] = irps / apdus;
        state.counters["pool/packet"] = packets ? (allocations - irps) / packets : 0;
        state.counters["irps/packet"] = packets ? irps / packets : 0;
        state.counters["heap/apdu"] = static_cast<double>(heap) / apdus;
        state.counters["heap/packet"] = packets ? static_cast<double>(heap) / packets : 0;
        state.counters["host_us/packet"] = packets ? hostUs * apdus / packets : 0;
        state.counters["apdus/s"] = benchmark::Counter(apdus, benchmark::Counter::kIsRate);
    }
    // The same APDU on a reader with its modelled timing (another run, after
    // this one has ended): the host's cost as a share of the wire's time.
    const double wireUs = WireTimeUs(profile, apdu, selectFile);
    if (wireUs <= 0) {
        state.SkipWithError("the APDU failed on the timed reader");
        return;
    }
    state.counters["wire_ms"] = wireUs / 1000;
    state.counters["host/wire_%"] = 100 * hostUs / wireUs;
}

// GET CHALLENGE 8: one command packet and its data, one short answer.
BENCHMARK_CAPTURE(ApduRoundTrip, t0_get_challenge, std::string("t0"), kGetChallenge, 10, false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ApduRoundTrip, t1_get_challenge, std::string("t1"), kGetChallenge, 10, false)
    ->Unit(benchmark::kMicrosecond);
// READ BINARY 64 and 256: the answers take some 13 and 45 packets.
BENCHMARK_CAPTURE(ApduRoundTrip, t0_read_binary_64, std::string("t0"), ReadBinary(64), 66, true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ApduRoundTrip, t1_read_binary_64, std::string("t1"), ReadBinary(64), 66, true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ApduRoundTrip, t0_read_binary_256, std::string("t0"), kReadBinary256, 258, true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ApduRoundTrip, t1_read_binary_256, std::string("t1"), kReadBinary256, 258, true)
    ->Unit(benchmark::kMicrosecond);
// UPDATE BINARY 255 (case 3): the command's data goes out in some 33 packets.
BENCHMARK_CAPTURE(ApduRoundTrip, t0_update_binary_255, std::string("t0"), UpdateBinary(255), 2, true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ApduRoundTrip, t1_update_binary_255, std::string("t1"), UpdateBinary(255), 2, true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vx::bench
