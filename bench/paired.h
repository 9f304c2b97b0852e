// SPDX-License-Identifier: MIT
// Two ways of doing the same exchange timed in pairs, alternating which goes first, so that both
// halves of every pair see the same machine: on a loaded host a guest's speed drifts by more than
// the difference being measured. The benchmarks report medians of what this collects.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace tokendev::bench {

inline double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Microseconds one exchange took; ok turns false (and stays so) when it fails.
template <typename Exchange>
double MicrosecondsOf(Exchange&& exchange, bool& ok) {
    const auto start = std::chrono::steady_clock::now();
    ok = exchange() && ok;
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
}

// The times of every pair, in microseconds, and each pair's first / second.
struct PairedTimes {
    std::vector<double> first;
    std::vector<double> second;
    std::vector<double> ratios;
    bool ok = true;  // false when an exchange failed (the run stopped at that pair)
};

// One pair per benchmark iteration: first and second are exchanges returning true on success.
template <typename First, typename Second>
PairedTimes TimePairs(benchmark::State& state, First&& first, Second&& second) {
    PairedTimes times;
    bool firstFirst = true;
    for (auto _ : state) {
        double a = 0;
        double b = 0;
        if (firstFirst) {
            a = MicrosecondsOf(first, times.ok);
            b = MicrosecondsOf(second, times.ok);
        } else {
            b = MicrosecondsOf(second, times.ok);
            a = MicrosecondsOf(first, times.ok);
        }
        firstFirst = !firstFirst;
        times.first.push_back(a);
        times.second.push_back(b);
        times.ratios.push_back(a / b);
        if (!times.ok)
            break;
    }
    return times;
}

}  // namespace tokendev::bench
