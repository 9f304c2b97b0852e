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
#include "path_list.h"
#include "report_descriptor.h"
#include "token_lock.h"

namespace tokendev {
namespace hidraw {
namespace {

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

// One command's handle: a duplicate of the descriptor that holds the operation's flock.
class HidrawDevice final : public Device {
  public:
    // firstSize: the report descriptor's size, asked when the command opened, for its first
    // exchange; nullopt when that ask failed (the exchange asks again, and fails).
    HidrawDevice(UniqueFd fd, std::optional<int> firstSize)
        : fd_(std::move(fd)), firstSize_(firstSize) {}

    // The descriptor is read and parsed afresh for every exchange, as the platform's preparsed
    // data is: two ioctls that move no report, and a parse of a few dozen bytes. The first
    // exchange's size is the one the open asked: the size cannot change under this descriptor,
    // which pins the bound device, so asking it again would only cost an ioctl.
    std::optional<std::size_t> FeatureReportLength() override {
        int size = 0;
        if (firstSize_) {
            size = *firstSize_;
            firstSize_.reset();
        } else if (::ioctl(fd_.get(), HIDIOCGRDESCSIZE, &size) != 0) {
            return std::nullopt;
        }
        if (size < 0 || size > HID_MAX_DESCRIPTOR_SIZE)
            return std::nullopt;
        hidraw_report_descriptor descriptor;  // the ioctl fills its first `size` bytes
        descriptor.size = static_cast<std::uint32_t>(size);
        if (::ioctl(fd_.get(), HIDIOCGRDESC, &descriptor) != 0)
            return std::nullopt;
        const auto lengths = hid::ParseReportLengths(
            std::span<const std::uint8_t>(descriptor.value, static_cast<std::size_t>(size)));
        if (!lengths)
            return std::nullopt;
        return lengths->feature;
    }

    bool SetFeature(std::span<const std::uint8_t> report) override {
        if (report.empty() || report.size() > kMaxIoctlLength)
            return false;
        // The ioctl's argument is not const, but for a set-feature the kernel only reads it.
        auto* data = const_cast<std::uint8_t*>(report.data());
        const int sent = ::ioctl(fd_.get(), HIDIOCSFEATURE(report.size()), data);
        return sent >= 0 && static_cast<std::size_t>(sent) == report.size();
    }

    bool GetFeature(std::span<std::uint8_t> report, std::size_t& received) override {
        if (report.empty() || report.size() > kMaxIoctlLength)
            return false;
        // byte 0 carries the requested report number in and the device's first byte out.
        const int count = ::ioctl(fd_.get(), HIDIOCGFEATURE(report.size()), report.data());
        // The kernel says how many bytes the device answered (a reply report shorter than the
        // longest feature report, or a token that answers short, comes back short); which of them
        // the command can use is the report exchange's call.
        if (count < 0 || static_cast<std::size_t>(count) > report.size())
            return false;
        received = static_cast<std::size_t>(count);
        return true;
    }

  private:
    UniqueFd fd_;
    std::optional<int> firstSize_;
};

class HidrawPlatform final : public Platform {
  public:
    HidrawPlatform(std::string sysRoot, std::string devRoot)
        : sysRoot_(std::move(sysRoot)), devRoot_(std::move(devRoot)) {}

    // The hidraw nodes in the order of their numbers.
    std::unique_ptr<InterfaceList> ListInterfaces() override {
        std::error_code error;
        const std::filesystem::path classDir = std::filesystem::path(sysRoot_) / "class" / "hidraw";
        std::filesystem::directory_iterator it(classDir, error);
        if (error) {
            // No hidraw class at all means no HID interfaces, not a failure.
            if (error != std::errc::no_such_file_or_directory)
                return nullptr;
            return std::make_unique<PathList>(std::vector<std::string>{});
        }
        std::vector<std::pair<unsigned, std::string>> nodes;
        for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
            std::string name = it->path().filename().string();
            if (const auto number = NodeNumber(name))
                nodes.emplace_back(*number, std::move(name));
        }
        if (error)
            return nullptr;
        std::sort(nodes.begin(), nodes.end());
        std::vector<std::string> paths;
        paths.reserve(nodes.size());
        for (const auto& [number, name] : nodes)
            paths.push_back((std::filesystem::path(devRoot_) / name).string());
        return std::make_unique<PathList>(std::move(paths));
    }

