// SPDX-License-Identifier: MIT
// A token reached over the network (USB/IP over TCP: token-emulator --listen attached with
// usbip attach, the client's vhci_hcd and usbhid in the path): what one command, the
// initialisation and a 496-byte block read cost through the public C functions, against the
// least one command costs on that path (one SET_REPORT and one GET_REPORT on a node kept open).
// scripts/bench-remote runs it in the QEMU guest at several round-trip times; the token's node
// comes in TOKENDEV_BENCH_NODE. Each benchmark reports its commands per iteration, so a summary
// can set the time per command against two round trips.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tokendev/tokendev.h"

namespace {

// token-emulator's feature report length (report number included).
constexpr std::size_t kReportLength = 65;
constexpr std::int16_t kUserArea = 496;
// A block read moves at most 16 bytes per command.
constexpr int kBlockReadCommands = (kUserArea + 15) / 16;
// Version, reset, and eight byte writes for each password.
constexpr int kInitialisationCommands = 18;

// The tool's initialisation with its factory passwords, on a token whose reset has just restored
// the reset write password, so it can be repeated for ever.
constexpr char kResetHalf[] = "5B3E9C21";
constexpr char kWriteFirst[] = "11223344";
constexpr char kWriteSecond[] = "55667788";
constexpr char kReadFirst[] = "8899AABB";
constexpr char kReadSecond[] = "CCDDEEFF";

const char* Node() {
    const char* node = std::getenv("TOKENDEV_BENCH_NODE");
    return node != nullptr ? node : "";
}

void Commands(benchmark::State& state, int perIteration) {
    state.counters["commands"] = perIteration;
}

void QueryVersionOnce(benchmark::State& state) {
    for (auto _ : state) {
        std::int32_t version = 0;
        if (::QueryVersion(&version, Node()) != StatusOk) {
            state.SkipWithError("QueryVersion failed");
            return;
        }
    }
    Commands(state, 1);
}

StatusCode Initialise() {
    std::int32_t version = 0;
    StatusCode status = ::QueryVersion(&version, Node());
    if (status == StatusOk)
        status = ::ResetDevice(Node());
    if (status == StatusOk)
        status = ::SetWritePassword(kResetHalf, kResetHalf, kWriteFirst, kWriteSecond, Node());
    if (status == StatusOk)
        status = ::SetReadPassword(kWriteFirst, kWriteSecond, kReadFirst, kReadSecond, Node());
    return status;
}

void Initialisation(benchmark::State& state) {
    for (auto _ : state) {
        if (Initialise() != StatusOk) {
            state.SkipWithError("the initialisation failed");
            return;
        }
    }
    Commands(state, kInitialisationCommands);
}

void BlockRead496(benchmark::State& state) {
    // Untimed: the passwords the read uses, whatever ran before.
    if (Initialise() != StatusOk) {
        state.SkipWithError("the initialisation failed");
        return;
    }
    std::array<std::uint8_t, kUserArea> buffer{};
    for (auto _ : state) {
        // The read password the initialisation set (the write password opens reads as well).
        if (::ReadBlock(buffer.data(), 0, kUserArea, kWriteFirst, kWriteSecond, Node()) !=
            StatusOk) {
            state.SkipWithError("ReadBlock failed");
            return;
        }
    }
    Commands(state, kBlockReadCommands);
}

// One command as bare ioctls on a node opened once for this benchmark (and closed after it, so
// the library's runs never share its open): the two control transfers and nothing else.
void BareCommand(benchmark::State& state) {
    const int fd = ::open(Node(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open the node");
        return;
    }
    for (auto _ : state) {
        std::array<std::uint8_t, kReportLength> report{};
        report[0] = 2;
        report[1] = 0x01;  // query version
        std::array<std::uint8_t, kReportLength> reply{};
        reply[0] = 1;
        if (::ioctl(fd, HIDIOCSFEATURE(report.size()), report.data()) < 0 ||
            ::ioctl(fd, HIDIOCGFEATURE(reply.size()), reply.data()) < 0) {
            state.SkipWithError("the round trip failed");
            break;
        }
    }
    ::close(fd);
    Commands(state, 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (*Node() == '\0') {
        std::fputs("remote_bench: set TOKENDEV_BENCH_NODE to the token's hidraw node\n", stderr);
        return 2;
    }
    benchmark::RegisterBenchmark("Remote/Bare/OneCommand", BareCommand)->UseRealTime();
    benchmark::RegisterBenchmark("Remote/QueryVersion", QueryVersionOnce)->UseRealTime();
    benchmark::RegisterBenchmark("Remote/Initialisation", Initialisation)->UseRealTime();
    benchmark::RegisterBenchmark("Remote/ReadBlock496", BlockRead496)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
