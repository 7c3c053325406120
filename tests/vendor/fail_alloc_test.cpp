// Allocation failures over the vendor scenarios: for every allocation a run
// makes, a run in which exactly that one fails must end without a crash, a
// hang, a leak or a double completion.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "driver/device/driver_entry.h"
#include "tools/scenario/scenario_runner.h"

namespace {

// The run's trace, its lines sorted: the runner's steps and the completions
// it reports may interleave either way.
std::string Trace(const std::string& file, uint64_t failAlloc, vx::scenario::Outcome* outcome) {
    std::ostringstream trace;
    vx::scenario::RunnerOptions options;
    options.entry = DriverEntry;
    options.trace = true;
    options.traceOut = &trace;
    options.failAlloc = failAlloc;
    *outcome = vx::scenario::RunScenarioFile(file, options);
    std::vector<std::string> lines;
    std::istringstream in(trace.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class VendorFailAlloc : public ::testing::TestWithParam<const char*> {};

TEST_P(VendorFailAlloc, EveryAllocationOfTheRunFailsCleanly) {
    const std::string file = std::string(VX_ROOT_DIR) + "/tests/scenarios/vendor/" + GetParam();
    vx::scenario::Outcome clean;
    const std::string unfaulted = Trace(file, 0, &clean);
    ASSERT_TRUE(clean.passed) << clean.line << ": " << clean.message;

    // A failure beyond the run's last allocation leaves the run as it was
    // without a fault; eight such runs in a row mean every allocation has had
    // its turn.
    uint64_t n = 1;
    int unchanged = 0;
    for (; unchanged < 8; ++n) {
        ASSERT_LT(n, 3000u) << "the run never stopped allocating";
        vx::scenario::Outcome o;
        const std::string trace = Trace(file, n, &o);
        EXPECT_TRUE(o.passed) << "--fail-alloc " << n << ": line " << o.line << ": " << o.message;
        unchanged = trace == unfaulted ? unchanged + 1 : 0;
    }
    EXPECT_GT(n, 30u) << "the scenario reached only a handful of allocations";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, VendorFailAlloc,
                         ::testing::Values("mem_read_card_removed.scn", "mem_write.scn", "mem_get_atr.scn",
                                           "mem_read_ex.scn", "mem_read_300.scn", "mem_select_bad_buffers.scn",
                                           "reader_info.scn", "rdr_vendor_timeout.scn",
                                           "rdr_enter_maintenance_bus_fails.scn", "rdr_send_block_bounds.scn",
                                           "rdr_request_50.scn", "mem_operations.scn", "mem_standing_read.scn"),
                         [](const auto& info) { return "file" + std::to_string(info.index); });

}  // namespace
