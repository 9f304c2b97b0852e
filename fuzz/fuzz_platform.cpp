// SPDX-License-Identifier: MIT
#include "fuzz_platform.h"

#include <algorithm>
#include <cstring>

namespace tokendev::fuzz {
namespace {
// The constructor creates between one and this many interfaces, so every platform has at least one
// interface to pick from.
constexpr std::size_t kMaxInterfaces = 3;
}  // namespace

class FuzzPlatform::FuzzList final : public InterfaceList {
  public:
    // Construction and destruction move the platform's list count, which AllClosed reads to
    // confirm the library released the list.
    explicit FuzzList(FuzzPlatform& platform) : platform_(platform) { ++platform_.lists_; }
    ~FuzzList() override { --platform_.lists_; }
    FuzzList(const FuzzList&) = delete;
    FuzzList& operator=(const FuzzList&) = delete;

    // Ends the list when index passes the interfaces or a drawn failure hits. An interface with an
    // override returns it without writing path. Example: with two interfaces, the second marked
    // kUnreadable, index 0 gives a path, 1 gives kUnreadable, 2 gives kEnd, and a call for 3
    // traps.
    Listed Member(std::uint32_t index, std::string& path) override {
        // The walk asks 0, 1, 2, ... and stops at the first end.
        Require(index == next_ && !ended_);
        ++next_;
        const auto& interfaces = platform_.interfaces_;
        if (index >= interfaces.size() || platform_.Fails()) {
            ended_ = true;
            return Listed::kEnd;
        }
        if (const auto listed = interfaces[index].listed) {
            ended_ = *listed == Listed::kEnd;
            return *listed;
        }
        path = interfaces[index].path;
        return Listed::kPath;
    }

  private:
    FuzzPlatform& platform_;
    std::uint32_t next_ = 0;
    bool ended_ = false;
};

class FuzzPlatform::FuzzDevice final : public Device {
  public:
    // Holds a reference into interfaces_, which only the constructor fills, so the element stays
    // in place while the device lives; the device count feeds AllClosed.
    FuzzDevice(FuzzPlatform& platform, FuzzInterface& iface) : platform_(platform), iface_(iface) {
        ++platform_.devices_;
    }
    ~FuzzDevice() override { --platform_.devices_; }
    FuzzDevice(const FuzzDevice&) = delete;
    FuzzDevice& operator=(const FuzzDevice&) = delete;

    // Each call draws one decision byte, so the length may be unavailable even for a known
    // interface.
    std::optional<std::size_t> FeatureReportLength() override {
        if (platform_.Fails())
            return std::nullopt;
        return iface_.reportLength;
    }

    bool SetFeature(std::span<const std::uint8_t> report) override {
        // Exactly the feature report length, command report number first.
        Require(report.size() == iface_.reportLength && !report.empty() && report[0] == 2);
        // The count rises before the failure draw, so a send the input fails still counts;
        // commandsSent of zero means no report was offered at all.
        ++platform_.commandsSent_;
        if (platform_.Fails())
            return false;
        iface_.model.SetFeature(report);
        return true;
    }

    bool GetFeature(std::span<std::uint8_t> report, std::size_t& received) override {
        Require(report.size() == iface_.reportLength && !report.empty() && report[0] == 1);
        // One byte splits the reply: 0xF0 and up fails, 0x80 to 0xEF takes the reply from the
        // input, and anything lower lets the token model answer. An exhausted input reads 0 and so
        // reaches the model.
        const auto choice = platform_.input_.ConsumeIntegral<std::uint8_t>();
        if (choice >= 0xF0)
            return false;
        if (choice >= 0x80) {
            // A reply of the input's choosing, as long as the input has bytes for: often short.
            // The rest of the buffer holds whatever it held.
            const auto bytes = platform_.input_.ConsumeBytes<std::uint8_t>(report.size());
            // ConsumeBytes may return fewer bytes than asked, down to none, and received reports
            // only that count.
            std::copy(bytes.begin(), bytes.end(), report.begin());
            received = bytes.size();
            return true;
        }
        if (!iface_.model.GetFeature(report))
            return false;
        received = report.size();
        return true;
    }