    // O_PATH opens the node without reading or writing it, so a token the user may not open is
    // still listed, and its command open is where access is refused.
    std::optional<DeviceIdentity> Probe(const char* path) override {
        if (path == nullptr)
            return std::nullopt;
        const UniqueFd fd(::open(path, O_PATH | O_CLOEXEC));
        struct stat st {};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISCHR(st.st_mode))
            return std::nullopt;
        const std::filesystem::path node =
            std::filesystem::path(sysRoot_) / "dev" / "char" /
            (std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
        // Only hidraw nodes carry a HID device's identity.
        std::error_code error;
        const std::filesystem::path subsystem =
            std::filesystem::read_symlink(node / "subsystem", error);
        if (error || subsystem.filename() != "hidraw")
            return std::nullopt;
        const auto uevent = ReadSmallFile(node / "device" / "uevent");
        if (!uevent)
            return std::nullopt;
        const auto id = ParseHidId(*uevent);
        if (!id || id->vendor > 0xFFFF || id->product > 0xFFFF)
            return std::nullopt;
        return DeviceIdentity{static_cast<std::uint16_t>(id->vendor),
                              static_cast<std::uint16_t>(id->product)};
    }

    // One open of the node per public operation: the lock's (token_lock.h). A command's handle is
    // a duplicate of the descriptor that holds the operation's flock, never an open of the path,
    // which buys two things. The token spoken to is by construction the token locked: the path
    // is not resolved again, so a symlink pointed elsewhere or a node name taken by another token
    // meanwhile cannot lead a command to a token whose lock this operation does not hold. And no
    // command waits in the kernel's open of a node (usbhid's first-open sleep, the lock around
    // hidraw opens that queued commands to different tokens behind each other).
    // A path this call has not locked opens nothing.
    std::unique_ptr<Device> OpenForCommands(const char* path) override {
        const int locked = locks_.Locked(path);
        if (locked < 0)
            return nullptr;
        UniqueFd fd(::fcntl(locked, F_DUPFD_CLOEXEC, 0));
        if (fd.get() < 0)
            return nullptr;
        // A descriptor outlives its device: once the token has gone, every hidraw ioctl on it
        // fails with ENODEV, and the command finds no device, as an open of a gone node would.
        // While the descriptor is open the kernel keeps the node's number for it, so a token
        // that comes later gets another and is never reached through it. The ioctl asked is the
        // first exchange's own, the report descriptor's size, which that exchange then uses: the
        // check costs the command no ioctl of its own. Other errors (a node that is no hidraw)
        // are left to the exchange.
        int size = 0;
        if (::ioctl(fd.get(), HIDIOCGRDESCSIZE, &size) != 0) {
            if (errno == ENODEV)
                return nullptr;
            return std::make_unique<HidrawDevice>(std::move(fd), std::nullopt);
        }
        return std::make_unique<HidrawDevice>(std::move(fd), size);
    }

    // The lock is the token's node: see token_lock.h.
    bool LocksEachToken() const override { return true; }
    LockOpening OpenLock(const char* tokenPath) override { return locks_.Open(tokenPath); }

  private:
    // Kept as text: a path object splits itself into components when made, at every command.
    const std::string sysRoot_;
    const std::string devRoot_;
    // The locked descriptors, closed with the backend at the end of the C call; the commands'
    // duplicates and the lock objects go before it.
    TokenLocks locks_;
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
