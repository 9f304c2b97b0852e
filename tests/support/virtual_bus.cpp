// SPDX-License-Identifier: MIT
#include "virtual_bus.h"

#include <algorithm>
#include <utility>

namespace tokendev::testing {
namespace {

// Fails the k-th call when at is k, every call when at is -1.
bool Hit(int at, int count) {
    return at == -1 || (at > 0 && count == at);
}

}  // namespace

// Builds the interface before taking mutex_, which guards only the two push_backs. The model is
// shared by both responder lambdas and models_, so it stays alive after RemoveInterface drops the
// interface. Vendor and product keep the BusInterface defaults; only the report length comes from
// state.
std::shared_ptr<soft_token::TokenModel> VirtualBus::AddToken(const std::string& path,
                                                             soft_token::TokenState state) {
    auto model = std::make_shared<soft_token::TokenModel>(state);
    BusInterface iface;
    iface.path = path;
    iface.reportLength = state.reportLength;
    // Set and Get call responders while holding mutex_, so calls into the model never overlap.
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
    // The reference points into interfaces_, so a later AddToken, AddInterface or RemoveInterface
    // may reallocate the vector and leave it dangling.
    return interfaces_.back();
}

void VirtualBus::RemoveInterface(const std::string& path) {
    std::lock_guard guard(mutex_);
    // Erases every interface with that path, duplicates included. Devices already open on the path
    // stay alive, but their length queries and transfers fail because Find no longer finds it.
    // Lists already made keep their snapshot.
    std::erase_if(interfaces_, [&](const BusInterface& i) { return i.path == path; });
}

OpenCounts VirtualBus::open() const {
    std::lock_guard guard(mutex_);
    return open_;
}

int VirtualBus::Probes() const {
    std::lock_guard guard(mutex_);
    return probes_;
}

void VirtualBus::Closed(int OpenCounts::*kind) {
    std::lock_guard guard(mutex_);
    // The pointer-to-member picks which count to lower. List, BusDevice and BusLock call this from
    // their destructors, so open() shows what is still alive.
    --(open_.*kind);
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
    // Returns a copy, so a test can read it while other threads keep transferring.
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
    // Only the records go; sends_, probes_ and the open counts keep counting.
    wire_.clear();
    openedForCommands_.clear();
}

int VirtualBus::Sends() const {
    std::lock_guard guard(mutex_);
    return sends_;
}

// Takes no lock; every caller already holds mutex_. With duplicate paths, the first interface
// added wins.
const BusInterface* VirtualBus::Find(const std::string& path) const {
    for (const auto& iface : interfaces_) {
        if (iface.path == path)
            return &iface;
    }
    return nullptr;
}

// A snapshot of the interfaces when the list was made, as SetupAPI's device information set is.
class VirtualBus::List final : public InterfaceList {
  public:
    List(VirtualBus& bus, std::vector<std::pair<std::string, std::optional<Listed>>> members)
        : bus_(bus), members_(std::move(members)) {}
    ~List() override { bus_.Closed(&OpenCounts::lists); }
    List(const List&) = delete;
    List& operator=(const List&) = delete;

    // Past the end gives kEnd. A member with an override returns it and leaves path as it was, so
    // with members a, (b, kEnd), c, Member(1) is kEnd and a walk stops before c.
    Listed Member(std::uint32_t index, std::string& path) override {
        if (index >= members_.size())
            return Listed::kEnd;
        if (members_[index].second)
            return *members_[index].second;
        path = members_[index].first;
        return Listed::kPath;
    }

  private:
    VirtualBus& bus_;
    std::vector<std::pair<std::string, std::optional<Listed>>> members_;
};

class VirtualBus::BusDevice final : public Device {
  public:
    // Keeps only the path and looks the interface up again on every call, so a removal or a
    // changed reportLength shows at the next call.
    BusDevice(VirtualBus& bus, std::string path) : bus_(bus), path_(std::move(path)) {}
    ~BusDevice() override { bus_.Closed(&OpenCounts::devices); }
    BusDevice(const BusDevice&) = delete;
    BusDevice& operator=(const BusDevice&) = delete;

    std::optional<std::size_t> FeatureReportLength() override { return bus_.ReportLength(path_); }
    bool SetFeature(std::span<const std::uint8_t> report) override {
        return bus_.Set(path_, report);
    }
    bool GetFeature(std::span<std::uint8_t> report, std::size_t& received) override {
        return bus_.Get(path_, report, received);
    }

  private:
    VirtualBus& bus_;
    std::string path_;
};

class VirtualBus::BusLock final : public Lock {
  public:
    explicit BusLock(VirtualBus& bus) : bus_(bus) {}
    // Frees the bus lock only if this object took it, then lowers the open lock count.
    ~BusLock() override {
        if (taken_)
            bus_.ReleaseLock();
        bus_.Closed(&OpenCounts::locks);
    }
    BusLock(const BusLock&) = delete;
    BusLock& operator=(const BusLock&) = delete;

    bool Take() override {
        // A second Take on the same BusLock fails without reaching the bus; reentry is recorded
        // only when a second BusLock on the same thread asks.
        if (taken_)
            return false;
        taken_ = bus_.TakeLock();
        return taken_;
    }

