// SPDX-License-Identifier: MIT
#include "lean_bus.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "common/token_identity.h"
#include "token_lock.h"

namespace tokendev::bench {
namespace {

constexpr std::string_view kPathPrefix = "lean/";
constexpr std::uint32_t kHidpStatusInvalidPreparsedData = 0xC0110001;

}  // namespace

const std::string& LeanBus::AddToken(const soft_token::TokenState& state) {
    return Add({{},
                kTokenVendorId,
                kTokenProductId,
                static_cast<std::uint16_t>(state.reportLength),
                std::make_unique<soft_token::TokenModel>(state)});
}

const std::string& LeanBus::AddOtherInterface(std::uint16_t vendor, std::uint16_t product) {
    return Add({{}, vendor, product, 9, nullptr});
}

const std::string& LeanBus::Add(Interface iface) {
    iface.path = std::string(kPathPrefix) + std::to_string(interfaces_.size());
    interfaces_.push_back(std::move(iface));
    return interfaces_.back().path;
}

// The index is in the path itself, so finding an interface costs the same wherever it is listed.
Handle LeanBus::HandleOf(const char* path) const {
    const std::string_view text = path == nullptr ? std::string_view{} : path;
    if (!text.starts_with(kPathPrefix))
        return kInvalidHandle;
    std::size_t index = 0;
    const auto digits = text.substr(kPathPrefix.size());
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (error != std::errc{} || end != digits.data() + digits.size() || index >= interfaces_.size())
        return kInvalidHandle;
    return kFirstDevice + static_cast<Handle>(index);
}

LeanBus::Interface* LeanBus::At(Handle device) {
    const Handle index = device - kFirstDevice;
    if (index < 0 || static_cast<std::size_t>(index) >= interfaces_.size())
        return nullptr;
    return &interfaces_[static_cast<std::size_t>(index)];
}

bool LeanBus::ListPaths(std::vector<std::string>& paths) {
    for (const Interface& iface : interfaces_)
        paths.push_back(iface.path);
    return true;
}

bool LeanBus::GetAttributes(Handle device, std::uint16_t& vendor, std::uint16_t& product) {
    const Interface* iface = At(device);
    if (iface == nullptr)
        return false;
    vendor = iface->vendor;
    product = iface->product;
    return true;
}

std::uint32_t LeanBus::GetCaps(Handle preparsed, std::uint16_t& featureReportByteLength) {
    const Interface* iface = At(preparsed);
    if (iface == nullptr)
        return kHidpStatusInvalidPreparsedData;
    featureReportByteLength = iface->reportLength;
    return kHidpStatusSuccess;
}

bool LeanBus::SetFeature(Handle device, std::span<const std::uint8_t> report) {
    Interface* iface = At(device);
    if (iface == nullptr || iface->model == nullptr)
        return false;
    ++sends_;
    return iface->model->SetFeature(report);
}

bool LeanBus::GetFeature(Handle device, std::span<std::uint8_t> report, std::size_t& received) {
    Interface* iface = At(device);
    if (iface == nullptr || iface->model == nullptr || !iface->model->GetFeature(report))
        return false;
    received = report.size();
    return true;
}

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

Handle LeanBus::OpenLock(const char*) {
    return lock_ == Lock::System ? kInvalidHandle : kNoLock;
}

Handle LeanBus::OpenTokenLock(const char*) {
    const int fd = ::open(lockFile_.c_str(), O_RDWR | O_CLOEXEC);
    return fd < 0 ? kTokenAbsent : fd;
}

bool LeanBus::WaitLock(Handle lock) {
    return lock_ == Lock::System ? TokenLocks::Wait(lock) : lock == kNoLock;
}

void LeanBus::ReleaseLock(Handle lock) {
    if (lock_ == Lock::System)
        TokenLocks::Release(lock);
}

void LeanBus::CloseLock(Handle lock) {
    if (lock_ == Lock::System)
        ::close(static_cast<int>(lock));
}

}  // namespace tokendev::bench
