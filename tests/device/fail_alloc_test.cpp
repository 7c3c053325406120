// Allocation failures over a whole plug-to-unplug scenario: for every
// allocation the run makes, a run in which exactly that one fails must end
// without a crash, a hang, a leak or a double completion.
#include <gtest/gtest.h>

#include <sstream>

#include "driver/device/driver_entry.h"
#include "tools/scenario/scenario_runner.h"

namespace {

std::string Trace(const std::string& file, uint64_t failAlloc, vx::scenario::Outcome* outcome) {
    std::ostringstream trace;
    vx::scenario::RunnerOptions options;
    options.entry = DriverEntry;
    options.trace = true;
    options.traceOut = &trace;
    options.failAlloc = failAlloc;
    *outcome = vx::scenario::RunScenarioFile(file, options);
    return trace.str();
}

class FailAlloc : public ::testing::TestWithParam<const char*> {};

TEST_P(FailAlloc, EveryAllocationOfAPlugToUnplugRunFailsCleanly) {
    const std::string file = std::string(VX_ROOT_DIR) + "/tests/scenarios/device/" + GetParam();
    vx::scenario::Outcome clean;
    const std::string unfaulted = Trace(file, 0, &clean);
    ASSERT_TRUE(clean.passed) << clean.line << ": " << clean.message;

    // Runs until a failure that lands beyond the run's last allocation leaves
    // the run exactly as it was without a fault: then every allocation the
    // run makes has had its turn.
    uint64_t n = 1;
    int unchanged = 0;
    for (; unchanged < 8; ++n) {
        ASSERT_LT(n, 2000u) << "the run never stopped allocating";
        vx::scenario::Outcome o;
        std::string trace = Trace(file, n, &o);
        EXPECT_TRUE(o.passed) << "--fail-alloc " << n << ": line " << o.line << ": " << o.message;
        unchanged = trace == unfaulted ? unchanged + 1 : 0;
    }
    EXPECT_GT(n, 30u) << "the scenario reached only a handful of allocations";
    RecordProperty("allocations_covered", static_cast<int>(n - 9));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FailAlloc,
                         ::testing::Values("lifecycle.scn", "remove_with_request_in_library.scn"),
                         [](const auto& info) { return "file" + std::to_string(info.index); });

}  // namespace
