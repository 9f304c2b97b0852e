// SPDX-License-Identifier: MIT
// Several tokens driven side by side, one thread each, against the same work one token after the
// other: through the public C functions (the tool's initialisation, 4 calls and 18 commands per
// token), as bare round trips on descriptors kept open for the row (18 per token), and as the same
// round trips on the node opened, flocked and closed once per public call (what the library's
// opens and closes cost alone, without the rest of its work). Each side
// is its own baseline: a row times pairs of (all tokens at once, the same one after the other),
// alternating which goes first (paired.h), and reports the median of parallel ÷ sequential. The
// library's figure is then set against the kept descriptors' one: opens and locks that queue
// tokens behind each other show as a library ratio well above the bare one.
// scripts/bench-remote runs it in the QEMU guest with USB/IP tokens over TCP; the tokens' hidraw
// nodes come in TOKENDEV_BENCH_NODES, separated by commas. Uses the library's public header only.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "paired.h"
#include "tokendev/tokendev.h"

namespace tokendev::bench {
namespace {

// token-emulator's feature report length (report number included).
constexpr std::size_t kReportLength = 65;
// Version, reset, and eight byte writes for each password.
constexpr int kInitialisationCommands = 18;

// The tool's initialisation with its factory passwords, on a token whose reset has just restored
// the reset write password, so it can be repeated for ever.
constexpr char kResetHalf[] = "5B3E9C21";
constexpr char kWriteFirst[] = "11223344";
constexpr char kWriteSecond[] = "55667788";
constexpr char kReadFirst[] = "8899AABB";
constexpr char kReadSecond[] = "CCDDEEFF";

std::vector<std::string> Nodes() {
    std::vector<std::string> nodes;
    const char* list = std::getenv("TOKENDEV_BENCH_NODES");
    std::string rest = list != nullptr ? list : "";
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        if (comma != 0)
            nodes.push_back(rest.substr(0, comma));
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    return nodes;
}

bool Initialise(const char* node) {
    std::int32_t version = 0;
    return ::QueryVersion(&version, node) == StatusOk && ::ResetDevice(node) == StatusOk &&
           ::SetWritePassword(kResetHalf, kResetHalf, kWriteFirst, kWriteSecond, node) ==
               StatusOk &&
           ::SetReadPassword(kWriteFirst, kWriteSecond, kReadFirst, kReadSecond, node) == StatusOk;
}

bool RoundTrip(int fd) {
    std::array<std::uint8_t, kReportLength> report{};
    report[0] = 2;
    report[1] = 0x01;  // query version
    std::array<std::uint8_t, kReportLength> reply{};
    reply[0] = 1;
    return ::ioctl(fd, HIDIOCSFEATURE(report.size()), report.data()) >= 0 &&
           ::ioctl(fd, HIDIOCGFEATURE(reply.size()), reply.data()) >= 0;
}

// As many version queries as the initialisation has commands, on a descriptor kept open.
bool RoundTrips(int fd) {
    for (int k = 0; k < kInitialisationCommands; ++k) {
        if (!RoundTrip(fd))
            return false;
    }
    return true;
}

// Where each of the initialisation's four public calls starts among its 18 commands.
constexpr std::array<int, 4> kCallStarts = {0, 1, 2, 10};

// The same round trips with the node opened, flocked and closed once per public call, as the
// library opens it, and nothing else of the library's: what the opens and closes cost alone.
bool RoundTripsOpenPerCall(const std::string& node) {
    int fd = -1;
    bool ok = true;
    for (int k = 0; ok && k < kInitialisationCommands; ++k) {
        if (std::find(kCallStarts.begin(), kCallStarts.end(), k) != kCallStarts.end()) {
            if (fd >= 0)
                ::close(fd);  // the flock goes with it
            fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
            ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
        }
        ok = ok && RoundTrip(fd);
    }
    if (fd >= 0)
        ::close(fd);
    return ok;
}

using Work = std::function<bool(std::size_t token)>;

bool Sequential(std::size_t tokens, const Work& work) {
    bool ok = true;
    for (std::size_t k = 0; k < tokens; ++k)
        ok = work(k) && ok;
    return ok;
}

// One thread per token, all started together; the time includes starting and joining them.
bool Parallel(std::size_t tokens, const Work& work) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    threads.reserve(tokens);
    for (std::size_t k = 0; k < tokens; ++k) {
        threads.emplace_back([&, k] {
            if (!work(k))
                ok = false;
        });
    }
    for (auto& thread : threads)
        thread.join();
    return ok;
}

void PairedRow(benchmark::State& state, std::size_t tokens, const Work& work) {
    const PairedTimes times = TimePairs(
        state, [&] { return Parallel(tokens, work); }, [&] { return Sequential(tokens, work); });
    if (!times.ok)
        return state.SkipWithError("an exchange failed");
    state.counters["parallel_us"] = Median(times.first);
    state.counters["sequential_us"] = Median(times.second);
    state.counters["ratio"] = Median(times.ratios);
    state.counters["pairs"] = static_cast<double>(times.ratios.size());
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["commands"] = kInitialisationCommands;
}

void Library(benchmark::State& state, const std::vector<std::string>* nodes) {
    PairedRow(state, nodes->size(),
              [nodes](std::size_t k) { return Initialise((*nodes)[k].c_str()); });
}

void OpenPerCall(benchmark::State& state, const std::vector<std::string>* nodes) {
    PairedRow(state, nodes->size(),
              [nodes](std::size_t k) { return RoundTripsOpenPerCall((*nodes)[k]); });
}

// The descriptors are opened for the row and closed after it, so no library row shares them.
void KeptDescriptors(benchmark::State& state, const std::vector<std::string>* nodes) {
    std::vector<int> fds;
    for (const auto& node : *nodes)
        fds.push_back(::open(node.c_str(), O_RDWR | O_CLOEXEC));
    bool opened = true;
    for (const int fd : fds)
        opened = fd >= 0 && opened;
    if (opened)
        PairedRow(state, fds.size(), [&fds](std::size_t k) { return RoundTrips(fds[k]); });
    else
        state.SkipWithError("a node does not open");
    for (const int fd : fds) {
        if (fd >= 0)
            ::close(fd);
    }
}

}  // namespace
}  // namespace tokendev::bench

int main(int argc, char** argv) {
    if (!tokendev::bench::ParseBenchmarkArguments(argc, argv))
        return 1;
    const std::vector<std::string> nodes = tokendev::bench::Nodes();
    if (nodes.empty()) {
        std::fputs("parallel_tokens_bench: set TOKENDEV_BENCH_NODES to the tokens' hidraw nodes\n",
                   stderr);
        return 2;
    }
    benchmark::RegisterBenchmark("Parallel/Paired/initialisation/library", tokendev::bench::Library,
                                 &nodes)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Parallel/Paired/round_trips/open_per_call",
                                 tokendev::bench::OpenPerCall, &nodes)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Parallel/Paired/round_trips/kept_descriptors",
                                 tokendev::bench::KeptDescriptors, &nodes)
        ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
