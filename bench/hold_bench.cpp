// SPDX-License-Identifier: MIT
// What a process holding the token's node open (tokenctl hold) saves the library through usbhid.
// Runs in the QEMU guest with token-emulator --usbip; scripts/bench runs it three times in one
// boot: with nobody holding the node, beside `tokenctl hold`, and with usbhid's ALWAYS_POLL quirk.
//
// Each row pairs the public C functions with the same command reports sent as bare ioctl round
// trips on a descriptor that the bare side opens at the start of its own turn and closes at its
// end, so that none of the library's opens is made easier by a descriptor of the bare side.
// Rows: the initialisation (4 calls, 18 commands), one QueryVersion, and a reset followed by
// ReadBytes of the whole user area (2 calls, 497 commands); and the initialisation against its
// own system calls made bare (an open and flock per call, a dup and descriptor reads per command),
// which shows how much of the rest is the library's own work.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "byte_area.h"
#include "guest_devices.h"
#include "kernel_exchanges.h"
#include "paired.h"
#include "passwords_reset.h"
#include "queries.h"
#include "run_command.h"
#include "tokendev/tokendev.h"

namespace tokendev::bench {
namespace {

namespace fs = std::filesystem;

using Calls = std::function<StatusCode(const char* path)>;

StatusCode QueryVersionOnce(const char* path) {
    std::int32_t version = 0;
    return ::QueryVersion(&version, path);
}

// A reset restores the password the reads are authorised with, whatever ran before.
StatusCode ResetAndReadUserArea(const char* path) {
    std::array<std::uint8_t, soft_token::kUserAreaSize> buffer{};
    StatusCode status = ::ResetDevice(path);
    if (status == StatusOk)
        status = ::ReadBytes(buffer.data(), 0, static_cast<std::int16_t>(buffer.size()), kResetHalf,
                             kResetHalf, path);
    return status;
}

// A run of internal calls, whose command reports the bare side sends.
using InternalCalls = std::function<void(Platform& platform, const char* path)>;

// How the bare side sends its reports.
enum class Bare {
    kOneOpen,      // one descriptor for its own turn, every report a round trip on it
    kAsTheLibrary  // the initialisation's system calls bare: the node opened and flocked once per
                   // public call, a dup and two descriptor reads per report
};

bool BareTurn(const std::string& node, const std::vector<std::vector<std::uint8_t>>& reports,
              Bare bare) {
    if (bare == Bare::kAsTheLibrary)
        return reports.size() == 18 &&
               ReportsPerCall(node, reports, kInitialisationCallStarts, BareOpens::kAsTheLibrary);
    return !reports.empty() && ReportsOnNodeOpenInTurn(node, reports);
}

// Library and bare side in pairs, alternating which goes first, so both halves of a pair see the
// same machine. Counters: the medians of both sides and of the pairs' ratios.
void Paired(benchmark::State& state, GuestListing* usb, Calls library, InternalCalls internal,
            Bare bareCalls, double commands) {
    if (!usb->Arrange(1))
        return state.SkipWithError("the token did not come up");
    const std::string node = usb->tokenNode();
    const auto reports = RecordedReports(internal);
    const PairedTimes times = TimePairs(
        state, [&] { return library(node.c_str()) == StatusOk; },
        [&] { return BareTurn(node, reports, bareCalls); });
    if (!times.ok)
        return state.SkipWithError("an exchange failed");
    state.counters["library_us"] = Median(times.first);
    state.counters["bare_us"] = Median(times.second);
    state.counters["ratio"] = Median(times.ratios);
    state.counters["commands"] = commands;
}

// condition: what else keeps the node open during the run ("none", "holder", "quirk"), part of
// every row's name so that the three runs' results can stand side by side.
void Register(GuestListing* usb, const std::string& condition, int readIterations) {
    const auto row = [&](const char* name, Calls library, InternalCalls internal, double commands,
                         int iterations, Bare bare = Bare::kOneOpen) {
        benchmark::RegisterBenchmark(("Hold/" + condition + "/" + name).c_str(), Paired, usb,
                                     std::move(library), std::move(internal), bare, commands)
            ->UseRealTime()
            ->Iterations(iterations);
    };
    const InternalCalls initialisation = InitialiseOver;
    row("Initialisation", Initialise, initialisation, 18, 15);
    // Where the rest goes: the library against the system calls it makes per command, bare.
    row("Initialisation/as_the_library", Initialise, initialisation, 18, 15, Bare::kAsTheLibrary);
    row(
        "QueryVersion", QueryVersionOnce,
        [](Platform& platform, const char* path) {
            std::int32_t version = 0;
            tokendev::QueryVersion(platform, &version, path);
        },
        1, 31);
    row(
        "ResetAndReadBytes496", ResetAndReadUserArea,
        [](Platform& platform, const char* path) {
            std::array<std::uint8_t, soft_token::kUserAreaSize> buffer{};
            tokendev::ResetDevice(platform, path);
            tokendev::ReadBytes(platform, buffer.data(), 0,
                                static_cast<std::int16_t>(buffer.size()), kResetHalf, kResetHalf,
                                path);
        },
        1 + soft_token::kUserAreaSize, readIterations);
}

// `tokenctl hold --path node`, running until dropped.
class Holder {
  public:
    Holder(const std::string& tokenctl, const std::string& node) {
        pid_ = testing::SpawnProgram({tokenctl, "--path", node, "hold"});
        if (pid_ <= 0)
            return;
        // Holding once its descriptor of the node is open.
        for (int i = 0; i < 3000 && !Holds(node); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    bool Holds(const std::string& node) const {
        std::error_code error;
        for (const auto& fd :
             fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error))
            if (fs::read_symlink(fd.path(), error) == node)
                return true;
        return false;
    }
    // User and system CPU time so far, in clock ticks.
    long CpuTicks() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long utime = 0;
        long stime = 0;
        // Fields 3.. after the name: state is the 3rd; utime the 14th, stime the 15th.
        for (int k = 3; k <= 15 && fields >> field; ++k) {
            if (k == 14)
                utime = std::atol(field.c_str());
            if (k == 15)
                stime = std::atol(field.c_str());
        }
        return utime + stime;
    }

