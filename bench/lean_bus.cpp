// SPDX-License-Identifier: MIT
#include "lean_bus.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "common/token_identity.h"
#include "path_list.h"

namespace tokendev::bench {
namespace {

// Find accepts only paths with this prefix followed by the interface's index in interfaces_; for
// example, "lean/2" is the third interface added.
constexpr std::string_view kPathPrefix = "lean/";

}  // namespace

const std::string& LeanBus::AddToken(const soft_token::TokenState& state) {
    // The token's report length is narrowed to 16 bits here, and FeatureReportLength returns that
    // value to the library.
    return Add({{},
                kTokenVendorId,
                kTokenProductId,
                static_cast<std::uint16_t>(state.reportLength),
                std::make_unique<soft_token::TokenModel>(state)});
}

const std::string& LeanBus::AddOtherInterface(std::uint16_t vendor, std::uint16_t product) {
    // Other interfaces get report length 9 and no model, so Probe answers for them but every
    // SetFeature and GetFeature on them returns false.
    return Add({{}, vendor, product, 9, nullptr});
}

const std::string& LeanBus::Add(Interface iface) {
    // The path is built from the count before the push, so the digits in each path equal its
    // position in interfaces_.
    iface.path = std::string(kPathPrefix) + std::to_string(interfaces_.size());
    interfaces_.push_back(std::move(iface));
    return interfaces_.back().path;
}

// A token's open: its model, at once.
class LeanBus::LeanDevice final : public Device {
  public:
    // The device keeps references to the bus's own record and counter, so sends through every
    // device opened on the bus add to Sends().
    LeanDevice(Interface& iface, std::uint64_t& sends) : iface_(iface), sends_(sends) {}

    std::optional<std::size_t> FeatureReportLength() override { return iface_.reportLength; }
    bool SetFeature(std::span<const std::uint8_t> report) override {
        if (iface_.model == nullptr)
            return false;
        // The send is counted before the model answers, so a report the model rejects still counts
        // as a transfer.
        ++sends_;
        return iface_.model->SetFeature(report);
    }
    bool GetFeature(std::span<std::uint8_t> report, std::size_t& received) override {
        if (iface_.model == nullptr || !iface_.model->GetFeature(report))
            return false;
        // The model fills the whole span, so received is always the full requested length.
        received = report.size();
        return true;
    }

  private:
    Interface& iface_;
    std::uint64_t& sends_;
};

namespace {

// The no-op lock, and the flock of a file opened for the operation and closed after it.
class NoLock final : public Lock {
  public:
    bool Take() override { return true; }
};

class FileLock final : public Lock {
  public:
    explicit FileLock(int fd) : fd_(fd) {}
    ~FileLock() override {
        if (taken_)
            ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool Take() override {
        int rc;
        // An flock interrupted by a signal is retried, so only a real failure reaches Take's
        // result.
        do {
            rc = ::flock(fd_, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        // The destructor unlocks only when this succeeded, but it closes the descriptor in every
        // case.
        taken_ = rc == 0;
        return taken_;
    }

  private:
    int fd_;
    bool taken_ = false;
};

}  // namespace

// The index is in the path itself, so finding an interface costs the same wherever it is listed.
LeanBus::Interface* LeanBus::Find(const char* path) {
    const std::string_view text = path == nullptr ? std::string_view{} : path;
    if (!text.starts_with(kPathPrefix))
        return nullptr;
    std::size_t index = 0;
    const auto digits = text.substr(kPathPrefix.size());
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // Examples: "lean/1x" leaves characters after the digits, "lean/" gives from_chars an error,
    // and "lean/7" with three interfaces is out of range; each returns null.
    if (error != std::errc{} || end != digits.data() + digits.size() || index >= interfaces_.size())
        return nullptr;
    return &interfaces_[index];
}

std::unique_ptr<InterfaceList> LeanBus::ListInterfaces() {
    std::vector<std::string> paths;
    paths.reserve(interfaces_.size());
    for (const Interface& iface : interfaces_)
        paths.push_back(iface.path);
    return std::make_unique<PathList>(std::move(paths));
}

std::optional<DeviceIdentity> LeanBus::Probe(const char* path) {
    const Interface* iface = Find(path);
    if (iface == nullptr)
        return std::nullopt;
    return DeviceIdentity{iface->vendor, iface->product};
}

std::unique_ptr<Device> LeanBus::OpenForCommands(const char* path) {
    Interface* iface = Find(path);
    if (iface == nullptr)
        return nullptr;
    return std::make_unique<LeanDevice>(*iface, sends_);
}

// With Lock::System one temporary file is made here and shared by every token; if mkstemp fails,
// lockFile_ stays empty and each later OpenLock reports kNoToken.
LeanBus::LeanBus(Lock lock) : lock_(lock) {
    if (lock_ != Lock::System)
        return;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lean-lock-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd >= 0) {
        ::close(fd);
        lockFile_ = pattern;
    }
}

LeanBus::~LeanBus() {
    if (!lockFile_.empty())
        ::unlink(lockFile_.c_str());
}

// The token path is ignored, because all tokens on this bus share the one lock file.
LockOpening LeanBus::OpenLock(const char*) {
    if (lock_ != Lock::System)
        return {LockOpening::Result::kOpened, std::make_unique<NoLock>()};
    // A fresh open per operation, closed by FileLock's destructor, gives the open, flock, unlock
    // and close sequence of one lock take.
    const int fd = ::open(lockFile_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return {LockOpening::Result::kNoToken, nullptr};
    return {LockOpening::Result::kOpened, std::make_unique<FileLock>(fd)};
}

}  // namespace tokendev::bench
