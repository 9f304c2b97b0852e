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
#include "path_list_platform.h"
#include "report_descriptor.h"
#include "token_lock.h"
#include "common/unique_fd.h"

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

// What the backend has handed out, by handle. A command holds one device and one or two
// preparsed records at a time: they live in the table itself, so that no command allocates for
// them; a caller holding more spills into a list.
template <typename T>
class HandleTable {
  public:
    void Add(Handle handle, T value) {
        for (auto& slot : slots_) {
            if (!slot) {
                slot.emplace(handle, std::move(value));
                return;
            }
        }
        spill_.emplace_back(handle, std::move(value));
    }
    T* Find(Handle handle) { return FindIn(*this, handle); }
    const T* Find(Handle handle) const { return FindIn(*this, handle); }
    void Erase(Handle handle) {
        for (auto& slot : slots_) {
            if (slot && slot->first == handle) {
                slot.reset();
                return;
            }
        }
        std::erase_if(spill_, [handle](const auto& entry) { return entry.first == handle; });
    }

  private:
    template <typename Self>
    static auto* FindIn(Self& self, Handle handle) {
        for (auto& slot : self.slots_) {
            if (slot && slot->first == handle)
                return &slot->second;
        }
        for (auto& entry : self.spill_) {
            if (entry.first == handle)
                return &entry.second;
        }
        return static_cast<decltype(&self.spill_.front().second)>(nullptr);
    }

    std::array<std::optional<std::pair<Handle, T>>, 4> slots_;
    std::vector<std::pair<Handle, T>> spill_;
};

class HidrawPlatform final : public PathListPlatform {
  public:
    HidrawPlatform(std::string sysRoot, std::string devRoot)
        : sysRoot_(std::move(sysRoot)), devRoot_(std::move(devRoot)) {}

    // O_PATH opens the node without reading or writing it, so a token the user may not open is
    // still listed, and its command open is where access is refused.
    Handle OpenProbe(const char* path) override { return OpenDevice(path, O_PATH | O_CLOEXEC); }
    Handle OpenForCommands(const char* path) override {
        return OpenDevice(path, O_RDWR | O_CLOEXEC);
    }
    void CloseDevice(Handle device) override { devices_.Erase(device); }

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

    // The descriptor is read afresh for every exchange, as the platform's preparsed data is, but
    // only the feature report length it gives is kept: nothing of it is copied or allocated.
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
        const Handle handle = nextHandle_++;
        preparsed_.Add(handle, FeatureLength(std::span<const std::uint8_t>(
                                   descriptor.value, static_cast<std::size_t>(size))));
        return handle;
    }

    std::uint32_t GetCaps(Handle preparsed, std::uint16_t& featureReportByteLength) override {
        const auto* length = preparsed_.Find(preparsed);
        if (length == nullptr || !*length)
            return kHidpStatusInvalidPreparsedData;
        featureReportByteLength = **length;
        return kHidpStatusSuccess;
    }

    void FreePreparsedData(Handle preparsed) override { preparsed_.Erase(preparsed); }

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

    // The feature report length a descriptor gives, if it is valid. A command reads the
    // descriptor for its send and again for its receive; the second parse of the same bytes is
    // skipped, since the length depends on nothing else. Only a descriptor of a size a token's
    // has is kept for that: a larger copy would cost more than the parse it saves.
    std::optional<std::uint16_t> FeatureLength(std::span<const std::uint8_t> descriptor) {
        if (lastParsed_ && std::equal(descriptor.begin(), descriptor.end(), lastDescriptor_.begin(),
                                      lastDescriptor_.begin() + lastSize_))
            return *lastParsed_;
        const auto lengths = hid::ParseReportLengths(descriptor);
        const auto feature =
            lengths ? std::optional<std::uint16_t>(lengths->feature) : std::nullopt;
        if (descriptor.size() <= lastDescriptor_.size()) {
            std::copy(descriptor.begin(), descriptor.end(), lastDescriptor_.begin());
            lastSize_ = descriptor.size();
            lastParsed_.emplace(feature);
        }
        return feature;
    }

    Handle OpenDevice(const char* path, int flags) {
        if (path == nullptr)
            return kInvalidHandle;
        UniqueFd fd(::open(path, flags));
        if (fd.get() < 0)
            return kInvalidHandle;
        const Handle handle = fd.get();
        devices_.Add(handle, std::move(fd));
        return handle;
    }

    int FdOf(Handle device) const {
        const UniqueFd* fd = devices_.Find(device);
        return fd == nullptr ? -1 : fd->get();
    }

    // Kept as text: a path object splits itself into components when made, at every command.
    const std::string sysRoot_;
    const std::string devRoot_;
    // Everything this backend hands out; whatever the caller leaves open is closed with it.
    HandleTable<UniqueFd> devices_;
    TokenLocks locks_;
    HandleTable<std::optional<std::uint16_t>> preparsed_;  // feature report length, if valid
    // The last descriptor parsed and what it gave (left unset until then: filled by the parse).
    std::array<std::uint8_t, 256> lastDescriptor_;
    std::size_t lastSize_ = 0;
    std::optional<std::optional<std::uint16_t>> lastParsed_;
    Handle nextHandle_ = 1;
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
