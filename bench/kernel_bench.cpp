// SPDX-License-Identifier: MIT
// The real kernel path: hidraw, the kernel's HID core and uhid, with token-emulator as the token.
// Runs in the QEMU guest (scripts/bench); elsewhere it has no /dev/uhid and says so.
//
// - One raw command through our hidraw backend (open, caps, set, get, close) against the same
//   exchange through hidapi's hidraw library and through bare ioctls.
// - A whole initialisation (version, reset, both passwords: 18 commands) through the public C
//   functions against its 18 command reports sent as bare ioctl round trips on one open node.
// - LocateDevice and an empty-path command against the number of HID interfaces present.
// - The same token as a USB device on vhci_hcd (Usb/...): a raw command and the initialisation
//   paired as above, and a 496-byte read byte by byte, where usbhid's own cost per open shows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#if TOKENDEV_BENCH_HIDAPI
#include <hidapi.h>
#endif

#include "backends.h"
#include "bench_main.h"
#include "byte_area.h"
#include "common/token_identity.h"
#include "guest_devices.h"
#include "kernel_exchanges.h"
#include "paired.h"
#include "passwords_reset.h"
#include "queries.h"
#include "tokendev/tokendev.h"

namespace tokendev::bench {
namespace {

constexpr std::array<int, 7> kInterfaceCounts = {1, 2, 4, 8, 16, 32, 64};
constexpr std::uint8_t kQueryVersionCode = 0x01;

// The command reports the initialisation sends.
std::vector<std::vector<std::uint8_t>> InitialisationReports() {
    return RecordedReports(InitialiseOver);
}

std::array<std::uint8_t, kReportLength> QueryVersionReport() {
    std::array<std::uint8_t, kReportLength> report{};
    report[0] = 2;
    report[1] = kQueryVersionCode;
    return report;
}

void Locate(benchmark::State& state, GuestListing* listing) {
    const int interfaces = static_cast<int>(state.range(0));
    if (!listing->Arrange(interfaces) || HidrawNodeCount() != interfaces)
        return state.SkipWithError("the interfaces did not come up");
    StatusCode status = StatusOk;
    for (auto _ : state) {
        char path[260];
        status = ::LocateDevice(0, path);
        benchmark::DoNotOptimize(path);
    }
    if (status != StatusOk)
        state.SkipWithError("the token was not found");
    state.counters["interfaces"] = interfaces;
}

#if TOKENDEV_BENCH_HIDAPI
// What a hidapi user would do to find the token: enumerate by vendor and product.
void HidapiEnumerate(benchmark::State& state, GuestListing* listing) {
    const int interfaces = static_cast<int>(state.range(0));
    if (!listing->Arrange(interfaces) || HidrawNodeCount() != interfaces)
        return state.SkipWithError("the interfaces did not come up");
    bool found = true;
    for (auto _ : state) {
        hid_device_info* devices = hid_enumerate(kTokenVendorId, kTokenProductId);
        found = devices != nullptr && found;
        hid_free_enumeration(devices);
    }
    if (!found)
        state.SkipWithError("hidapi did not find the token");
    state.counters["interfaces"] = interfaces;
}
#endif

void EmptyPathQuery(benchmark::State& state, GuestListing* listing) {
    const int interfaces = static_cast<int>(state.range(0));
    if (!listing->Arrange(interfaces) || HidrawNodeCount() != interfaces)
        return state.SkipWithError("the interfaces did not come up");
    StatusCode status = StatusOk;
    for (auto _ : state) {
        std::int32_t version = 0;
        status = ::QueryVersion(&version, "");
        benchmark::DoNotOptimize(version);
    }
    if (status != StatusOk)
        state.SkipWithError("the query failed");
    state.counters["interfaces"] = interfaces;
}

// One exchange with the token, true when it succeeded.
using Exchange = std::function<bool()>;

// Two ways of doing the same exchange, timed in pairs (paired.h). Reports the medians of both and
// the median of their ratios.
void Paired(benchmark::State& state, const Exchange& ours, const Exchange& theirs) {
    const PairedTimes times = TimePairs(state, ours, theirs);
    if (!times.ok)
        return state.SkipWithError("an exchange failed");
    state.counters["ours_us"] = Median(times.first);
    state.counters["theirs_us"] = Median(times.second);
    state.counters["ratio"] = Median(times.ratios);
    state.counters["pairs"] = static_cast<double>(times.ratios.size());
}

// One way of doing an exchange on its own, for its plain time.
void Single(benchmark::State& state, GuestListing* listing,
            std::function<Exchange(const std::string& node)> make, double commands) {
    if (!listing->Arrange(1))
        return state.SkipWithError("the token did not come up");
    const Exchange exchange = make(listing->tokenNode());
    bool ok = true;
    for (auto _ : state) {
        ok = exchange();
        if (!ok)
            break;
    }
    if (!ok)
        state.SkipWithError("the exchange failed");
    state.counters["commands"] = commands;
}

bool LibraryRawCommand(const std::string& node) {
    const auto platform = MakeNativePlatform();
    std::int32_t version = 0;
    // A command runs on the descriptor its operation's lock opened (taken here without waiting).
    if (platform->OpenLock(node.c_str()).result != LockOpening::Result::kOpened)
        return false;
    return CmdQueryVersion(*platform, &version, node.c_str()) == StatusOk;
}

// One command with bare system calls: open, descriptorReads reads of the report descriptor, one
// round trip, close. With 0 reads it is the least any program can do; with 2 it makes the system
// calls our backend makes, without any of its own work.
bool IoctlRawCommand(const std::string& node, int descriptorReads) {
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    bool ok = fd >= 0;
    for (int k = 0; ok && k < descriptorReads; ++k)
        ok = ReadDescriptor(fd);
    ok = ok && RoundTrip(fd, QueryVersionReport());
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// One take and release of the device lock as the Linux library takes it: an flock on a
// descriptor of the token's own node.
bool NodeLockTake(const std::string& node) {
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    const bool ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::flock(fd, LOCK_UN) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// How the bare side of an initialisation sends its 18 command reports.
enum class BareCalls {
    kNodeKeptOpen,  // round trips on one node opened for the turn: the least the exchanges cost
    kOpenPerCall,   // the node opened once per public call, as the library opens it (4 opens)
    kAsTheLibrary,  // that, its flock, and per command a dup and two reads of the descriptor
};

// The initialisation's command reports sent with bare system calls, without the library.
class BareInitialisation {
  public:
    BareInitialisation(std::string node, BareCalls calls)
        : node_(std::move(node)), calls_(calls), reports_(InitialisationReports()) {}
    bool operator()() const {
        if (reports_.size() != 18)
            return false;
        if (calls_ == BareCalls::kNodeKeptOpen)
            return ReportsOnNodeOpenInTurn(node_, reports_);
        return ReportsPerCall(node_, reports_, kInitialisationCallStarts,
                              calls_ == BareCalls::kAsTheLibrary ? BareOpens::kAsTheLibrary
                                                                 : BareOpens::kOncePerCall);
    }

  private:
    std::string node_;
    BareCalls calls_;
    std::vector<std::vector<std::uint8_t>> reports_;
};

// The public QueryVersion, lock and all: what a program calls.
bool PublicQueryVersion(const std::string& node) {
    std::int32_t version = 0;
    return ::QueryVersion(&version, node.c_str()) == StatusOk;
}

// QueryVersion's system calls, bare: open, flock, dup, two descriptor reads, one round trip,
// close both.
bool BareQueryVersionAsTheLibrary(const std::string& node) {
    static const std::array<std::size_t, 1> kStarts = {0};
    static const Reports kReports = {
        std::vector<std::uint8_t>(QueryVersionReport().begin(), QueryVersionReport().end())};
    return ReportsPerCall(node, kReports, kStarts, BareOpens::kAsTheLibrary);
}

#if TOKENDEV_BENCH_HIDAPI
bool HidapiRawCommand(const std::string& node) {
    hid_device* device = hid_open_path(node.c_str());
    if (device == nullptr)
        return false;
    std::array<std::uint8_t, kReportLength> out = QueryVersionReport();
    std::array<std::uint8_t, kReportLength> in{};
    in[0] = 1;
    const bool ok =
        hid_send_feature_report(device, out.data(), out.size()) == static_cast<int>(out.size()) &&
        hid_get_feature_report(device, in.data(), in.size()) == static_cast<int>(in.size());
    hid_close(device);
    return ok;
}
#endif

void PairedRaw(benchmark::State& state, GuestListing* listing,
               std::function<bool(const std::string&)> ours,
               std::function<bool(const std::string&)> theirs) {
    if (!listing->Arrange(1))
        return state.SkipWithError("the token did not come up");
    const std::string node = listing->tokenNode();
    Paired(
        state, [&] { return ours(node); }, [&] { return theirs(node); });
}

// Where the backend's own time goes, one step against its bare system calls: making the backend
// object, and learning the report length (preparsed data, caps, free) on an open node.
bool MakeBackend(const std::string&) {
    const auto platform = MakeNativePlatform();
    benchmark::DoNotOptimize(platform.get());
    return platform != nullptr;
}

void PairedCaps(benchmark::State& state, GuestListing* listing) {
    if (!listing->Arrange(1))
        return state.SkipWithError("the token did not come up");
    const auto platform = MakeNativePlatform();
    const LockOpening lock = platform->OpenLock(listing->tokenNode().c_str());
    const auto device = platform->OpenForCommands(listing->tokenNode().c_str());
    const int fd = ::open(listing->tokenNode().c_str(), O_RDWR | O_CLOEXEC);
    if (lock.result != LockOpening::Result::kOpened || device == nullptr || fd < 0)
        return state.SkipWithError("the token does not open");
    Paired(
        state, [&] { return device->FeatureReportLength() == std::size_t{kReportLength}; },
        [&] { return ReadDescriptor(fd); });
    ::close(fd);
}

void PairedInitialisation(benchmark::State& state, GuestListing* listing, BareCalls calls) {
    if (!listing->Arrange(1))
        return state.SkipWithError("the token did not come up");
    const std::string node = listing->tokenNode();
    const BareInitialisation bare(node, calls);
    Paired(
        state, [&] { return Initialise(node.c_str()) == StatusOk; }, [&] { return bare(); });
}

// The user area read one ReadByte at a time: 496 public operations, each opening the node. A
// reset first restores the write password (which reads accept), whatever an initialisation run
// before left: 497 commands.
bool ByteWiseRead(const std::string& node) {
    if (::ResetDevice(node.c_str()) != StatusOk)
        return false;
    for (int address = 0; address < soft_token::kUserAreaSize; ++address) {
        std::uint8_t value = 0;
        if (::ReadByte(&value, static_cast<std::int16_t>(address), kResetHalf, kResetHalf,
                       node.c_str()) != StatusOk)
            return false;
    }
    return true;
}

// The device lock's share of a public call: one take of the node's flock against one
// QueryVersion.
void RegisterLock(GuestListing* listing) {
    using Raw = std::function<bool(const std::string&)>;
    const Raw query = [](const std::string& node) {
        std::int32_t version = 0;
        return ::QueryVersion(&version, node.c_str()) == StatusOk;
    };
    benchmark::RegisterBenchmark("Lock/Paired/node_lock_vs_query_version", PairedRaw, listing,
                                 Raw(NodeLockTake), query)
        ->UseRealTime();
}

// Public calls through usbhid as it loads by default, each against its own command reports sent
// on a node opened for the bare side's turn only: one SetWritePassword (8 commands, one public
// function) against one QueryVersion, and ReadBytes of the user area. Run in registration order
// (the password change needs the initialisation's write password, which its set-up makes).
void PairedCalls(benchmark::State& state, GuestListing* usb, std::function<bool(const char*)> ours,
                 std::function<std::vector<std::vector<std::uint8_t>>()> reports,
                 std::function<bool(const char*)> setUp) {
    if (!usb->Arrange(1))
        return state.SkipWithError("the token did not come up");
    const std::string node = usb->tokenNode();
    if (setUp && !setUp(node.c_str()))
        return state.SkipWithError("the set-up failed");
    const auto bare = reports();
    Paired(
        state, [&] { return ours(node.c_str()); },
        [&] { return ReportsOnNodeOpenInTurn(node, bare); });
}

bool SamePasswordAgain(const char* node) {
    return ::SetWritePassword(kWriteFirst, kWriteSecond, kWriteFirst, kWriteSecond, node) ==
           StatusOk;
}

bool QueryOnce(const char* node) {
    std::int32_t version = 0;
    return ::QueryVersion(&version, node) == StatusOk;
}

// Two public calls timed in pairs, after a set-up.
void PairedPublic(benchmark::State& state, GuestListing* usb, std::function<bool(const char*)> ours,
                  std::function<bool(const char*)> theirs, std::function<bool(const char*)> setUp) {
    if (!usb->Arrange(1))
        return state.SkipWithError("the token did not come up");
    const std::string node = usb->tokenNode();
    if (setUp && !setUp(node.c_str()))
        return state.SkipWithError("the set-up failed");
    Paired(
        state, [&] { return ours(node.c_str()); }, [&] { return theirs(node.c_str()); });
}

bool ResetAndReadBytes(const char* node) {
    std::array<std::uint8_t, soft_token::kUserAreaSize> bytes{};
    return ::ResetDevice(node) == StatusOk &&
           ::ReadBytes(bytes.data(), 0, soft_token::kUserAreaSize, kResetHalf, kResetHalf, node) ==
               StatusOk;
}

void RegisterUsbCalls(GuestListing* usb) {
    const auto initialised = [](const char* node) { return Initialise(node) == StatusOk; };
    // The two public calls themselves, in pairs: what a password change costs against a query.
    benchmark::RegisterBenchmark("UsbCalls/Paired/SetWritePassword_vs_QueryVersion", PairedPublic,
                                 usb, SamePasswordAgain, QueryOnce, initialised)
        ->UseRealTime();
    benchmark::RegisterBenchmark(
        "UsbCalls/Paired/QueryVersion/library_vs_ioctl", PairedCalls, usb, QueryOnce,
        [] {
            return RecordedReports([](Platform& platform, const char* path) {
                std::int32_t version = 0;
                tokendev::QueryVersion(platform, &version, path);
            });
        },
        nullptr)
        ->UseRealTime();
    benchmark::RegisterBenchmark(
        "UsbCalls/Paired/SetWritePassword/library_vs_ioctl", PairedCalls, usb, SamePasswordAgain,
        [] {
            return RecordedReports([](Platform& platform, const char* path) {
                tokendev::SetWritePassword(platform, kWriteFirst, kWriteSecond, kWriteFirst,
                                           kWriteSecond, path);
            });
        },
        initialised)
        ->UseRealTime();
    benchmark::RegisterBenchmark(
        "UsbCalls/Paired/ReadBytes496/library_vs_ioctl", PairedCalls, usb, ResetAndReadBytes,
        [] {
            return RecordedReports([](Platform& platform, const char* path) {
                std::array<std::uint8_t, soft_token::kUserAreaSize> bytes{};
                tokendev::ResetDevice(platform, path);
                tokendev::ReadBytes(platform, bytes.data(), 0, soft_token::kUserAreaSize,
                                    kResetHalf, kResetHalf, path);
            });
        },
        nullptr)
        ->UseRealTime()
        ->Iterations(2)
        ->Repetitions(1);
}

// The USB path: token-emulator --usbip, so that usbcore and usbhid stand between the library and
// the token. Run once with usbhid as it loads by default and once with quirks=0x3689:0x8762:0x400
// (HID_QUIRK_ALWAYS_POLL), which takes away the 50 ms that usbhid's open otherwise sleeps.
void RegisterUsb(GuestListing* usb) {
    using Raw = std::function<bool(const std::string&)>;
    const auto single = [&](const std::string& name, Raw raw, double commands) {
        return benchmark::RegisterBenchmark(
                   name.c_str(), Single, usb,
                   [raw](const std::string& node) -> Exchange {
                       return [raw, node] { return raw(node); };
                   },
                   commands)
            ->UseRealTime();
    };
    single("Usb/RawCommand/library", LibraryRawCommand, 1.0);
    single(
        "Usb/RawCommand/ioctl", [](const std::string& node) { return IoctlRawCommand(node, 0); },
        1.0);
#if TOKENDEV_BENCH_HIDAPI
    benchmark::RegisterBenchmark("Usb/Paired/QueryVersion/public_vs_hidapi", PairedRaw, usb,
                                 Raw(PublicQueryVersion), Raw(HidapiRawCommand))
        ->UseRealTime();
#endif
    benchmark::RegisterBenchmark("Usb/Paired/Initialisation/library_vs_ioctl", PairedInitialisation,
                                 usb, BareCalls::kNodeKeptOpen)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Usb/Paired/Initialisation/library_vs_ioctl_open_per_call",
                                 PairedInitialisation, usb, BareCalls::kOpenPerCall)
        ->UseRealTime();
    // Seconds per run without the quirk: one run is the figure.
    single("Usb/ByteWiseRead496/library", ByteWiseRead, soft_token::kUserAreaSize)->Iterations(1);
}

void Register(GuestListing* listing) {
    using Raw = std::function<bool(const std::string&)>;
    const Raw library = LibraryRawCommand;
    const auto ioctl = [](int descriptorReads) -> Raw {
        return [descriptorReads](const std::string& node) {
            return IoctlRawCommand(node, descriptorReads);
        };
    };
    const auto single = [&](const std::string& name, Raw raw) {
        benchmark::RegisterBenchmark(
            name.c_str(), Single, listing,
            [raw](const std::string& node) -> Exchange {
                return [raw, node] { return raw(node); };
            },
            1.0)
            ->UseRealTime();
    };
    const auto paired = [&](const std::string& name, Raw ours, Raw theirs) {
        benchmark::RegisterBenchmark(name.c_str(), PairedRaw, listing, std::move(ours),
                                     std::move(theirs))
            ->UseRealTime();
    };

    single("Kernel/RawCommand/library", library);
    benchmark::RegisterBenchmark(
        "Kernel/ByteWiseRead496/library", Single, listing,
        [](const std::string& node) -> Exchange { return [node] { return ByteWiseRead(node); }; },
        double{soft_token::kUserAreaSize})
        ->UseRealTime()
        ->Iterations(1);
    single("Kernel/RawCommand/ioctl", ioctl(0));
#if TOKENDEV_BENCH_HIDAPI
    const Raw hidapi = HidapiRawCommand;
    single("Kernel/RawCommand/hidapi", hidapi);
    // The public operation, its lock included, against what a hidapi program does.
    paired("Kernel/Paired/QueryVersion/public_vs_hidapi", PublicQueryVersion, hidapi);
    // The rungs between: what the system calls alone cost against hidapi.
    for (const int reads : {0, 1, 2})
        paired("Kernel/Paired/RawCommand/ioctl" + std::to_string(reads) + "_vs_hidapi",
               ioctl(reads), hidapi);
#endif
    // The library's own work: the public operation against exactly its system calls, bare.
    paired("Kernel/Paired/QueryVersion/public_vs_its_system_calls", PublicQueryVersion,
           BareQueryVersionAsTheLibrary);
    // Making the backend object, on its own (there is nothing to pair it with).
    single("Kernel/Backend/make_platform", MakeBackend);
    benchmark::RegisterBenchmark("Kernel/Paired/Backend/caps_vs_descriptor_ioctls", PairedCaps,
                                 listing)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Kernel/Paired/Initialisation/library_vs_ioctl",
                                 PairedInitialisation, listing, BareCalls::kNodeKeptOpen)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Kernel/Paired/Initialisation/library_vs_ioctl_open_per_call",
                                 PairedInitialisation, listing, BareCalls::kOpenPerCall)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Kernel/Paired/Initialisation/library_vs_bare_calls",
                                 PairedInitialisation, listing, BareCalls::kAsTheLibrary)
        ->UseRealTime();

