// One run of a scenario file with the driver, traced, for the sweeps that fail
// each allocation of a run in turn and compare the run with the unfaulted one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "driver/device/driver_entry.h"
#include "tools/scenario/scenario_runner.h"

namespace vx::scenario {

// Runs FILE with its failAlloc-th allocation failing (0: none); the outcome
// goes to *outcome, the trace is returned with its lines sorted: the runner's
// own steps and the completions it reports may interleave either way, and
// what happened is the same set of lines.
inline std::string TracedRun(const std::string& file, uint64_t failAlloc, Outcome* outcome) {
    std::ostringstream trace;
    RunnerOptions options;
    options.entry = DriverEntry;
    options.trace = true;
    options.traceOut = &trace;
    options.failAlloc = failAlloc;
    *outcome = RunScenarioFile(file, options);
    std::vector<std::string> lines;
    std::istringstream in(trace.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace vx::scenario
