// Runs the figures and prints one table: figure, ours, baseline, ratio,
// target, and whether it holds. Exits 1 when a figure misses its target.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>

#include "bench/figure_table.h"

int main(int argc, char** argv) {
    // The tracker logs every request it sends. Unless told otherwise, the log
    // is discarded, as with no debugger attached: a figure must not measure a
    // terminal. The channel is read when the library loads, hence the restart.
    if (std::getenv("VORA_DEBUG_OUTPUT") == nullptr) {
        ::setenv("VORA_DEBUG_OUTPUT", "none", 1);
        char self[4096];
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0) return 1;
        self[length] = '\0';
        ::execv(self, argv);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    tessavine_bench::FigureTableReporter table;
    benchmark::RunSpecifiedBenchmarks(&table);
    benchmark::Shutdown();
    return table.allHold() ? 0 : 1;
}
