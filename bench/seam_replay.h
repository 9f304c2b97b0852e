// SPDX-License-Identifier: MIT
// The "seam" rows: what a run of the library did at the seam, recorded once over the
// zero-latency bus, then replayed on that bus without the library, so that the difference from
// the library's own row in the same run is the library's own cost.
#pragma once

#include <benchmark/benchmark.h>

#include "lean_bus.h"
#include "seam_tape.h"

namespace tokendev::bench {

// Records run(platform) into tape, then times its replays on bus (counter seam_calls). False, the
// benchmark skipped with recordFailure, when run did not succeed while being recorded.
template <typename Run>
bool ReplaySeam(benchmark::State& state, LeanBus& bus, SeamTape& tape, Run&& run,
                const char* recordFailure) {
    SeamTapeRecorder recorder(bus, tape);
    if (run(recorder) != StatusOk) {
        state.SkipWithError(recordFailure);
        return false;
    }
    CompiledTape compiled(tape);
    std::size_t mismatches = 0;
    for (auto _ : state)
        mismatches += compiled.Replay(bus);
    if (mismatches != 0)
        state.SkipWithError("the replay did not do what the library did");
    state.counters["seam_calls"] = static_cast<double>(tape.size());
    return true;
}

}  // namespace tokendev::bench
