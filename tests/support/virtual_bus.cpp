// SPDX-License-Identifier: MIT
#include "virtual_bus.h"

#include <algorithm>

namespace tokendev::testing {
namespace {

// Fails the k-th call when at is k, every call when at is -1.
bool Hit(int at, int count) {
    return at == -1 || (at > 0 && count == at);
}

}  // namespace

std::shared_ptr<soft_token::TokenModel> VirtualBus::AddToken(const std::string& path,
                                                             soft_token::TokenState state) {
    auto model = std::make_shared<soft_token::TokenModel>(state);
    BusInterface iface;
    iface.path = path;
    iface.reportLength = state.reportLength;
    iface.responder.onSet = [model](std::span<const std::uint8_t> r) {
        return model->SetFeature(r);
    };
    iface.responder.onGet = [model](std::span<std::uint8_t> r) { return model->GetFeature(r); };
    std::lock_guard guard(mutex_);
    interfaces_.push_back(std::move(iface));
    models_.push_back(model);
    return model;
}

BusInterface& VirtualBus::AddInterface(BusInterface iface) {
    std::lock_guard guard(mutex_);
    interfaces_.push_back(std::move(iface));
    return interfaces_.back();
}

void VirtualBus::RemoveInterface(const std::string& path) {
    std::lock_guard guard(mutex_);
    std::erase_if(interfaces_, [&](const BusInterface& i) { return i.path == path; });
}

OpenCounts VirtualBus::open() const {
    std::lock_guard guard(mutex_);
    OpenCounts counts;
    counts.lists = static_cast<int>(OpenLists());
    counts.records = static_cast<int>(records_.size());
    for (const auto& [handle, device] : devices_) {
        (device.probe ? counts.probes : counts.commandHandles)++;
    }
    counts.preparsed = static_cast<int>(preparsed_.size());
    counts.lockHandles = static_cast<int>(lockHandles_.size());
    return counts;
}

bool VirtualBus::LockHeld() const {
    std::lock_guard guard(mutex_);
    return lockHolder_.has_value();
}

int VirtualBus::LockAcquisitions() const {
    std::lock_guard guard(mutex_);
    return lockAcquisitions_;
}

bool VirtualBus::ReentryDetected() const {
    std::lock_guard guard(mutex_);
    return reentry_;
}

std::vector<WireRecord> VirtualBus::Wire() const {
    std::lock_guard guard(mutex_);
    return wire_;
}

std::vector<std::vector<std::uint8_t>> VirtualBus::SentReports() const {
    std::lock_guard guard(mutex_);
    std::vector<std::vector<std::uint8_t>> sent;
    for (const auto& record : wire_) {
        if (record.direction == WireRecord::Direction::Set)
            sent.push_back(record.bytes);
    }
    return sent;
}

std::vector<std::string> VirtualBus::OpenedForCommands() const {
    std::lock_guard guard(mutex_);
    return openedForCommands_;
}

void VirtualBus::ClearWire() {
    std::lock_guard guard(mutex_);
    wire_.clear();
    openedForCommands_.clear();
}

int VirtualBus::Sends() const {
    std::lock_guard guard(mutex_);
    return sends_;
}

const BusInterface* VirtualBus::Find(const std::string& path) const {
    for (const auto& iface : interfaces_) {
        if (iface.path == path)
            return &iface;
    }
    return nullptr;
}

// The listing hooks: the base calls them with the bus's mutex held.
bool VirtualBus::ListPaths(std::vector<std::string>& paths) {
    for (const auto& iface : interfaces_)
        paths.push_back(iface.path);
    return true;
}

bool VirtualBus::ListingFails(ListingCall call, Handle, std::uint32_t member) {
    switch (call) {
        case ListingCall::Open:
            return faults.listFails;
        case ListingCall::Enum:
            return faults.enumFails;
        case ListingCall::ReadDetail:
            return member < interfaces_.size() && interfaces_[member].detailFails;
        case ListingCall::QuerySize:
        case ListingCall::Close:
            return false;
    }
    return false;
}

std::optional<std::uint32_t> VirtualBus::MisreportedDetailSize(std::uint32_t member) {
    return member < interfaces_.size() ? interfaces_[member].detailSize : std::nullopt;
}

void* VirtualBus::AllocateRecord(std::size_t bytes) {
    std::lock_guard guard(mutex_);
    if (faults.allocationFails)
        return nullptr;
    auto memory = std::make_unique_for_overwrite<std::byte[]>(bytes);
    // Heap memory is not zero-filled; make any reliance on that visible.
    std::fill_n(memory.get(), bytes, std::byte{0xCD});
    void* address = memory.get();
    records_.emplace(address, std::move(memory));
    return address;
}

void VirtualBus::FreeRecord(void* record) {
    std::lock_guard guard(mutex_);
    records_.erase(record);
}

Handle VirtualBus::OpenProbe(const char* path) {
    std::lock_guard guard(mutex_);
    const auto* iface = Find(path);
    if (iface == nullptr || !iface->probeOpens)
        return kInvalidHandle;
    const Handle h = nextHandle_++;
    devices_.emplace(h, OpenDevice{path, true});
    return h;
}

Handle VirtualBus::OpenForCommands(const char* path) {
    std::lock_guard guard(mutex_);
    const auto* iface = Find(path);
    ++commandOpens_;
    if (iface == nullptr || !iface->commandOpens || Hit(faults.commandOpenFailsAt, commandOpens_)) {
        return kInvalidHandle;
    }
    const Handle h = nextHandle_++;
    devices_.emplace(h, OpenDevice{path, false});
    openedForCommands_.emplace_back(path);
    return h;
}

void VirtualBus::CloseDevice(Handle device) {
    std::lock_guard guard(mutex_);
    devices_.erase(device);
}

bool VirtualBus::GetAttributes(Handle device, std::uint16_t& vendor, std::uint16_t& product) {
    std::lock_guard guard(mutex_);
    const auto it = devices_.find(device);
    if (it == devices_.end())
        return false;
    const auto* iface = Find(it->second.path);
    if (iface == nullptr || !iface->attributesReadable)
        return false;
    vendor = iface->vendor;
    product = iface->product;
    return true;
}

Handle VirtualBus::GetPreparsedData(Handle device) {
    std::lock_guard guard(mutex_);
    const auto it = devices_.find(device);
    if (it == devices_.end() || faults.preparsedFails)
        return kInvalidHandle;
    const Handle h = nextHandle_++;
    preparsed_.emplace(h, it->second.path);
    return h;
}

std::uint32_t VirtualBus::GetCaps(Handle preparsed, std::uint16_t& featureReportByteLength) {
    std::lock_guard guard(mutex_);
    const auto it = preparsed_.find(preparsed);
    if (it == preparsed_.end())
        return 0xC0110001;  // HIDP_STATUS_INVALID_PREPARSED_DATA
    if (faults.capsFails)
        return 0xC0110001;
    const auto* iface = Find(it->second);
    if (iface == nullptr)
        return 0xC0110001;
    featureReportByteLength = static_cast<std::uint16_t>(iface->reportLength);
    return kHidpStatusSuccess;
}

void VirtualBus::FreePreparsedData(Handle preparsed) {
    std::lock_guard guard(mutex_);
    preparsed_.erase(preparsed);
}

const BusInterface* VirtualBus::TransferTarget(Handle device, int& count, int failsAt) {
    const auto it = devices_.find(device);
    if (it == devices_.end())
        return nullptr;
    ++count;
    const auto* iface = Find(it->second.path);
    return iface == nullptr || Hit(failsAt, count) ? nullptr : iface;
}

bool VirtualBus::SetFeature(Handle device, std::span<const std::uint8_t> report) {
    bool ok = false;
    {
        std::lock_guard guard(mutex_);
        const auto* iface = TransferTarget(device, sends_, faults.sendFailsAt);
        if (iface == nullptr)
            return false;
        wire_.push_back({WireRecord::Direction::Set, iface->path,
                         std::vector<std::uint8_t>(report.begin(), report.end()),
                         std::this_thread::get_id()});
        ok = iface->responder.onSet ? iface->responder.onSet(report) : true;
    }
    if (ok && afterSend)
        afterSend();
    return ok;
}

bool VirtualBus::GetFeature(Handle device, std::span<std::uint8_t> report, std::size_t& received) {
    std::lock_guard guard(mutex_);
    const auto* iface = TransferTarget(device, fetches_, faults.fetchFailsAt);
    if (iface == nullptr)
        return false;
    if (iface->responder.onGet && !iface->responder.onGet(report))
        return false;
    received = std::min(iface->replyLength.value_or(report.size()), report.size());
    const auto delivered = report.first(received);
    std::fill(report.begin() + static_cast<std::ptrdiff_t>(received), report.end(),
              std::uint8_t{0xA5});
    wire_.push_back({WireRecord::Direction::Get, iface->path,
                     std::vector<std::uint8_t>(delivered.begin(), delivered.end()),
                     std::this_thread::get_id()});
    return true;
}

Handle VirtualBus::OpenLock(const char* name) {
    std::lock_guard guard(mutex_);
    if (faults.lockCreateFails || std::string(name) != "ex_sim")
        return kInvalidHandle;
    const Handle h = nextHandle_++;
    lockHandles_.insert(h);
    return h;
}

bool VirtualBus::WaitLock(Handle lock) {
    std::unique_lock guard(mutex_);
    if (!lockHandles_.contains(lock) || faults.lockWaitFails)
        return false;
    if (lockHolder_ == std::this_thread::get_id()) {
        // A real lock would wait for ever here; record it and fail instead of hanging the test.
        reentry_ = true;
        return false;
    }
    lockFreed_.wait(guard, [&] { return !lockHolder_.has_value(); });
    lockHolder_ = std::this_thread::get_id();
    ++lockAcquisitions_;
    return true;
}

void VirtualBus::ReleaseLock(Handle lock) {
    {
        std::lock_guard guard(mutex_);
        if (!lockHandles_.contains(lock))
            return;
        lockHolder_.reset();
    }
    lockFreed_.notify_all();
}

void VirtualBus::CloseLock(Handle lock) {
    std::lock_guard guard(mutex_);
    lockHandles_.erase(lock);
}

}  // namespace tokendev::testing