  private:
    VirtualBus& bus_;
    bool taken_ = false;
};

std::unique_ptr<InterfaceList> VirtualBus::ListInterfaces() {
    std::lock_guard guard(mutex_);
    // No list is made and open_.lists is not raised.
    if (faults.listFails)
        return nullptr;
    std::vector<std::pair<std::string, std::optional<Listed>>> members;
    // Copies each path and its override now, so later changes to interfaces_ do not reach this
    // list.
    for (const auto& iface : interfaces_)
        members.emplace_back(iface.path, iface.listed);
    auto list = std::make_unique<List>(*this, std::move(members));
    ++open_.lists;
    return list;
}

std::optional<DeviceIdentity> VirtualBus::Probe(const char* path) {
    std::lock_guard guard(mutex_);
    // Every call counts, including a null path and a failing probe.
    ++probes_;
    // A null path names no interface, as it opens nothing on a real platform.
    const auto* iface = path == nullptr ? nullptr : Find(path);
    if (iface == nullptr || !iface->probeOpens || !iface->attributesReadable)
        return std::nullopt;
    return DeviceIdentity{iface->vendor, iface->product};
}

std::unique_ptr<Device> VirtualBus::OpenForCommands(const char* path) {
    std::lock_guard guard(mutex_);
    const auto* iface = path == nullptr ? nullptr : Find(path);
    // Counted before any check, so commandOpenFailsAt numbers every attempt: with 2, the second
    // call fails even if the first named no interface.
    ++commandOpens_;
    if (iface == nullptr || !iface->commandOpens || Hit(faults.commandOpenFailsAt, commandOpens_)) {
        return nullptr;
    }
    // The device holds its own copy of the path.
    auto device = std::make_unique<BusDevice>(*this, path);
    ++open_.devices;
    openedForCommands_.emplace_back(path);
    return device;
}

std::optional<std::size_t> VirtualBus::ReportLength(const std::string& path) {
    std::lock_guard guard(mutex_);
    const auto* iface = Find(path);
    if (iface == nullptr || faults.reportLengthFails)
        return std::nullopt;
    // The length passes through std::uint16_t, so a reportLength of -1 comes back as 65535.
    return static_cast<std::uint16_t>(iface->reportLength);
}

const BusInterface* VirtualBus::TransferTarget(const std::string& path, int& count, int failsAt) {
    // The count rises before the lookup, so a transfer to a removed interface still uses up a
    // number.
    ++count;
    const auto* iface = Find(path);
    return iface == nullptr || Hit(failsAt, count) ? nullptr : iface;
}

bool VirtualBus::Set(const std::string& path, std::span<const std::uint8_t> report) {
    bool ok = false;
    {
        std::lock_guard guard(mutex_);
        const auto* iface = TransferTarget(path, sends_, faults.sendFailsAt);
        if (iface == nullptr)
            return false;
        // Recorded before the responder runs, so a send the responder refuses still appears on the
        // wire.
        wire_.push_back({WireRecord::Direction::Set, iface->path,
                         std::vector<std::uint8_t>(report.begin(), report.end()),
                         std::this_thread::get_id()});
        // An interface with no onSet accepts every report.
        ok = iface->responder.onSet ? iface->responder.onSet(report) : true;
    }
    // Runs after mutex_ is released and only on success, so the callback can call back into the
    // bus without deadlocking on the non-recursive mutex.
    if (ok && afterSend)
        afterSend();
    return ok;
}

bool VirtualBus::Get(const std::string& path, std::span<std::uint8_t> report,
                     std::size_t& received) {
    std::lock_guard guard(mutex_);
    const auto* iface = TransferTarget(path, fetches_, faults.fetchFailsAt);
    if (iface == nullptr)
        return false;
    // A refused get fails with no wire record and leaves received unchanged.
    if (iface->responder.onGet && !iface->responder.onGet(report))
        return false;
    // With replyLength 8 and a 64-byte report, received is 8 and bytes 8 to 63 become 0xA5. With
    // replyLength 100, received stays 64.
    received = std::min(iface->replyLength.value_or(report.size()), report.size());
    const auto delivered = report.first(received);
    std::fill(report.begin() + static_cast<std::ptrdiff_t>(received), report.end(),
              std::uint8_t{0xA5});
    wire_.push_back({WireRecord::Direction::Get, iface->path,
                     std::vector<std::uint8_t>(delivered.begin(), delivered.end()),
                     std::this_thread::get_id()});
    return true;
}

// The path is ignored: one lock guards every token, as LocksEachToken's false says. A creation
// fault yields kFailed without raising the count.
LockOpening VirtualBus::OpenLock(const char*) {
    std::lock_guard guard(mutex_);
    if (faults.lockCreateFails)
        return {LockOpening::Result::kFailed, nullptr};
    auto lock = std::make_unique<BusLock>(*this);
    ++open_.locks;
    return {LockOpening::Result::kOpened, std::move(lock)};
}

bool VirtualBus::TakeLock() {
    // A unique_lock is needed because the condition_variable wait unlocks and relocks it.
    std::unique_lock guard(mutex_);
    if (faults.lockWaitFails)
        return false;
    if (lockHolder_ == std::this_thread::get_id()) {
        // A real lock would wait for ever here; record it and fail instead of hanging the test.
        reentry_ = true;
        return false;
    }
    // Waits with mutex_ released, so other bus calls go on while this thread waits.
    lockFreed_.wait(guard, [&] { return !lockHolder_.has_value(); });
    lockHolder_ = std::this_thread::get_id();
    ++lockAcquisitions_;
    return true;
}

void VirtualBus::ReleaseLock() {
    {
        std::lock_guard guard(mutex_);
        // Cleared under the mutex; waiters are woken after it is released.
        lockHolder_.reset();
    }
    lockFreed_.notify_all();
}

}  // namespace tokendev::testing
