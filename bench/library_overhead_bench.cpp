// SPDX-License-Identifier: MIT
// What the library itself adds to each public operation.
//
// Each operation runs over the zero-latency bus ("library"), and the seam calls it made, recorded
// once, are replayed on the same bus without the library ("seam"). Their difference in the same
// run is the library's own cost: frames, password strings, path checks, the lock discipline and
// the discovery walk, without any transport.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_main.h"
#include "device_lock.h"
#include "lean_bus.h"
#include "platform_select.h"
#include "public_operations.h"
#include "seam_replay.h"
#include "seam_tape.h"

namespace tokendev::bench {
namespace {

struct Setup {
    LeanBus bus;
    std::string path = bus.AddToken();
    std::array<std::uint8_t, 496> scratch{};
};

void RunLibrary(benchmark::State& state, PublicOperation operation) {
    Setup setup;
    StatusCode status = StatusOk;
    const std::uint64_t sendsBefore = setup.bus.Sends();
    for (auto _ : state) {
        status = operation.run(setup.bus, setup.path.c_str(), setup.scratch.data());
        benchmark::DoNotOptimize(status);
    }
    if (status != StatusOk)
        state.SkipWithError("the operation failed");
    state.counters["commands"] = static_cast<double>(setup.bus.Sends() - sendsBefore) /
                                 static_cast<double>(state.iterations());
}

void RunSeam(benchmark::State& state, PublicOperation operation) {
    Setup setup;
    SeamTape tape;
    const auto run = [&](Platform& platform) {
        return operation.run(platform, setup.path.c_str(), setup.scratch.data());
    };
    if (!ReplaySeam(state, setup.bus, tape, run, "the operation failed while being recorded"))
        return;
    state.counters["commands"] = static_cast<double>(CommandsOn(tape));
}

// QueryVersion's ten seam calls written out by hand: calibrates the replay, whose own dispatch
// from call to call is counted in the "seam" figures above and so makes them a little high (and
// what the library adds a little low).
void QueryVersionDirect(benchmark::State& state) {
    Setup setup;
    SeamTape tape;
    SeamTapeRecorder recorder(setup.bus, tape);
    if (operations::Version(recorder, setup.path.c_str(), nullptr) != StatusOk || tape.size() != 10)
        return state.SkipWithError("QueryVersion did not make the ten calls expected");
    const std::vector<std::uint8_t> command = tape[5].bytes;
    Platform& bus = setup.bus;
    const char* path = setup.path.c_str();
    std::array<std::uint8_t, 512> reply;
    bool ok = true;
    for (auto _ : state) {
        ok = !bus.LocksEachToken() && ok;
        const LockOpening lock = bus.OpenLock(path);
        ok = lock.lock != nullptr && lock.lock->Take() && ok;
        {
            const auto device = bus.OpenForCommands(path);
            ok = device->FeatureReportLength().has_value() && ok;
            ok = device->SetFeature(command) && ok;
            const std::size_t length = device->FeatureReportLength().value_or(0);
            reply[0] = 1;
            std::size_t received = 0;
            ok = device->GetFeature(std::span(reply.data(), length), received) && ok;
        }
        benchmark::DoNotOptimize(reply);
    }
    if (!ok)
        state.SkipWithError("a seam call failed");
}

// What every C entry point does besides the operation: choose and make the backend.
void BackendSelection(benchmark::State& state) {
    for (auto _ : state) {
        auto platform = SelectPlatform();
        benchmark::DoNotOptimize(platform.get());
    }
}

void Register() {
    for (const PublicOperation& operation : kPublicOperations) {
        const std::string name = std::string("Overhead/") + operation.name;
        benchmark::RegisterBenchmark((name + "/library").c_str(), RunLibrary, operation);
        benchmark::RegisterBenchmark((name + "/seam").c_str(), RunSeam, operation);
    }
    benchmark::RegisterBenchmark("Overhead/QueryVersion/direct", QueryVersionDirect);
    benchmark::RegisterBenchmark("Overhead/BackendSelection/native", BackendSelection);
}

}  // namespace
}  // namespace tokendev::bench

int main(int argc, char** argv) {
    // The entry benchmark measures the native backend, as a caller without virtual tokens gets it.
    ::unsetenv("TOKENDEV_VIRTUAL");
    return tokendev::bench::RunBenchmarks(argc, argv, tokendev::bench::Register);
}
