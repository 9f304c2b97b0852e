// SPDX-License-Identifier: MIT
// What each system call of a public QueryVersion costs on a token's hidraw node, in the QEMU guest
// (token-emulator through uhid), and what the library's own work adds to the exact sequence of
// those calls. The sequence is the one strace shows for one QueryVersion on a path:
//   open, flock(LOCK_EX), fcntl(F_DUPFD_CLOEXEC), ioctl(HIDIOCGRAWINFO),
//   ioctl(HIDIOCGRDESCSIZE), ioctl(HIDIOCGRDESC), ioctl(HIDIOCSFEATURE),
//   ioctl(HIDIOCGRDESCSIZE), ioctl(HIDIOCGRDESC), ioctl(HIDIOCGFEATURE),
//   close(dup), flock(LOCK_UN), close
// and hidapi's open-send-get-close makes open, ioctl(HIDIOCGRDESCSIZE), set, get, close.
// The single calls run on a descriptor opened once for the row; the sequences open the node for
// their own turn, as the library does. Uses the library's public header only.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "bench_main.h"
#include "guest_devices.h"
#include "paired.h"
#include "tokendev/tokendev.h"

namespace tokendev::bench {
namespace {

// token-emulator's feature report length (report number included).
constexpr std::size_t kLength = 65;

bool ReadDescriptorSize(int fd) {
    int size = 0;
    return ::ioctl(fd, HIDIOCGRDESCSIZE, &size) == 0 && size > 0;
}

// The two ioctls that learn the report length: the size, then the descriptor itself.
bool ReadDescriptor(int fd) {
    int size = 0;
    if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) != 0 || size <= 0 || size > HID_MAX_DESCRIPTOR_SIZE)
        return false;
    hidraw_report_descriptor descriptor;
    descriptor.size = static_cast<std::uint32_t>(size);
    return ::ioctl(fd, HIDIOCGRDESC, &descriptor) == 0;
}

bool RawInfo(int fd) {
    hidraw_devinfo info{};
    return ::ioctl(fd, HIDIOCGRAWINFO, &info) == 0;
}

bool Send(int fd) {
    std::array<std::uint8_t, kLength> report{};
    report[0] = 2;
    report[1] = 0x01;  // query version
    return ::ioctl(fd, HIDIOCSFEATURE(report.size()), report.data()) ==
           static_cast<int>(report.size());
}

bool Receive(int fd) {
    std::array<std::uint8_t, kLength> reply{};
    reply[0] = 1;
    return ::ioctl(fd, HIDIOCGFEATURE(reply.size()), reply.data()) > 0;
}

bool DupClose(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return copy >= 0 && ::close(copy) == 0;
}

bool FlockTakeRelease(int fd) {
    return ::flock(fd, LOCK_EX) == 0 && ::flock(fd, LOCK_UN) == 0;
}

// Which of the library's calls a bare sequence leaves out.
struct Sequence {
    bool rawInfo = true;      // the ENODEV check on the command's duplicate
    bool unlock = true;       // LOCK_UN before the close that drops the flock anyway
    int descriptorReads = 2;  // length queries per command (one per report)
    bool lock = true;         // open's flock and the command's duplicate
};

// One QueryVersion's system calls, bare, on a node opened for this turn.
bool BareQuery(const std::string& node, const Sequence& s) {
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    bool ok = !s.lock || ::flock(fd, LOCK_EX) == 0;
    const int command = s.lock ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : fd;
    ok = ok && command >= 0;
    if (ok && s.rawInfo)
        ok = RawInfo(command);
    ok = ok && (s.descriptorReads < 1 || ReadDescriptor(command)) && Send(command) &&
         (s.descriptorReads < 2 || ReadDescriptor(command)) && Receive(command);
    if (s.lock && command >= 0)
        ::close(command);
    if (s.lock && s.unlock)
        ::flock(fd, LOCK_UN);
    ::close(fd);
    return ok;
}

// hidapi's open-send-get-close as system calls: open, the descriptor size, set, get, close.
bool HidapiCalls(const std::string& node) {
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ReadDescriptorSize(fd) && Send(fd) && Receive(fd);
    ::close(fd);
    return ok;
}