  private:
    pid_t pid_ = -1;
};

std::string ReadLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The USB device above a hidraw node: hidrawN -> HID device -> interface -> device.
fs::path UsbDeviceOf(const std::string& node) {
    std::error_code error;
    const fs::path hid =
        fs::canonical(fs::path("/sys/class/hidraw") / fs::path(node).filename() / "device", error);
    return hid.parent_path().parent_path();
}

// The holder's CPU use over an idle interval and the device's runtime power state with and
// without it, autosuspend allowed (power/control=auto, 1 s delay).
int Idle(const std::string& tokenctl, int seconds) {
    GuestListing usb(true);
    if (!usb.Arrange(1)) {
        std::fputs("hold_bench: the token did not come up\n", stderr);
        return 1;
    }
    const std::string node = usb.tokenNode();
    const fs::path device = UsbDeviceOf(node);
    std::ofstream(device / "power" / "autosuspend_delay_ms") << "1000";
    std::ofstream(device / "power" / "control") << "auto";
    std::this_thread::sleep_for(std::chrono::seconds(4));
    std::printf("runtime_status without a holder: %s (control %s)\n",
                ReadLine(device / "power" / "runtime_status").c_str(),
                ReadLine(device / "power" / "control").c_str());
    {
        const Holder holder(tokenctl, node);
        if (!holder.Holds(node)) {
            std::fputs("hold_bench: tokenctl hold did not hold the node\n", stderr);
            return 1;
        }
        const long before = holder.CpuTicks();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const long after = holder.CpuTicks();
        std::printf("runtime_status with the holder: %s\n",
                    ReadLine(device / "power" / "runtime_status").c_str());
        std::printf("holder CPU over %d s idle: %ld ticks (%ld per second)\n", seconds,
                    after - before, ::sysconf(_SC_CLK_TCK));
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    std::printf("runtime_status after the holder ended: %s\n",
                ReadLine(device / "power" / "runtime_status").c_str());
    return 0;
}

}  // namespace
}  // namespace tokendev::bench

int main(int argc, char** argv) {
    // hold_bench idle TOKENCTL SECONDS: the holder's idle cost instead of the rows.
    if (argc == 4 && std::string(argv[1]) == "idle") {
        ::unsetenv("TOKENDEV_VIRTUAL");
        return tokendev::bench::Idle(argv[2], std::atoi(argv[3]));
    }
    if (!tokendev::bench::ParseBenchmarkArguments(argc, argv))
        return 1;
    if (::access("/sys/devices/platform/vhci_hcd.0/attach", W_OK) != 0) {
        std::fputs(
            "hold_bench: no USB/IP host controller here; scripts/bench runs it in the QEMU "
            "guest\n",
            stderr);
        return 0;
    }
    ::unsetenv("TOKENDEV_VIRTUAL");
    // HOLD_BENCH_TOKENCTL: run the rows beside `tokenctl hold` on the token.
    const char* tokenctl = std::getenv("HOLD_BENCH_TOKENCTL");
    // Pairs of the 497-command read (HOLD_BENCH_READ_PAIRS): each is about a second in the guest.
    const char* reads = std::getenv("HOLD_BENCH_READ_PAIRS");
    {
        tokendev::bench::GuestListing usb(true);
        if (!usb.Arrange(1)) {
            std::fputs("hold_bench: the token did not come up\n", stderr);
            return 1;
        }
        std::optional<tokendev::bench::Holder> holder;
        if (tokenctl != nullptr) {
            holder.emplace(tokenctl, usb.tokenNode());
            if (!holder->Holds(usb.tokenNode())) {
                std::fputs("hold_bench: tokenctl hold did not hold the node\n", stderr);
                return 1;
            }
        }
        const char* condition = std::getenv("HOLD_BENCH_CONDITION");
        tokendev::bench::Register(&usb,
                                  condition != nullptr  ? condition
                                  : tokenctl != nullptr ? "holder"
                                                        : "none",
                                  reads != nullptr ? std::max(1, std::atoi(reads)) : 9);
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
