// Order statistics of a set of timings, for figures stated as a median or a
// tail percentile.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace tessavine_bench {

class Samples {
public:
    void reserve(std::size_t count) { values_.reserve(count); }
    void add(double value) { values_.push_back(value); }
    std::size_t size() const { return values_.size(); }

    // Nearest-rank percentile, fraction in [0, 1]; 0 for no samples.
    double percentile(double fraction) const;
    double median() const { return percentile(0.5); }
    double sum() const;

private:
    std::vector<double> values_;
};

// Wall time of one call, in nanoseconds, on the monotonic clock.
template <typename Function>
double timeNs(Function&& function) {
    const auto start = std::chrono::steady_clock::now();
    function();
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count();
}

}  // namespace tessavine_bench