    auto* locate = benchmark::RegisterBenchmark("Kernel/LocateDevice", Locate, listing);
    auto* query = benchmark::RegisterBenchmark("Kernel/EmptyPathQuery", EmptyPathQuery, listing);
#if TOKENDEV_BENCH_HIDAPI
    auto* enumerate =
        benchmark::RegisterBenchmark("Kernel/HidapiEnumerate", HidapiEnumerate, listing);
#endif
    for (const int n : kInterfaceCounts) {
        locate->Arg(n);
        query->Arg(n);
#if TOKENDEV_BENCH_HIDAPI
        enumerate->Arg(n);
#endif
    }
    locate->UseRealTime();
    query->UseRealTime();
#if TOKENDEV_BENCH_HIDAPI
    enumerate->UseRealTime();
#endif
}

}  // namespace
}  // namespace tokendev::bench

int main(int argc, char** argv) {
    if (!tokendev::bench::ParseBenchmarkArguments(argc, argv))
        return 1;
    if (!tokendev::bench::OnTheKernelPath("kernel_bench"))
        return 0;
#if TOKENDEV_BENCH_HIDAPI
    hid_init();
#endif
    {
        tokendev::bench::GuestListing listing;
        tokendev::bench::GuestListing usb(true);
        tokendev::bench::Register(&listing);
        tokendev::bench::RegisterUsb(&usb);
        tokendev::bench::RegisterLock(&listing);
        tokendev::bench::RegisterUsbCalls(&usb);
        benchmark::RunSpecifiedBenchmarks();
    }
#if TOKENDEV_BENCH_HIDAPI
    hid_exit();
#endif
    benchmark::Shutdown();
    return 0;
}
