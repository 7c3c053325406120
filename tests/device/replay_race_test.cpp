// Races through the whole stack, each written as a scenario file and run
// under many interleavings: one thread runs at a time and each seed draws
// another order at every wait, event, spin lock, interlocked operation, IRP
// sent or completed. Every seed must pass; a failing one is named, and
// `vortanex scenario --seed N FILE` replays it.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "driver/device/driver_entry.h"
#include "tools/scenario/scenario_runner.h"

namespace {

struct Race {
    const char* file;  // under the source root
    uint64_t seeds;
};

class ReplayRace : public ::testing::TestWithParam<Race> {};

// The lines of the trace that say what happened (packets, completions), in
// their order: two seeds with the same ones took the same road.
std::string Road(const std::string& trace) {
    std::string road;
    std::istringstream in(trace);
    for (std::string l; std::getline(in, l);) {
        size_t at = l.find("] ");
        std::string what = at == std::string::npos ? l : l.substr(at + 2);
        if (what.rfind("IN ", 0) == 0 || what.rfind("OUT ", 0) == 0 || what.rfind("DONE ", 0) == 0 ||
            what.rfind("UNPLUG", 0) == 0 || what.rfind("POWER", 0) == 0)
            road += what + "\n";
    }
    return road;
}

TEST_P(ReplayRace, EverySeedEndsClean) {
    const std::string file = std::string(VX_ROOT_DIR) + "/" + GetParam().file;
    std::set<std::string> roads;
    for (uint64_t seed = 1; seed <= GetParam().seeds; ++seed) {
        std::ostringstream trace;
        vx::scenario::RunnerOptions options;
        options.entry = DriverEntry;
        options.seed = seed;
        options.trace = true;
        options.traceOut = &trace;
        vx::scenario::Outcome o = vx::scenario::RunScenarioFile(file, options);
        ASSERT_TRUE(o.passed) << "vortanex scenario --seed " << seed << " " << file << ": line " << o.line << ": "
                              << o.message;
        roads.insert(Road(trace.str()));
    }
    // The seeds took the race down more than one road.
    EXPECT_GT(roads.size(), 1u);
}

std::string RaceName(const ::testing::TestParamInfo<Race>& info) {
    std::string n = info.param.file;
    n = n.substr(n.rfind('/') + 1);
    return n.substr(0, n.find('.'));
}

INSTANTIATE_TEST_SUITE_P(Files, ReplayRace,
                         ::testing::Values(Race{"tests/scenarios/races/unplug_during_card_event.scn", 300},
                                           Race{"tests/scenarios/races/reply_as_wait_times_out.scn", 300},
                                           Race{"tests/scenarios/races/sleep_during_exchange.scn", 300},
                                           Race{"tests/scenarios/races/card_event_as_tracking_is_cancelled.scn", 40},
                                           Race{"tests/scenarios/races/card_event_as_handle_closes.scn", 40},
                                           Race{"tests/scenarios/races/two_handles_track_as_card_moves.scn", 40},
                                           Race{"tests/scenarios/races/card_event_across_sleep.scn", 40},
                                           Race{"tests/scenarios/races/card_event_during_first_use.scn", 40},
                                           Race{"tests/scenarios/races/many_readers_events_and_exchanges.scn", 20}),
                         RaceName);

}  // namespace
