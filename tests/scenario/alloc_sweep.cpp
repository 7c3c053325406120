// The allocation-failure sweep: every scenario file is run once as written,
// then once for each allocation its run makes, with exactly that allocation
// failing. A faulted run must end cleanly: no crash, hang, leak, double
// completion, request left open, or any other check of the host kernel and
// the bus broken. The sweep of a file ends when eight runs in a row trace
// exactly as the unfaulted one (the failure fell past the last allocation).
//
//   vx_alloc_sweep [--stride K] FILE...
//
// --stride K fails only every K-th allocation (1, 1+K, ...) for a shorter
// sweep. Prints one line per file and a total; exits 1 on any fault.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/scenario/traced_run.h"

using vx::scenario::TracedRun;

int main(int argc, char** argv) {
    uint64_t stride = 1;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--stride" && i + 1 < argc) {
            stride = std::strtoull(argv[++i], nullptr, 10);
            if (stride == 0) stride = 1;
        } else {
            files.push_back(a);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: vx_alloc_sweep [--stride K] FILE...\n");
        return 2;
    }
    uint64_t runs = 0, faults = 0;
    for (const std::string& file : files) {
        vx::scenario::Outcome clean;
        const std::string unfaulted = TracedRun(file, 0, &clean);
        ++runs;
        if (!clean.passed) {
            std::printf("FAIL %s:%d: %s (without a fault)\n", file.c_str(), clean.line, clean.message.c_str());
            ++faults;
            continue;
        }
        uint64_t n = 1, fileRuns = 0, fileFaults = 0;
        for (int unchanged = 0; unchanged < 8; n += stride) {
            // A file whose unfaulted trace varies from run to run (a race the
            // scenario allows) never gives eight equal traces: stop at a bound.
            if (n > 3000) {
                std::printf("note %s: the sweep stopped at allocation %llu (the trace varies)\n", file.c_str(),
                            (unsigned long long)n);
                break;
            }
            vx::scenario::Outcome o;
            const std::string trace = TracedRun(file, n, &o);
            ++fileRuns;
            if (!o.passed) {
                std::printf("FAIL %s --fail-alloc %llu: line %d: %s\n", file.c_str(), (unsigned long long)n, o.line,
                            o.message.c_str());
                ++fileFaults;
            }
            unchanged = trace == unfaulted ? unchanged + 1 : 0;
        }
        std::printf("%s %s: %llu runs%s\n", fileFaults ? "FAIL" : "ok  ", file.c_str(), (unsigned long long)fileRuns,
                    stride > 1 ? " (strided)" : "");
        std::fflush(stdout);
        runs += fileRuns;
        faults += fileFaults;
    }
    std::printf("allocation-failure sweep: %zu files, %llu runs, %llu faults\n", files.size(),
                (unsigned long long)runs, (unsigned long long)faults);
    return faults ? 1 : 0;
}
