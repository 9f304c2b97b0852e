// SPDX-License-Identifier: MIT
// The start of every benchmark program's main, and the whole of the simple ones.
#pragma once

#include <benchmark/benchmark.h>

namespace tokendev::bench {

// Reads Google Benchmark's options from the command line (removing them from argv); false, after
// saying so, when an argument is left that it does not know.
inline bool ParseBenchmarkArguments(int& argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    return !benchmark::ReportUnrecognizedArguments(argc, argv);
}

// The whole main of a program whose rows need nothing set up around them: reads the command line,
// registers the rows, runs them. 1 on an argument it does not know.
template <typename Register>
int RunBenchmarks(int argc, char** argv, Register&& registerRows) {
    if (!ParseBenchmarkArguments(argc, argv))
        return 1;
    registerRows();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace tokendev::bench
