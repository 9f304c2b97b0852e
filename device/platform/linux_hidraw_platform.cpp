// SPDX-License-Identifier: MIT
// The Linux backend: hidraw nodes, their sysfs attributes and feature-report ioctls.
#include "linux_hidraw_platform.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "backends.h"
#include "common/unique_fd.h"
#include "path_list_platform.h"
#include "report_descriptor.h"
#include "token_lock.h"

namespace tokendev {
namespace hidraw {
namespace {

// HIDP_STATUS_INVALID_PREPARSED_DATA: what HidP_GetCaps answers for data it cannot use.
constexpr std::uint32_t kHidpStatusInvalidPreparsedData = 0xC0110001;

// The ioctl number carries the transfer length in a 14-bit field.
constexpr std::size_t kMaxIoctlLength = (1u << _IOC_SIZEBITS) - 1;

constexpr std::string_view kNodePrefix = "hidraw";

// N of "hidrawN"; nullopt for any other name.
std::optional<unsigned> NodeNumber(std::string_view name) {
    if (!name.starts_with(kNodePrefix) || name.size() == kNodePrefix.size())
        return std::nullopt;
    const std::string_view digits = name.substr(kNodePrefix.size());
    unsigned number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
    return number;
}

std::optional<std::uint32_t> ParseHex32(std::string_view text) {
    if (text.empty() || text.size() > 8)
        return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::string> ReadSmallFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return text;
}

// The preparsed data of an exchange is the feature report length itself, carried in the handle
// under a tag: nothing is allocated, looked up or freed for it, and a number that was never such
// a handle is refused. kUnusableDescriptor stands for a descriptor that was read but gives no
// valid length, which GetCaps refuses as HidP_GetCaps would.
constexpr Handle kPreparsedTag = 0x7E510000;
constexpr Handle kPreparsedLengthMask = 0xFFFF;
constexpr Handle kUnusableDescriptor = 0x7E500000;

class HidrawPlatform final : public PathListPlatform {
  public:
    HidrawPlatform(std::string sysRoot, std::string devRoot)
        : sysRoot_(std::move(sysRoot)), devRoot_(std::move(devRoot)) {}

    // O_PATH opens the node without reading or writing it, so a token the user may not open is
    // still listed, and its command open is where access is refused.
    Handle OpenProbe(const char* path) override { return Keep(OpenPath(path, O_PATH | O_CLOEXEC)); }

    // One open of the node per public operation: the lock's (token_lock.h). A command's handle is
    // a duplicate of the descriptor that holds the operation's flock, never an open of the path,
    // which buys two things. The token spoken to is by construction the token locked: the path
    // is not resolved again, so a symlink pointed elsewhere or a node name taken by another token
    // meanwhile cannot lead a command to a token whose lock this operation does not hold. And no
    // command waits in the kernel's open of a node (usbhid's first-open sleep, the lock around
    // hidraw opens that queued commands to different tokens behind each other).
    // A path this call has not locked opens nothing.
    Handle OpenForCommands(const char* path) override {
        const int locked = locks_.Locked(path);
        if (locked < 0)
            return kInvalidHandle;
        UniqueFd fd(::fcntl(locked, F_DUPFD_CLOEXEC, 0));
        if (fd.get() < 0)
            return kInvalidHandle;
        // A descriptor outlives its device: once the token has gone, every hidraw ioctl on it
        // fails with ENODEV, this one (which moves no report) included, and the command finds no
        // device, as an open of a gone node would. While the descriptor is open the kernel keeps
        // the node's number for it, so a token that comes later gets another and is never reached
        // through it. Other errors (a node that is no hidraw) are left to the exchange.
        hidraw_devinfo info{};
        if (::ioctl(fd.get(), HIDIOCGRAWINFO, &info) != 0 && errno == ENODEV)
            return kInvalidHandle;
        return Keep(std::move(fd));
    }
    // Only what this backend handed out is closed here.
    void CloseDevice(Handle device) override {
        std::erase_if(devices_, [device](const UniqueFd& fd) { return fd.get() == device; });
    }

    bool GetAttributes(Handle device, std::uint16_t& vendor, std::uint16_t& product) override {
        const int fd = FdOf(device);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
            return false;
        const std::filesystem::path node =
            std::filesystem::path(sysRoot_) / "dev" / "char" /
            (std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
        // Only hidraw nodes carry a HID device's identity.
        std::error_code error;
        const std::filesystem::path subsystem =
            std::filesystem::read_symlink(node / "subsystem", error);
        if (error || subsystem.filename() != "hidraw")
            return false;
        const auto uevent = ReadSmallFile(node / "device" / "uevent");
        if (!uevent)
            return false;
        const auto id = ParseHidId(*uevent);
        if (!id || id->vendor > 0xFFFF || id->product > 0xFFFF)
            return false;
        vendor = static_cast<std::uint16_t>(id->vendor);
        product = static_cast<std::uint16_t>(id->product);
        return true;
    }

    // The descriptor is read and parsed afresh for every exchange, as the platform's preparsed
    // data is: two ioctls that move no report, and a parse of a few dozen bytes.
    Handle GetPreparsedData(Handle device) override {
        const int fd = FdOf(device);
        if (fd < 0)
            return kInvalidHandle;
        int size = 0;
        if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) != 0 || size < 0 ||
            size > HID_MAX_DESCRIPTOR_SIZE) {
            return kInvalidHandle;
        }
        hidraw_report_descriptor descriptor;  // the ioctl fills its first `size` bytes
        descriptor.size = static_cast<std::uint32_t>(size);
        if (::ioctl(fd, HIDIOCGRDESC, &descriptor) != 0)
            return kInvalidHandle;
        const auto lengths = hid::ParseReportLengths(
            std::span<const std::uint8_t>(descriptor.value, static_cast<std::size_t>(size)));
        if (!lengths)
            return kUnusableDescriptor;
        return kPreparsedTag | static_cast<Handle>(lengths->feature);
    }

