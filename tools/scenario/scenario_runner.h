// Runs scenario files (docs/scenarios.md) against a driver through the whole
// stack: host kernel in virtual time, USB bus, the scripted reader.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "driver/platform/kernel.h"
#include "tools/scenario/scenario_parser.h"

namespace vx::scenario {

struct RunnerOptions {
    PDRIVER_INITIALIZE entry = nullptr;  // the driver's DriverEntry
    bool trace = false;                  // print the traffic with its virtual time
    uint64_t failAlloc = 0;              // 0: none; N: the N-th allocation of the run fails
    std::ostream* traceOut = nullptr;    // where --trace prints (default std::cout)
    uint64_t seed = 0;                   // the run's scheduling seed (0: the host's default)
    std::string pcap;                    // "" or a pcapng file for the run's USB traffic
    // Set: a hang stops the process; its FAIL line goes here first.
    std::ostream* stopOut = nullptr;
};

struct Outcome {
    bool passed = false;
    int line = 0;          // of the step that failed (the last line for end-of-file checks)
    std::string message;   // what differed
    uint64_t seed = 0;     // the seed the run had
    uint64_t allocations = 0;  // allocations the run made (pool and IRPs), teardown included
};

// One scenario in a run of its own.
Outcome RunScenario(const Scenario& scenario, const RunnerOptions& options);
// Reads, parses and runs one file.
Outcome RunScenarioFile(const std::string& path, const RunnerOptions& options);

// `vortanex scenario [--trace] [--fail-alloc N] [--seed N|A..B] [--count-alloc]
// FILE...`: argv[0] is the verb. Prints PASS FILE or FAIL FILE:LINE: message
// (seed N) per file on out; returns 0 when every file passed, 1 when one
// failed, 2 for a bad command line.
int RunScenarioMain(int argc, char** argv, PDRIVER_INITIALIZE entry, std::ostream& out, std::ostream& err);

}  // namespace vx::scenario
