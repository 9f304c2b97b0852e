// SPDX-License-Identifier: MIT
// Listing every token in one walk (ListDevices) against LocateDevice on the same interfaces, in
// the QEMU guest with 32 token-emulator tokens through uhid and nothing else present. Each row
// pairs the two sides call for call, alternating which goes first (paired.h):
// - against LocateDevice(31), the last token: the same walk of all 32 interfaces, every one of
//   them probed, as LocateDevice(0) makes when the token is the last of 32 interfaces;
// - against LocateDevice(0), which stops at the first interface;
// - against LocateDevice(0) to LocateDevice(31), the listing one search per token.
// Uses the library's public header only.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_main.h"
#include "guest_devices.h"
#include "paired.h"
#include "tokendev/tokendev.h"

namespace tokendev::bench {
namespace {

constexpr int kTokens = 32;

// kTokens tokens and nothing else: the listing's every interface is a token.
class Tokens {
  public:
    bool Arrange() {
        if (static_cast<int>(tokens_.size()) == kTokens)
            return true;
        for (int k = 0; k < kTokens; ++k) {
            tokens_.push_back(std::make_unique<EmulatedToken>("bench-list-" + std::to_string(k)));
            if (tokens_.back()->node().empty())
                return false;
        }
        return HidrawNodeCount() == kTokens;
    }

  private:
    std::vector<std::unique_ptr<EmulatedToken>> tokens_;
};

bool ListAll() {
    std::array<char[TOKENDEV_PATH_SIZE], kTokens> paths{};
    std::int32_t count = 0;
    return ::ListDevices(paths.data(), kTokens, &count) == StatusOk && count == kTokens;
}

bool Locate(std::int32_t n) {
    char path[TOKENDEV_PATH_SIZE];
    return ::LocateDevice(n, path) == StatusOk;
}

bool LocateEach() {
    for (std::int32_t n = 0; n < kTokens; ++n) {
        if (!Locate(n))
            return false;
    }
    return true;
}

void PairedRow(benchmark::State& state, Tokens* tokens, std::function<bool()> theirs) {
    if (!tokens->Arrange())
        return state.SkipWithError("the tokens did not come up");
    const PairedTimes times = TimePairs(state, ListAll, theirs);
    if (!times.ok)
        return state.SkipWithError("a listing or search failed");
    state.counters["ours_us"] = Median(times.first);
    state.counters["theirs_us"] = Median(times.second);
    state.counters["ratio"] = Median(times.ratios);
    state.counters["pairs"] = static_cast<double>(times.ratios.size());
    state.counters["interfaces"] = kTokens;
}

void Register(Tokens* tokens) {
    const auto row = [&](const char* name, std::function<bool()> theirs) {
        benchmark::RegisterBenchmark(name, PairedRow, tokens, std::move(theirs))->UseRealTime();
    };
    row("Listing/Paired/ListDevices_vs_LocateDevice_last", [] { return Locate(kTokens - 1); });
    row("Listing/Paired/ListDevices_vs_LocateDevice_first", [] { return Locate(0); });
    row("Listing/Paired/ListDevices_vs_LocateDevice_each", LocateEach);
}

}  // namespace
}  // namespace tokendev::bench

int main(int argc, char** argv) {
    if (!tokendev::bench::ParseBenchmarkArguments(argc, argv))
        return 1;
    if (!tokendev::bench::OnTheKernelPath("listing_bench"))
        return 0;
    {
        tokendev::bench::Tokens tokens;
        tokendev::bench::Register(&tokens);
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
