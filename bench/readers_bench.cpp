// Several readers in one process, each driven from its own thread of the
// run: the total APDU rate of N readers, to compare with N times one
// reader's. Readers answer at once (ReaderOptions::ZeroLatency), so the rate
// is what the host side allows; the kernel's checks stay on as everywhere.
// The run is on the real clock: on the virtual clock one thread of the run
// runs at a time (seeded, replayable scheduling), so threads cannot run side
// by side there whatever the locks.
#include "bench/bench_stack.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace vx::bench {
namespace {

constexpr int kApdusPerThread = 200;

// CPU time of the whole process (every thread), in microseconds.
double ProcessCpuUs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct Slot {
    std::unique_ptr<emu::Reader> reader;
    PDEVICE_OBJECT pdo = nullptr;
    host::Handle handle;
};

Bytes Transmit(host::Handle& h, const Bytes& apdu) {
    std::vector<uint8_t> in = Ulong(SCARD_PROTOCOL_T0);
    const std::vector<uint8_t> len = Ulong(8);
    in.insert(in.end(), len.begin(), len.end());
    in.insert(in.end(), apdu.begin(), apdu.end());
    const host::IoResult r = h.deviceControlSync(IOCTL_SMARTCARD_TRANSMIT, in, 8 + 1024);
    if (r.status != STATUS_SUCCESS || r.information < 8) return {};
    return Bytes(r.output.begin() + 8, r.output.begin() + static_cast<long>(r.information));
}

bool Ready(Slot& s) {
    if (s.handle.deviceControlSync(IOCTL_SMARTCARD_GET_STATE, {}, 4).status != STATUS_SUCCESS) return false;
    if (s.handle.deviceControlSync(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status != STATUS_SUCCESS)
        return false;
    if (s.handle.deviceControlSync(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0), 4).status !=
        STATUS_SUCCESS)
        return false;
    return Sw(Transmit(s.handle, kGetChallenge)) == 0x9000;
}

stack::StackOptions RealClock() {
    stack::StackOptions options;
    options.clock = host::ClockMode::Real;
    return options;
}

// The driver loaded and one ready reader with the t0 card plugged in per
// slot; "" or what failed.
std::string LoadAndPlug(stack::Stack& stack, std::vector<Slot>& slots) {
    if (stack.load(DriverEntry) != STATUS_SUCCESS) return "DriverEntry failed";
    for (Slot& s : slots) {
        s.reader = std::make_unique<emu::Reader>(emu::ReaderOptions::ZeroLatency());
        s.reader->insertCard(emu::MakeCard("t0"));
        if (stack.plug(s.reader.get(), &s.pdo) != STATUS_SUCCESS || stack.open(s.pdo, &s.handle) != STATUS_SUCCESS ||
            !Ready(s))
            return "a reader did not get ready";
    }
    return "";
}

// Every reader unplugged and the driver unloaded; what was left behind, or "".
std::string UnplugAndUnload(stack::Stack& stack, std::vector<Slot>& slots) {
    for (Slot& s : slots)
        if (s.pdo) stack.unplug(s.pdo, &s.handle);
    if (stack.loaded()) stack.unload();
    return stack.leakReport();
}

void Readers(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<Slot> slots(static_cast<size_t>(n));
    std::string error;
    double cpuUs = 0;
    {
        stack::Stack stack(RealClock());
        error = LoadAndPlug(stack, slots);
        std::atomic<int> failed{0};
        double cpuBefore = 0;
        if (error.empty()) {
            cpuBefore = ProcessCpuUs();
            for (auto _ : state) {
                std::vector<host::Thread> threads;
                for (Slot& s : slots)
                    threads.push_back(host::spawn("reader thread", [&s, &failed] {
                        for (int i = 0; i < kApdusPerThread; ++i)
                            if (Sw(Transmit(s.handle, kGetChallenge)) != 0x9000) failed.fetch_add(1);
                    }));
                for (host::Thread& t : threads) t.join();
            }
            cpuUs = ProcessCpuUs() - cpuBefore;
            if (failed.load()) error = "an APDU failed";
        }
        const std::string leaks = UnplugAndUnload(stack, slots);
        if (error.empty() && !leaks.empty()) error = "left behind: " + leaks;
    }
    if (!error.empty()) return state.SkipWithError(error.c_str());
    const double apdus = static_cast<double>(state.iterations()) * n * kApdusPerThread;
    state.counters["apdus/s"] = benchmark::Counter(apdus, benchmark::Counter::kIsRate);
    state.counters["apdus/s/reader"] = benchmark::Counter(apdus / n, benchmark::Counter::kIsRate);
    // CPU of every thread per APDU: flat as N grows when nothing is contended,
    // whatever the cores free on the machine.
    state.counters["cpu_us/apdu"] = cpuUs / apdus;
}

BENCHMARK(Readers)->Arg(1)->Arg(2)->Arg(4)->Arg(6)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same readers, each thread sending APDU after APDU from before the
// measured loop to after it; each iteration is a slice of wall time (the
// benchmark's thread sleeps), and the rate is the APDUs completed over the
// slices. In `Readers` every iteration starts N threads and ends with the
// last of them, so a thread that starts late or loses its processor for a
// moment holds up the other N - 1 (and one reader's rate pays for a thread
// start every 200 APDUs); here no thread waits for another, which is the
// rate N readers driven side by side reach.
constexpr auto kSlice = std::chrono::milliseconds(2);

struct alignas(64) Sent {
    std::atomic<uint64_t> apdus{0};
};

void ReadersSteady(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<Slot> slots(static_cast<size_t>(n));
    std::vector<Sent> sent(static_cast<size_t>(n));
    std::string error;
    double cpuUs = 0;
    uint64_t apdus = 0;
    double seconds = 0;  // from the first count to the last
    {
        stack::Stack stack(RealClock());
        error = LoadAndPlug(stack, slots);
        if (error.empty()) {
            std::atomic<bool> stop{false};
            std::atomic<int> failed{0};
            std::vector<host::Thread> threads;
            for (size_t i = 0; i < slots.size(); ++i)
                threads.push_back(host::spawn("reader thread", [&, i] {
                    while (!stop.load(std::memory_order_relaxed)) {
                        if (Sw(Transmit(slots[i].handle, kGetChallenge)) != 0x9000) failed.fetch_add(1);
                        sent[i].apdus.fetch_add(1, std::memory_order_relaxed);
                    }
                }));
            auto total = [&] {
                uint64_t t = 0;
                for (const Sent& c : sent) t += c.apdus.load(std::memory_order_relaxed);
                return t;
            };
            // Every thread under way before the measurement starts.
            for (const Sent& c : sent)
                while (c.apdus.load(std::memory_order_relaxed) == 0) std::this_thread::sleep_for(kSlice);
            uint64_t first = 0;
            double cpuBefore = 0;
            std::chrono::steady_clock::time_point start;
            for (auto _ : state) {
                if (first == 0) {
                    first = total();
                    cpuBefore = ProcessCpuUs();
                    start = std::chrono::steady_clock::now();
                }
                std::this_thread::sleep_for(kSlice);
            }
            apdus = total() - first;
            cpuUs = ProcessCpuUs() - cpuBefore;
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            stop.store(true);
            for (host::Thread& t : threads) t.join();
            if (failed.load()) error = "an APDU failed";
        }
        const std::string leaks = UnplugAndUnload(stack, slots);
        if (error.empty() && !leaks.empty()) error = "left behind: " + leaks;
    }
    if (!error.empty()) return state.SkipWithError(error.c_str());
    const double total = static_cast<double>(apdus);
    const double rate = seconds > 0 ? total / seconds : 0;
    state.counters["apdus/s"] = rate;
    state.counters["apdus/s/reader"] = rate / n;
    state.counters["cpu_us/apdu"] = total > 0 ? cpuUs / total : 0;
}

BENCHMARK(ReadersSteady)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(6)
    ->Arg(8)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vx::bench
