// SPDX-License-Identifier: MIT
#include "fuzz_platform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tokendev::fuzz {
namespace {
constexpr std::uint32_t kHidpInvalidPreparsedData = 0xC0110001;
constexpr std::size_t kMaxInterfaces = 3;
}  // namespace

FuzzPlatform::FuzzPlatform(FuzzedDataProvider& input) : input_(input) {
    const auto count = input_.ConsumeIntegralInRange<std::size_t>(1, kMaxInterfaces);
    for (std::size_t i = 0; i < count; ++i) {
        FuzzInterface iface;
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
        if (shape & 0x10)
            iface.reportedDetailSize = input_.ConsumeIntegralInRange<std::uint32_t>(0, 400);
        interfaces_.push_back(std::move(iface));
    }
}

FuzzPlatform::~FuzzPlatform() {
    for (void* record : records_)
        std::free(record);
}

bool FuzzPlatform::AllClosed() const {
    return OpenLists() == 0 && devices_.empty() && preparsed_.empty() && records_.empty() &&
           locks_.empty() && !lockHeld_;
}

bool FuzzPlatform::Fails() {
    return input_.ConsumeIntegral<std::uint8_t>() >= 0xF0;
}

bool FuzzPlatform::ListPaths(std::vector<std::string>& paths) {
    for (const FuzzInterface& iface : interfaces_)
        paths.push_back(iface.path);
    return true;
}

bool FuzzPlatform::ListingFails(ListingCall call, Handle list, std::uint32_t member) {
    switch (call) {
        case ListingCall::Open:
            return Fails();
        case ListingCall::Enum:
            Require(IsOpenList(list));
            return member < interfaces_.size() && Fails();
        case ListingCall::QuerySize:
        case ListingCall::ReadDetail:
            // Asked only of a member the walk enumerated; a size left unreported keeps the
            // variable's old value.
            Require(ListedPath(list, member) != nullptr);
            return Fails();
        case ListingCall::Close:
            Require(IsOpenList(list));
            return false;
    }
    return false;
}

std::optional<std::uint32_t> FuzzPlatform::MisreportedDetailSize(std::uint32_t member) {
    return interfaces_[member].reportedDetailSize;
}

void* FuzzPlatform::AllocateRecord(std::size_t bytes) {
    if (Fails())
        return nullptr;
    void* record = std::malloc(std::max<std::size_t>(bytes, 1));
    records_.insert(record);
    return record;
}

void FuzzPlatform::FreeRecord(void* record) {
    Require(records_.erase(record) == 1);
    std::free(record);
}

Handle FuzzPlatform::Open(const char* path, bool forCommands) {
    Require(path != nullptr);
    // The library never hands the platform a path longer than a device path buffer holds.
    Require(std::strlen(path) < 260);
    for (std::size_t i = 0; i < interfaces_.size(); ++i) {
        if (interfaces_[i].path == path) {
            if (Fails())
                return kInvalidHandle;
            const Handle device = next_++;
            devices_[device] = i;
            if (forCommands)
                Require(lockHeld_);  // commands go out under the device lock only
            return device;
        }
    }
    return kInvalidHandle;
}

Handle FuzzPlatform::OpenProbe(const char* path) {
    return Open(path, false);
}

Handle FuzzPlatform::OpenForCommands(const char* path) {
    return Open(path, true);
}

void FuzzPlatform::CloseDevice(Handle device) {
    Require(devices_.erase(device) == 1);
}

FuzzInterface* FuzzPlatform::InterfaceOf(Handle device) {
    const auto it = devices_.find(device);
    Require(it != devices_.end());
    return &interfaces_[it->second];
}

bool FuzzPlatform::GetAttributes(Handle device, std::uint16_t& vendor, std::uint16_t& product) {
    const FuzzInterface* iface = InterfaceOf(device);
    if (Fails())
        return false;
    vendor = iface->vendor;
    product = iface->product;
    return true;
}

Handle FuzzPlatform::GetPreparsedData(Handle device) {
    const auto index = devices_.find(device);
    Require(index != devices_.end());
    if (Fails())
        return kInvalidHandle;
    const Handle block = next_++;
    preparsed_[block] = index->second;
    return block;
}

std::uint32_t FuzzPlatform::GetCaps(Handle preparsed, std::uint16_t& featureReportByteLength) {
    const auto it = preparsed_.find(preparsed);
    Require(it != preparsed_.end());
    if (Fails())
        return kHidpInvalidPreparsedData;
    featureReportByteLength = interfaces_[it->second].reportLength;
    return kHidpStatusSuccess;
}

void FuzzPlatform::FreePreparsedData(Handle preparsed) {
    Require(preparsed_.erase(preparsed) == 1);
}

bool FuzzPlatform::SetFeature(Handle device, std::span<const std::uint8_t> report) {
    FuzzInterface* iface = InterfaceOf(device);
    // Exactly the feature report length, command report number first.
    Require(report.size() == iface->reportLength && !report.empty() && report[0] == 2);
    ++commandsSent_;
    if (Fails())
        return false;
    iface->model.SetFeature(report);
    return true;
}

bool FuzzPlatform::GetFeature(Handle device, std::span<std::uint8_t> report,
                              std::size_t& received) {
    FuzzInterface* iface = InterfaceOf(device);
    Require(report.size() == iface->reportLength && !report.empty() && report[0] == 1);
    const auto choice = input_.ConsumeIntegral<std::uint8_t>();
    if (choice >= 0xF0)
        return false;
    if (choice >= 0x80) {
        // A reply of the input's choosing, as long as the input has bytes for: often short. The
        // rest of the buffer holds whatever it held.
        const auto bytes = input_.ConsumeBytes<std::uint8_t>(report.size());
        std::copy(bytes.begin(), bytes.end(), report.begin());
        received = bytes.size();
        return true;
    }
    if (!iface->model.GetFeature(report))
        return false;
    received = report.size();
    return true;
}

Handle FuzzPlatform::OpenLock(const char* name) {
    Require(name != nullptr && std::strcmp(name, "ex_sim") == 0);
    if (Fails())
        return kInvalidHandle;
    const Handle lock = next_++;
    locks_.insert(lock);
    return lock;
}

bool FuzzPlatform::WaitLock(Handle lock) {
    Require(locks_.count(lock) == 1);
    // Waiting again while the one slot is taken would wait for ever.
    Require(!lockHeld_);
    if (Fails())
        return false;
    lockHeld_ = true;
    return true;
}

void FuzzPlatform::ReleaseLock(Handle lock) {
    Require(locks_.count(lock) == 1 && lockHeld_);
    lockHeld_ = false;
}

void FuzzPlatform::CloseLock(Handle lock) {
    Require(locks_.erase(lock) == 1);
}

}  // namespace tokendev::fuzz
