// JSON overhead: the library's parse-then-print of an event body against
// nlohmann-json doing the same, sample by sample, alternating which goes first.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench/event_texts.h"
#include "bench/figure_table.h"
#include "bench/sample_stats.h"
#include "core/json_value.h"

namespace tessavine_bench {
namespace {

// With an even count each side goes first in half of the samples, 2000 of 4000.
constexpr int kSamples = 4000;

void json_overhead(benchmark::State& state) {
    const std::string text = eventBody(10 * 1024);
    // Equal output is checked once, before any timing, because a ratio means little if the two
    // sides print different text. The comparison is byte for byte, so key order, number format and
    // escaping must agree too.
    if (VORA::Core::JsonValue::parse(text).dump() != nlohmann::json::parse(text).dump()) {
        state.SkipWithError("the two printings differ");
        return;
    }
    Samples ours;
    Samples baseline;
    // The whole chain is timed as one sample: parsing, printing and destroying the temporaries.
    auto runOurs = [&] {
        ours.add(timeNs([&] { benchmark::DoNotOptimize(VORA::Core::JsonValue::parse(text).dump()); }));
    };
    auto runBaseline = [&] {
        baseline.add(timeNs([&] { benchmark::DoNotOptimize(nlohmann::json::parse(text).dump()); }));
    };
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            if (i % 2 == 0) {
                runOurs();
                runBaseline();
            } else {
                runBaseline();
                runOurs();
            }
        }
        // Samples are in nanoseconds and the manual time in seconds, so a sum of 200,000,000 is
        // reported as 0.2. Only our side enters it; the baseline shows up in the ratio below.
        state.SetIterationTime(ours.sum() / 1e9);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
    reportRatio(state, ours.median(), baseline.median());
}
BENCHMARK(json_overhead)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace tessavine_bench
