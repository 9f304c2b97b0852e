// SPDX-License-Identifier: MIT
// How cost grows: with the number of HID interfaces present (a search walks them all), and with
// the number of bytes moved (block commands against single-byte commands).
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "lean_bus.h"
#include "public_operations.h"
#include "seam_tape.h"

namespace tokendev::bench {
namespace {

// Starts at 1, not 0, because Listing always adds the token: a count of 1 is the token alone.
constexpr std::array<int, 7> kInterfaceCounts = {1, 2, 4, 8, 16, 32, 64};
// Each count is passed to the byte functions as the transfer length, so it must stay within the
// 496-byte buffer that Bytes reads into and writes from.
constexpr std::array<int, 6> kByteCounts = {16, 32, 64, 128, 256, 496};

// interfaces - 1 other HID devices listed before the one token, so every search walks them all.
struct Listing {
    // For interfaces = 4 the loop runs for i = 1, 2, 3, adding three other interfaces, and the
    // token is then added as the fourth.
    explicit Listing(int interfaces) {
        for (int i = 1; i < interfaces; ++i)
            bus.AddOtherInterface();
        bus.AddToken();
    }
    LeanBus bus;
};

StatusCode Locate(Platform& platform) {
    // LocateDevice writes the found token's path here, and the path is then dropped; only the
    // status is returned.
    char path[260];
    return LocateDevice(platform, 0, path);
}

// With an empty path, QueryVersion has to find the token itself, so each call pays for a search as
// well as the query.
StatusCode EmptyPathQuery(Platform& platform) {
    std::int32_t version = 0;
    return QueryVersion(platform, &version, "");
}

template <StatusCode (*Search)(Platform&)>
void SearchLibrary(benchmark::State& state) {
    // The listing is built before the timed loop, so only the searches are timed.
    Listing listing(static_cast<int>(state.range(0)));
    StatusCode status = StatusOk;
    for (auto _ : state) {
        status = Search(listing.bus);
        benchmark::DoNotOptimize(status);
    }
    // Only the last iteration's status is checked, so a failure in an earlier call alone does not
    // skip the row.
    if (status != StatusOk)
        state.SkipWithError("the search failed");
    state.counters["interfaces"] = static_cast<double>(state.range(0));
}

template <StatusCode (*Search)(Platform&)>
void SearchSeam(benchmark::State& state) {
    Listing listing(static_cast<int>(state.range(0)));
    SeamTape tape;
    // One search is run through the recorder, which passes it on to the bus and writes the calls
    // it makes onto the tape.
    SeamTapeRecorder recorder(listing.bus, tape);
    if (Search(recorder) != StatusOk) {
        state.SkipWithError("the search failed while being recorded");
        return;
    }
    const CompiledTape compiled(tape);
    std::size_t mismatches = 0;
    // Times replaying the recorded calls on the same bus rather than running the library; the
    // mismatches Replay returns are summed over all iterations, so any nonzero count skips the
    // row.
    for (auto _ : state)
        mismatches += compiled.Replay(listing.bus);
    if (mismatches != 0)
        state.SkipWithError("the replay did not do what the library did");
    state.counters["interfaces"] = static_cast<double>(state.range(0));
    // The number of recorded calls that one search makes.
    state.counters["seam_calls"] = static_cast<double>(tape.size());
}

enum class Move { ReadBlock, ReadBytes, WriteBlock, WriteBytes };

StatusCode MoveBytes(Move move, Platform& platform, std::uint8_t* buffer, std::int16_t count,
                     const char* path) {
    switch (move) {
        case Move::ReadBlock:
            return ReadBlock(platform, buffer, 0, count, kPasswordHalf, kPasswordHalf, path);
        case Move::ReadBytes:
            return ReadBytes(platform, buffer, 0, count, kPasswordHalf, kPasswordHalf, path);
        case Move::WriteBlock:
            return WriteBlock(platform, buffer, 0, count, kPasswordHalf, kPasswordHalf, path);
        case Move::WriteBytes:
            return WriteBytes(platform, buffer, 0, count, kPasswordHalf, kPasswordHalf, path);
    }
    // Reached only for a Move value outside the four enumerators.
    return StatusBadAddress;
}

void Bytes(benchmark::State& state, Move move) {
    LeanBus bus;
    const std::string path = bus.AddToken();
    std::array<std::uint8_t, 496> buffer{};
    const auto count = static_cast<std::int16_t>(state.range(0));
    StatusCode status = StatusOk;
    // Sends are counted from here, so the token's setup is not included and commands is what one
    // transfer costs: for example, 330 sends over 10 iterations give 33 commands, about 1.03 per
    // byte at 32 bytes.
    const std::uint64_t sendsBefore = bus.Sends();
    for (auto _ : state) {
        status = MoveBytes(move, bus, buffer.data(), count, path.c_str());
        benchmark::DoNotOptimize(status);
    }
    if (status != StatusOk)
        state.SkipWithError("the transfer failed");
    const double commands =
        static_cast<double>(bus.Sends() - sendsBefore) / static_cast<double>(state.iterations());
    state.counters["bytes"] = count;
    state.counters["commands"] = commands;
    state.counters["commands_per_byte"] = commands / count;
    // This lets Google Benchmark report the row's throughput in bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}

void Register() {
    const std::array<std::pair<const char*, void (*)(benchmark::State&)>, 4> searches = {{
        {"Growth/LocateDevice/library", SearchLibrary<Locate>},
        {"Growth/LocateDevice/seam", SearchSeam<Locate>},
        {"Growth/EmptyPathQuery/library", SearchLibrary<EmptyPathQuery>},
        {"Growth/EmptyPathQuery/seam", SearchSeam<EmptyPathQuery>},
    }};
    for (const auto& [name, search] : searches) {
        auto* benchmark = benchmark::RegisterBenchmark(name, search);
        for (const int n : kInterfaceCounts)
            benchmark->Arg(n);
    }
    const std::array<std::pair<const char*, Move>, 4> moves = {
        {{"Bytes/ReadBlock", Move::ReadBlock},
         {"Bytes/ReadBytes", Move::ReadBytes},
         {"Bytes/WriteBlock", Move::WriteBlock},
         {"Bytes/WriteBytes", Move::WriteBytes}}};
    for (const auto& [name, move] : moves) {
        // The extra argument is bound into the registration, so each row calls Bytes with its own
        // Move.
        auto* benchmark = benchmark::RegisterBenchmark(name, Bytes, move);
        for (const int n : kByteCounts)
            benchmark->Arg(n);
    }
}

}  // namespace
}  // namespace tokendev::bench

int main(int argc, char** argv) {
    // Same steps as RunBenchmarks: exits with 1 on any argument that Google Benchmark does not
    // know, before any row is registered.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    tokendev::bench::Register();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
