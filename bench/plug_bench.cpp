// Plugging and unplugging a reader many times in one run: one load of the
// driver, then N readers, each plugged in (AddDevice, start, its device
// interface registered and enabled) and pulled out again. The cost per pair
// must not grow with the number of pairs before it (the interfaces of gone
// readers stay registered, as they do in the system's registry).
#include <benchmark/benchmark.h>

#include <memory>

#include "driver/device/driver_entry.h"
#include "emu/reader/reader.h"
#include "host/kernel/host.h"
#include "tools/stack/stack.h"

namespace {

void PlugUnplugPairs(benchmark::State& state) {
    const int64_t pairs = state.range(0);
    for (auto _ : state) {
        vx::stack::Stack s;
        if (!NT_SUCCESS(s.load(DriverEntry))) {
            state.SkipWithError("the driver did not load");
            return;
        }
        for (int64_t i = 0; i < pairs; ++i) {
            auto reader = std::make_unique<vx::emu::Reader>();
            PDEVICE_OBJECT pdo = nullptr;
            if (!NT_SUCCESS(s.plug(reader.get(), &pdo))) {
                state.SkipWithError("a reader did not start");
                return;
            }
            s.unplug(pdo);
        }
        s.unload();
        if (!s.leakReport().empty()) {
            state.SkipWithError("something was left behind");
            return;
        }
    }
    state.SetComplexityN(pairs);
}
BENCHMARK(PlugUnplugPairs)->Arg(250)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
