/*
 * Picks order statistics from a partly sorted copy, so the stored timings keep their order.
 */
#include "bench/sample_stats.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tessavine_bench {

double Samples::percentile(double fraction) const {
    if (values_.empty()) return 0.0;
    std::vector<double> sorted = values_;
    const double rank = std::ceil(fraction * static_cast<double>(sorted.size()));
    // Seven samples at 0.5 give rank ceil(3.5) = 4, index 3; fraction 0 is raised to rank 1.
    const std::size_t index =
        std::min(sorted.size() - 1, static_cast<std::size_t>(std::max(rank, 1.0)) - 1);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(index), sorted.end());
    return sorted[index];
}

double Samples::sum() const { return std::accumulate(values_.begin(), values_.end(), 0.0); }

}  // namespace tessavine_bench
