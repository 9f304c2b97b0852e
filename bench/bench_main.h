// SPDX-License-Identifier: MIT
// The start of every benchmark program's main, and the whole of the simple ones.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tokendev::bench {

// Reads Google Benchmark's options from the command line (removing them from argv); false, after
// saying so, when an argument is left that it does not know.
inline bool ParseBenchmarkArguments(int& argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    return !benchmark::ReportUnrecognizedArguments(argc, argv);
}

// For the programs whose rows need the kernel's HID stack: true where /dev/uhid can be used (the
// QEMU guest), with TOKENDEV_VIRTUAL cleared so that the rows measure the real backend whatever the
// caller's environment says. Elsewhere it says that scripts/bench runs program in the guest, and
// false: the program has nothing to measure and ends with 0.
inline bool OnTheKernelPath(const char* program) {
    if (::access("/dev/uhid", R_OK | W_OK) != 0) {
        std::fprintf(stderr,
                     "%s: no usable /dev/uhid here; scripts/bench runs it in the QEMU guest\n",
                     program);
        return false;
    }
    ::unsetenv("TOKENDEV_VIRTUAL");
    return true;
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