bool PublicQuery(const std::string& node) {
    std::int32_t version = 0;
    return ::QueryVersion(&version, node.c_str()) == StatusOk;
}

using Call = std::function<bool(int fd)>;

// One call (or one call and its undoing) in a loop on a descriptor opened for the row.
void Single(benchmark::State& state, GuestListing* listing, Call call) {
    if (!listing->Arrange(1))
        return state.SkipWithError("the token did not come up");
    const int fd = ::open(listing->tokenNode().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return state.SkipWithError("the node does not open");
    bool ok = true;
    for (auto _ : state) {
        ok = call(fd);
        if (!ok)
            break;
    }
    ::close(fd);
    if (!ok)
        state.SkipWithError("the call failed");
}

// open and close of the node with nothing else holding it (its first open each time).
void OpenClose(benchmark::State& state, GuestListing* listing) {
    if (!listing->Arrange(1))
        return state.SkipWithError("the token did not come up");
    const std::string node = listing->tokenNode();
    bool ok = true;
    for (auto _ : state) {
        const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
        ok = fd >= 0 && ::close(fd) == 0;
        if (!ok)
            break;
    }
    if (!ok)
        state.SkipWithError("the node does not open");
}

using Exchange = std::function<bool(const std::string& node)>;

void PairedRow(benchmark::State& state, GuestListing* listing, Exchange ours, Exchange theirs) {
    if (!listing->Arrange(1))
        return state.SkipWithError("the token did not come up");
    const std::string node = listing->tokenNode();
    const PairedTimes times = TimePairs(
        state, [&] { return ours(node); }, [&] { return theirs(node); });
    if (!times.ok)
        return state.SkipWithError("an exchange failed");
    state.counters["ours_us"] = Median(times.first);
    state.counters["theirs_us"] = Median(times.second);
    state.counters["ratio"] = Median(times.ratios);
    state.counters["pairs"] = static_cast<double>(times.ratios.size());
}

void Register(GuestListing* listing) {
    const auto single = [&](const char* name, Call call) {
        benchmark::RegisterBenchmark(name, Single, listing, std::move(call))->UseRealTime();
    };
    benchmark::RegisterBenchmark("Calls/open_close", OpenClose, listing)->UseRealTime();
    single("Calls/flock_take_release", FlockTakeRelease);
    single("Calls/dup_close", DupClose);
    single("Calls/HIDIOCGRAWINFO", RawInfo);
    single("Calls/HIDIOCGRDESCSIZE", ReadDescriptorSize);
    single("Calls/length_query", ReadDescriptor);  // HIDIOCGRDESCSIZE and HIDIOCGRDESC
    single("Calls/set_get", [](int fd) { return Send(fd) && Receive(fd); });

    const auto paired = [&](const char* name, Exchange ours, Exchange theirs) {
        benchmark::RegisterBenchmark(name, PairedRow, listing, std::move(ours), std::move(theirs))
            ->UseRealTime();
    };
    const auto bare = [](Sequence s) {
        return [s](const std::string& node) { return BareQuery(node, s); };
    };
    const Sequence all{};
    Sequence mended = all;
    mended.rawInfo = false;
    mended.unlock = false;
    // The library's own work: the public call against exactly its 13 calls made bare.
    paired("Sequence/Paired/public_vs_its_13_calls", PublicQuery, bare(all));
    // What the two calls that could go buy: the 13 against the 11 left.
    paired("Sequence/Paired/13_calls_vs_11", bare(all), bare(mended));
    // The floor the operation's rules leave (lock, duplicate, a length query per report)
    // against hidapi's five calls.
    paired("Sequence/Paired/11_calls_vs_hidapi_calls", bare(mended), HidapiCalls);
    paired("Sequence/Paired/public_vs_hidapi_calls", PublicQuery, HidapiCalls);
}

}  // namespace
}  // namespace tokendev::bench

int main(int argc, char** argv) {
    if (!tokendev::bench::ParseBenchmarkArguments(argc, argv))
        return 1;
    if (!tokendev::bench::OnTheKernelPath("system_calls_bench"))
        return 0;
    {
        tokendev::bench::GuestListing listing;
        tokendev::bench::Register(&listing);
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
