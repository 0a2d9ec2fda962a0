// The figures the benchmarks establish, and the one table they are printed
// in. Each benchmark measures its own figure and, in the same process and the
// same run, the baseline it is judged against; the table only compares.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace tessavine_bench {

enum class Unit { Nanoseconds, EventsPerSecond, BytesPerEvent, PerThousandEvents, Instructions, Bytes, PerSecond, Count };

enum class Target {
    RatioAtMost,    // ours / baseline <= target
    RatioAtLeast,   // ours / baseline >= target
    AbsoluteUnder,   // ours < target, in the figure's unit; no baseline
    AbsoluteAtMost,  // ours <= target, in the figure's unit; no baseline
    // No bound on the figure: it holds when the benchmark ran, which checks
    // what the label promises (say, every event delivered exactly once).
    Checked,
};

struct Figure {
    const char* benchmark;  // name of the benchmark function
    const char* label;
    Unit unit;
    Target kind;
    double target;
};

// Every figure, in table order.
const std::vector<Figure>& figures();

// Called by a benchmark once it has both numbers (in the figure's unit).
void reportRatio(benchmark::State& state, double ours, double baseline);
void reportAbsolute(benchmark::State& state, double ours);

// Collects the runs and prints the table at the end, instead of the usual
// console lines; progress goes to standard error.
class FigureTableReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context& context) override;
    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

    // True when every figure that ran holds its target.
    bool allHold() const { return allHold_; }

private:
    struct Result {
        double ours = 0;
        double baseline = 0;
        std::string error;
    };
    std::map<std::string, std::vector<Result>> results_;
    bool allHold_ = true;
};

}  // namespace tessavine_bench
