// Any text as a scenario file: the parser accepts it or names a line that
// exists; what it accepts is steps on lines of the file, in order.
#include <string>

#include "fuzz/fuzz_common.h"
#include "tools/scenario/scenario_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vx::scenario::Scenario scenario;
    vx::scenario::ParseError error;
    if (vx::scenario::ParseScenario(text, "fuzz.scn", &scenario, &error)) {
        int previous = 0;
        for (const vx::scenario::Step& step : scenario.steps) {
            VX_FUZZ_CHECK(step.line > previous && step.line <= scenario.lastLine, "step on line %d of %d",
                          step.line, scenario.lastLine);
            previous = step.line;
            (void)vx::scenario::PatternString(step.pattern);
            (void)vx::scenario::HexString(step.bytes);
            if (step.status) (void)vx::scenario::StatusName(*step.status);
        }
    } else {
        VX_FUZZ_CHECK(!error.message.empty(), "an error without a message");
        VX_FUZZ_CHECK(error.line >= 0, "error on line %d", error.line);
    }
    return 0;
}
