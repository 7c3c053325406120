// The vortanex command. Verbs: scenario.
#include <cstring>
#include <iostream>

#include "driver/device/driver_entry.h"
#include "tools/scenario/scenario_runner.h"

namespace {

int Usage() {
    std::cerr << "usage: vortanex scenario [--trace] [--fail-alloc N] FILE...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    if (std::strcmp(argv[1], "scenario") == 0)
        return vx::scenario::RunScenarioMain(argc - 1, argv + 1, DriverEntry, std::cout, std::cerr);
    std::cerr << "vortanex: unknown verb '" << argv[1] << "'\n";
    return Usage();
}