  private:
    FuzzPlatform& platform_;
    FuzzInterface& iface_;
};

class FuzzPlatform::FuzzLock final : public Lock {
  public:
    explicit FuzzLock(FuzzPlatform& platform) : platform_(platform) { ++platform_.locks_; }
    // Only the lock that took the slot frees it, so destroying a lock whose Take failed or never
    // ran leaves lockHeld_ as it was.
    ~FuzzLock() override {
        if (taken_)
            platform_.lockHeld_ = false;
        --platform_.locks_;
    }
    FuzzLock(const FuzzLock&) = delete;
    FuzzLock& operator=(const FuzzLock&) = delete;

    bool Take() override {
        // Waiting again while the one slot is taken would wait for ever.
        Require(!platform_.lockHeld_ && !taken_);
        if (platform_.Fails())
            return false;
        taken_ = platform_.lockHeld_ = true;
        return true;
    }

  private:
    FuzzPlatform& platform_;
    bool taken_ = false;
};

FuzzPlatform::FuzzPlatform(FuzzedDataProvider& input) : input_(input) {
    // Interfaces are read from the front of the input. Each one has a shape byte whose low five
    // bits choose which defaults the input replaces.
    const auto count = input_.ConsumeIntegralInRange<std::size_t>(1, kMaxInterfaces);
    for (std::size_t i = 0; i < count; ++i) {
        FuzzInterface iface;
        // Default paths are distinct. A random path from bit 0x01 may be empty, may equal another
        // interface's path, or may be longer than the 260 bytes Find accepts.
        iface.path = "/dev/fuzz-token-" + std::to_string(i);
        const auto shape = input_.ConsumeIntegral<std::uint8_t>();
        if (shape & 0x01)
            iface.path = input_.ConsumeRandomLengthString(300);
        if (shape & 0x02)
            iface.vendor = input_.ConsumeIntegral<std::uint16_t>();
        if (shape & 0x04)
            iface.product = input_.ConsumeIntegral<std::uint16_t>();
        if (shape & 0x08)
            iface.reportLength = input_.ConsumeIntegralInRange<std::uint16_t>(0, 600);
        // With bit 0x10, the list shows kEnd or kUnreadable in place of this interface's path.
        if (shape & 0x10)
            iface.listed = input_.ConsumeBool() ? Listed::kEnd : Listed::kUnreadable;
        interfaces_.push_back(std::move(iface));
    }
}

bool FuzzPlatform::Fails() {
    // Sixteen of the 256 byte values fail. ConsumeIntegral yields 0 on an exhausted input, so
    // nothing fails once the input runs out.
    return input_.ConsumeIntegral<std::uint8_t>() >= 0xF0;
}

FuzzInterface* FuzzPlatform::Find(const char* path) {
    Require(path != nullptr);
    // The library never hands the platform a path longer than a device path buffer holds.
    Require(std::strlen(path) < 260);
    // The first interface with an equal path wins, so a later duplicate is never found.
    for (FuzzInterface& iface : interfaces_) {
        if (iface.path == path)
            return &iface;
    }
    return nullptr;
}

std::unique_ptr<InterfaceList> FuzzPlatform::ListInterfaces() {
    if (Fails())
        return nullptr;
    return std::make_unique<FuzzList>(*this);
}

std::optional<DeviceIdentity> FuzzPlatform::Probe(const char* path) {
    const FuzzInterface* iface = Find(path);
    // The open, then the attributes.
    if (iface == nullptr || Fails() || Fails())
        return std::nullopt;
    return DeviceIdentity{iface->vendor, iface->product};
}

std::unique_ptr<Device> FuzzPlatform::OpenForCommands(const char* path) {
    FuzzInterface* iface = Find(path);
    // The lock check follows the failure draw, so only an open the input lets succeed is checked
    // for the held lock.
    if (iface == nullptr || Fails())
        return nullptr;
    Require(lockHeld_);  // commands go out under the device lock only
    return std::make_unique<FuzzDevice>(*this, *iface);
}

// The path is ignored: one lock serves every token, in line with LocksEachToken returning false.
LockOpening FuzzPlatform::OpenLock(const char*) {
    if (Fails())
        return {LockOpening::Result::kFailed, nullptr};
    return {LockOpening::Result::kOpened, std::make_unique<FuzzLock>(*this)};
}

}  // namespace tokendev::fuzz
