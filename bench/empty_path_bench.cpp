// SPDX-License-Identifier: MIT
// The empty-path QueryVersion against what it should cost, LocateDevice(0) and then one
// QueryVersion on the path found, paired at each number of HID interfaces present (0 to 64), in
// the QEMU guest: the token (token-emulator through uhid) is the last interface listed, after
// uhid devices of another vendor, so both sides walk every interface. The two sides of a pair run
// back to back on the same interfaces, alternating which goes first (paired.h), so a slope of the
// empty path's own shows as a ratio that grows with the count. With no interface at all both
// sides find no token (StatusNoDevice): what is left is the walk of an empty listing.
// Uses the library's public header only.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench_main.h"
#include "guest_devices.h"
#include "paired.h"
#include "token_descriptor.h"
#include "tokendev/tokendev.h"
#include "uhid_token.h"

namespace tokendev::bench {
namespace {

constexpr std::array<int, 8> kInterfaceCounts = {0, 1, 2, 4, 8, 16, 32, 64};

// count - 1 devices of another vendor and then the token; nothing at all for 0.
class Interfaces {
  public:
    bool Arrange(int count) {
        if (count == count_)
            return true;
        // The token goes first, so that its hidraw number is free and it comes back last.
        token_.reset();
        others_.clear();
        count_ = -1;
        const auto descriptor = emulator::TokenReportDescriptor(9, 9);
        for (int k = 0; k + 1 < count; ++k) {
            emulator::DeviceIdentity identity;
            identity.name = "benchmark other device";
            identity.vendor = 0x046D;
            identity.product = 0xC31C;
            identity.uniq = "bench-empty-other-" + std::to_string(k);
            std::string error;
            auto device = emulator::UhidDevice::Create("/dev/uhid", identity, descriptor, error);
            if (!device)
                return false;
            others_.push_back(std::move(*device));
        }
        // The other devices' nodes come up asynchronously: all of them before the token, so
        // that it is listed last.
        if (!WaitForNodes(count > 0 ? count - 1 : 0))
            return false;
        if (count > 0) {
            token_.emplace("bench-empty-token-" + std::to_string(++restarts_));
            if (token_->node().empty() || !WaitForNodes(count))
                return false;
        }
        count_ = count;
        return true;
    }

  private:
    static bool WaitForNodes(int count) {
        for (int tries = 0; HidrawNodeCount() != count; ++tries) {
            if (tries > 5000)
                return false;
            ::usleep(2000);
        }
        return true;
    }

    std::vector<emulator::UhidDevice> others_;
    std::optional<EmulatedToken> token_;
    int count_ = -1;
    int restarts_ = 0;
};

// Each side's status: StatusOk with a token present, StatusNoDevice without one.
bool EmptyPathQuery(StatusCode expected) {
    std::int32_t version = 0;
    return ::QueryVersion(&version, "") == expected;
}

bool LocateThenQuery(StatusCode expected) {
    char path[TOKENDEV_PATH_SIZE];
    const StatusCode located = ::LocateDevice(0, path);
    if (located != StatusOk)
        return located == expected;
    std::int32_t version = 0;
    return ::QueryVersion(&version, path) == expected;
}

void PairedRow(benchmark::State& state, Interfaces* interfaces) {
    const int count = static_cast<int>(state.range(0));
    if (!interfaces->Arrange(count))
        return state.SkipWithError("the interfaces did not come up");
    const StatusCode expected = count > 0 ? StatusOk : StatusNoDevice;
    const PairedTimes times = TimePairs(
        state, [&] { return EmptyPathQuery(expected); }, [&] { return LocateThenQuery(expected); });
    if (!times.ok)
        return state.SkipWithError("a call returned another status");
    state.counters["ours_us"] = Median(times.first);
    state.counters["theirs_us"] = Median(times.second);
    state.counters["ratio"] = Median(times.ratios);
    state.counters["pairs"] = static_cast<double>(times.ratios.size());
    state.counters["interfaces"] = count;
}

}  // namespace
}  // namespace tokendev::bench

int main(int argc, char** argv) {
    if (!tokendev::bench::ParseBenchmarkArguments(argc, argv))
        return 1;
    if (!tokendev::bench::OnTheKernelPath("empty_path_bench"))
        return 0;
    {
        tokendev::bench::Interfaces interfaces;
        auto* row = benchmark::RegisterBenchmark("EmptyPath/Paired/query_vs_locate_then_query",
                                                 tokendev::bench::PairedRow, &interfaces);
        for (const int count : tokendev::bench::kInterfaceCounts)
            row->Arg(count);
        row->UseRealTime();
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
