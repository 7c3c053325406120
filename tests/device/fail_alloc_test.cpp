// Allocation failures over a whole plug-to-unplug scenario: for every
// allocation the run makes, a run in which exactly that one fails must end
// without a crash, a hang, a leak or a double completion.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/scenario/traced_run.h"

namespace {

using vx::scenario::TracedRun;

class FailAlloc : public ::testing::TestWithParam<const char*> {};

// "N: text" of the first line where a differs from b.
std::string FirstDifference(const std::string& a, const std::string& b) {
    std::istringstream x(a), y(b);
    std::string l, r;
    for (int line = 1;; ++line) {
        bool gl = static_cast<bool>(std::getline(x, l)), gr = static_cast<bool>(std::getline(y, r));
        if (!gl && !gr) return "(none)";
        if (!gl || !gr || l != r) return std::to_string(line) + ": '" + l + "' against '" + r + "'";
    }
}

TEST_P(FailAlloc, EveryAllocationOfAPlugToUnplugRunFailsCleanly) {
    const std::string file = std::string(VX_ROOT_DIR) + "/tests/scenarios/device/" + GetParam();
    vx::scenario::Outcome clean;
    const std::string unfaulted = TracedRun(file, 0, &clean);
    ASSERT_TRUE(clean.passed) << clean.line << ": " << clean.message;

    // Runs until a failure that lands beyond the run's last allocation leaves
    // the run exactly as it was without a fault: then every allocation the
    // run makes has had its turn.
    uint64_t n = 1;
    int unchanged = 0;
    for (; unchanged < 8; ++n) {
        vx::scenario::Outcome o;
        std::string trace = TracedRun(file, n, &o);
        ASSERT_LT(n, 2000u) << "the run never stopped allocating; the trace differs from line "
                            << FirstDifference(trace, unfaulted);
        EXPECT_TRUE(o.passed) << "--fail-alloc " << n << ": line " << o.line << ": " << o.message;
        unchanged = trace == unfaulted ? unchanged + 1 : 0;
    }
    EXPECT_GT(n, 30u) << "the scenario reached only a handful of allocations";
    RecordProperty("allocations_covered", static_cast<int>(n - 9));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FailAlloc,
                         ::testing::Values("lifecycle.scn", "remove_with_request_in_library.scn",
                                           "older_system.scn", "config_two_reads.scn"),
                         [](const auto& info) { return "file" + std::to_string(info.index); });

}  // namespace