    std::uint32_t GetCaps(Handle preparsed, std::uint16_t& featureReportByteLength) override {
        if ((preparsed & ~kPreparsedLengthMask) != kPreparsedTag)
            return kHidpStatusInvalidPreparsedData;
        featureReportByteLength = static_cast<std::uint16_t>(preparsed & kPreparsedLengthMask);
        return kHidpStatusSuccess;
    }

    void FreePreparsedData(Handle) override {}

    bool SetFeature(Handle device, std::span<const std::uint8_t> report) override {
        const int fd = FdOf(device);
        if (fd < 0 || report.empty() || report.size() > kMaxIoctlLength)
            return false;
        // The ioctl's argument is not const, but for a set-feature the kernel only reads it.
        auto* data = const_cast<std::uint8_t*>(report.data());
        const int sent = ::ioctl(fd, HIDIOCSFEATURE(report.size()), data);
        return sent >= 0 && static_cast<std::size_t>(sent) == report.size();
    }

    bool GetFeature(Handle device, std::span<std::uint8_t> report, std::size_t& received) override {
        const int fd = FdOf(device);
        if (fd < 0 || report.empty() || report.size() > kMaxIoctlLength)
            return false;
        // byte 0 carries the requested report number in and the device's first byte out.
        const int count = ::ioctl(fd, HIDIOCGFEATURE(report.size()), report.data());
        // The kernel says how many bytes the device answered (a reply report shorter than the
        // longest feature report, or a token that answers short, comes back short); which of them
        // the command can use is the report exchange's call.
        if (count < 0 || static_cast<std::size_t>(count) > report.size())
            return false;
        received = static_cast<std::size_t>(count);
        return true;
    }

    // The lock is the token's node: see token_lock.h.
    Handle OpenLock(const char*) override { return kInvalidHandle; }
    bool LocksEachToken() const override { return true; }
    Handle OpenTokenLock(const char* path) override { return locks_.Open(path); }
    bool WaitLock(Handle lock) override { return TokenLocks::Wait(lock); }
    void ReleaseLock(Handle lock) override { TokenLocks::Release(lock); }
    void CloseLock(Handle) override {}

  private:
    // The hidraw nodes in the order of their numbers.
    bool ListPaths(std::vector<std::string>& paths) override {
        std::error_code error;
        const std::filesystem::path classDir = std::filesystem::path(sysRoot_) / "class" / "hidraw";
        std::filesystem::directory_iterator it(classDir, error);
        if (error) {
            // No hidraw class at all means no HID interfaces, not a failure.
            return error == std::errc::no_such_file_or_directory;
        }
        std::vector<std::pair<unsigned, std::string>> nodes;
        for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
            std::string name = it->path().filename().string();
            if (const auto number = NodeNumber(name))
                nodes.emplace_back(*number, std::move(name));
        }
        if (error)
            return false;
        std::sort(nodes.begin(), nodes.end());
        paths.reserve(nodes.size());
        for (const auto& [number, name] : nodes)
            paths.push_back((std::filesystem::path(devRoot_) / name).string());
        return true;
    }

    static UniqueFd OpenPath(const char* path, int flags) {
        return UniqueFd(path == nullptr ? -1 : ::open(path, flags));
    }

    Handle Keep(UniqueFd fd) {
        if (fd.get() < 0)
            return kInvalidHandle;
        const Handle handle = fd.get();
        devices_.push_back(std::move(fd));
        return handle;
    }

    int FdOf(Handle device) const {
        const bool ours = std::any_of(devices_.begin(), devices_.end(),
                                      [device](const UniqueFd& fd) { return fd.get() == device; });
        return ours ? static_cast<int>(device) : -1;
    }

    // Kept as text: a path object splits itself into components when made, at every command.
    const std::string sysRoot_;
    const std::string devRoot_;
    // The locks first: the commands' duplicates go before the descriptors they were made from.
    TokenLocks locks_;
    // Every probe and command descriptor handed out; whatever the caller leaves open is closed
    // with the backend.
    std::vector<UniqueFd> devices_;
};

}  // namespace

std::optional<HidId> ParseHidId(std::string_view uevent) {
    constexpr std::string_view kKey = "HID_ID=";
    std::size_t lineStart = 0;
    while (lineStart < uevent.size()) {
        std::size_t lineEnd = uevent.find('\n', lineStart);
        if (lineEnd == std::string_view::npos)
            lineEnd = uevent.size();
        const std::string_view line = uevent.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        if (!line.starts_with(kKey))
            continue;

        std::array<std::uint32_t, 3> fields{};
        std::string_view rest = line.substr(kKey.size());
        for (std::size_t k = 0; k < fields.size(); ++k) {
            const std::size_t colon = rest.find(':');
            const bool last = k + 1 == fields.size();
            if (last != (colon == std::string_view::npos))
                return std::nullopt;
            const auto value = ParseHex32(rest.substr(0, colon));
            if (!value)
                return std::nullopt;
            fields[k] = *value;
            if (!last)
                rest = rest.substr(colon + 1);
        }
        return HidId{fields[0], fields[1], fields[2]};
    }
    return std::nullopt;
}

std::unique_ptr<Platform> MakeHidrawPlatform(std::string sysRoot, std::string devRoot) {
    return std::make_unique<HidrawPlatform>(std::move(sysRoot), std::move(devRoot));
}

}  // namespace hidraw

std::unique_ptr<Platform> MakeNativePlatform() {
    return hidraw::MakeHidrawPlatform("/sys", "/dev");
}

}  // namespace tokendev
