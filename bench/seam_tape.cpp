// SPDX-License-Identifier: MIT
#include "seam_tape.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tokendev::bench {

using Op = SeamCall::Op;

namespace {

// Appends one record with its op, object number and result set, and returns it so the caller can
// fill in path, bytes, member or size. The reference holds only until the next append, since
// emplace_back may move the vector's elements.
SeamCall& Add(SeamTape& tape, Op op, std::uint32_t object, std::intptr_t result) {
    SeamCall& call = tape.emplace_back();
    call.op = op;
    call.object = object;
    call.result = result;
    return call;
}

// Keeps a null path distinct from any string, so the compiled tape marks it kNoPath and the replay
// passes null again.
std::optional<std::string> PathOf(const char* path) {
    return path == nullptr ? std::nullopt : std::optional<std::string>(path);
}

// A probe's answer as one number: -1 for none.
std::intptr_t IdentityResult(const std::optional<DeviceIdentity>& identity) {
    return identity ? (std::intptr_t{identity->vendor} << 16) | identity->product : -1;
}

// A missing length records as -1. The replay uses -2 for a missing device, so that case differs
// from both a real length and no length.
std::intptr_t LengthResult(const std::optional<std::size_t>& length) {
    return length ? static_cast<std::intptr_t>(*length) : -1;
}

}  // namespace

// Wraps the list the inner platform made, under the number it was given at creation, and records
// each lookup made on it.
class SeamTapeRecorder::RecordedList final : public InterfaceList {
  public:
    RecordedList(SeamTape& tape, std::unique_ptr<InterfaceList> inner, std::uint32_t object)
        : tape_(tape), inner_(std::move(inner)), object_(object) {}
    ~RecordedList() override {
        // The inner list is destroyed before its DestroyList record is appended. The replay
        // releases its own list at that same point in the sequence.
        inner_.reset();
        Add(tape_, Op::DestroyList, object_, 0);
    }
    RecordedList(const RecordedList&) = delete;
    RecordedList& operator=(const RecordedList&) = delete;

    Listed Member(std::uint32_t index, std::string& path) override {
        const Listed listed = inner_->Member(index, path);
        // Only the index and the result are kept. The path the member fills is not recorded, so
        // the replay writes into its own scratch string.
        Add(tape_, Op::Member, object_, static_cast<std::intptr_t>(listed)).member = index;
        return listed;
    }

  private:
    SeamTape& tape_;
    std::unique_ptr<InterfaceList> inner_;
    std::uint32_t object_;
};

class SeamTapeRecorder::RecordedDevice final : public Device {
  public:
    RecordedDevice(SeamTape& tape, std::unique_ptr<Device> inner, std::uint32_t object)
        : tape_(tape), inner_(std::move(inner)), object_(object) {}
    ~RecordedDevice() override {
        inner_.reset();
        Add(tape_, Op::CloseDevice, object_, 0);
    }
    RecordedDevice(const RecordedDevice&) = delete;
    RecordedDevice& operator=(const RecordedDevice&) = delete;

    std::optional<std::size_t> FeatureReportLength() override {
        const auto length = inner_->FeatureReportLength();
        Add(tape_, Op::FeatureReportLength, object_, LengthResult(length));
        return length;
    }
    bool SetFeature(std::span<const std::uint8_t> report) override {
        const bool ok = inner_->SetFeature(report);
        // The whole report and its length are kept, so the replay sends exactly the bytes the
        // library sent.
        SeamCall& call = Add(tape_, Op::SetFeature, object_, ok);
        call.bytes.assign(report.begin(), report.end());
        call.size = report.size();
        return ok;
    }
    bool GetFeature(std::span<std::uint8_t> report, std::size_t& received) override {
        // The report number is read before the call, because GetFeature fills the buffer with the
        // reply. Only that byte and the buffer size are kept. The reply itself is not recorded, so
        // a replay checks success alone.
        const std::uint8_t number = report.empty() ? 0 : report[0];
        const bool ok = inner_->GetFeature(report, received);
        SeamCall& call = Add(tape_, Op::GetFeature, object_, ok);
        call.bytes = {number};
        call.size = report.size();
        return ok;
    }

  private:
    SeamTape& tape_;
    std::unique_ptr<Device> inner_;
    std::uint32_t object_;
};

class SeamTapeRecorder::RecordedLock final : public Lock {
  public:
    RecordedLock(SeamTape& tape, std::unique_ptr<Lock> inner, std::uint32_t object)
        : tape_(tape), inner_(std::move(inner)), object_(object) {}
    ~RecordedLock() override {
        inner_.reset();
        Add(tape_, Op::DestroyLock, object_, 0);
    }
    RecordedLock(const RecordedLock&) = delete;
    RecordedLock& operator=(const RecordedLock&) = delete;

    // The bool is stored as 0 or 1 in result and returned from the record.
    bool Take() override { return Add(tape_, Op::TakeLock, object_, inner_->Take()).result; }

  private:
    SeamTape& tape_;
    std::unique_ptr<Lock> inner_;
    std::uint32_t object_;
};

std::unique_ptr<InterfaceList> SeamTapeRecorder::ListInterfaces() {
    auto list = inner().ListInterfaces();
    // The record carries lists_ whether or not a list was made, but the counter advances only on
    // success. If a first call fails and a second succeeds, both records carry 0, and the numbers
    // stay in the order objects were actually made.
    Add(tape_, Op::ListInterfaces, lists_, list != nullptr);
    if (!list)
        return nullptr;
    return std::make_unique<RecordedList>(tape_, std::move(list), lists_++);
}

std::optional<DeviceIdentity> SeamTapeRecorder::Probe(const char* path) {
    const auto identity = inner().Probe(path);
    // A probe makes no object, so its object number is always 0.
    Add(tape_, Op::Probe, 0, IdentityResult(identity)).path = PathOf(path);
    return identity;
}

std::unique_ptr<Device> SeamTapeRecorder::OpenForCommands(const char* path) {
    auto device = inner().OpenForCommands(path);
    Add(tape_, Op::OpenForCommands, devices_, device != nullptr).path = PathOf(path);
    if (!device)
        return nullptr;
    return std::make_unique<RecordedDevice>(tape_, std::move(device), devices_++);
}

bool SeamTapeRecorder::LocksEachToken() const {
    const bool each = inner().LocksEachToken();
    // Allowed in a const method because tape_ is a reference; recording does not change the
    // recorder's own members.
    Add(tape_, Op::LocksEachToken, 0, each);
    return each;
}

LockOpening SeamTapeRecorder::OpenLock(const char* tokenPath) {
    LockOpening opening = inner().OpenLock(tokenPath);
    // The opening's result is recorded in every case, but locks_ advances only when a lock object
    // comes back.
    Add(tape_, Op::OpenLock, locks_, static_cast<std::intptr_t>(opening.result)).path =
        PathOf(tokenPath);
    if (opening.lock)
        opening.lock = std::make_unique<RecordedLock>(tape_, std::move(opening.lock), locks_++);
    return opening;
}

// Flattens the tape in one pass. Paths go into texts_ and report bytes into reports_, each Call
// holding its index in data. At the same time it counts how many slots of each kind the replay
// will need.
CompiledTape::CompiledTape(const SeamTape& tape) {
    calls_.reserve(tape.size());
    std::uint32_t lists = 0;
    std::uint32_t devices = 0;
    std::uint32_t locks = 0;
    for (const SeamCall& call : tape) {
        // The size narrows to 32 bits. data starts as kNoPath and is replaced only for calls that
        // carry a path or a report.
        Call compact{call.op, call.object, call.member, static_cast<std::uint32_t>(call.size),
                     kNoPath, call.result};
        switch (call.op) {
            case Op::Probe:
            case Op::OpenForCommands:
            case Op::OpenLock:
                if (call.path) {
                    compact.data = static_cast<std::uint32_t>(texts_.size());
                    texts_.push_back(*call.path);
                }
                break;
            case Op::SetFeature:
            case Op::GetFeature:
                compact.data = static_cast<std::uint32_t>(reports_.size());
                reports_.push_back(call.bytes);
                break;
            default:
                break;
        }
        // For ListInterfaces and OpenForCommands, a nonzero result means the object was made.
        const bool made = call.result != 0;
        switch (call.op) {
            case Op::ListInterfaces:
                // The slot count is the highest number actually made plus one. A failed attempt
                // carries the next object's number and needs no slot.
                lists = std::max(lists, made ? call.object + 1 : lists);
                break;
            case Op::OpenForCommands:
                devices = std::max(devices, made ? call.object + 1 : devices);
                break;
            case Op::OpenLock:
                // Counted whatever the opening's result, since result is the opening's status
                // rather than whether a lock came back. A record with object 2 yields three slots.
                locks = std::max(locks, call.object + 1);
                break;
            default:
                break;
        }
        calls_.push_back(compact);
    }
    // Sized once here, so Replay only moves objects into slots that already exist.
    lists_.resize(lists);
    devices_.resize(devices);
    locks_.resize(locks);
}

namespace {

// The replay's object of the n-th kind, or nullptr when the replay did not make it.
template <typename T>
T* At(std::vector<std::unique_ptr<T>>& objects, std::uint32_t object) {
    // Also returns nullptr for a slot that was never filled or has been reset.
    return object < objects.size() ? objects[object].get() : nullptr;
}

}  // namespace

// Walks the calls in recorded order, making each on platform with the recorded arguments and
// comparing what it returns with the recorded result.
std::size_t CompiledTape::Replay(Platform& platform) {
    std::size_t mismatches = 0;
    auto& lists = lists_;
    auto& devices = devices_;
    auto& locks = locks_;
    std::string& path = path_;
    // GetFeature replies land here, so each recorded GetFeature size must be no more than 512.
    std::array<std::uint8_t, 512> reply;
    for (const Call& call : calls_) {
        const char* text = call.data == kNoPath ? nullptr : texts_[call.data].c_str();
        // Starts at the recorded value, so destroy and close records, which return nothing, never
        // count as mismatches.
        std::intptr_t got = call.result;
        switch (call.op) {
            case Op::ListInterfaces: {
                auto list = platform.ListInterfaces();
                got = list != nullptr;
                if (list && call.object < lists.size())
                    lists[call.object] = std::move(list);
                break;
            }
            case Op::Member: {
                InterfaceList* list = At(lists, call.object);
                got = list ? static_cast<std::intptr_t>(list->Member(call.member, path)) : -1;
                break;
            }
            case Op::DestroyList:
                if (call.object < lists.size())
                    lists[call.object].reset();
                break;
            case Op::Probe:
                got = IdentityResult(platform.Probe(text));
                break;
            case Op::OpenForCommands: {
                auto device = platform.OpenForCommands(text);
                got = device != nullptr;
                if (device && call.object < devices.size())
                    devices[call.object] = std::move(device);
                break;
            }
            case Op::FeatureReportLength: {
                Device* device = At(devices, call.object);
                got = device ? LengthResult(device->FeatureReportLength()) : -2;
                break;
            }
            case Op::SetFeature: {
                Device* device = At(devices, call.object);
                got = device != nullptr && device->SetFeature(reports_[call.data]);
                break;
            }
            case Op::GetFeature: {
                Device* device = At(devices, call.object);
                // Only the report number is set, as the recorder kept it. The rest of the buffer
                // is left as the previous reply left it.
                reply[0] = reports_[call.data][0];
                std::size_t received = 0;
                got = device != nullptr &&
                      device->GetFeature(std::span(reply.data(), call.size), received);
                break;
            }
            case Op::CloseDevice:
                if (call.object < devices.size())
                    devices[call.object].reset();
                break;
            case Op::LocksEachToken:
                got = platform.LocksEachToken();
                break;
            case Op::OpenLock: {
                LockOpening opening = platform.OpenLock(text);
                got = static_cast<std::intptr_t>(opening.result);
                // The new lock takes its slot; when the slot already holds a lock, that one is
                // destroyed by the move.
                if (opening.lock && call.object < locks.size())
                    locks[call.object] = std::move(opening.lock);
                break;
            }
            case Op::TakeLock: {
                Lock* lock = At(locks, call.object);
                got = lock != nullptr && lock->Take();
                break;
            }
            case Op::DestroyLock:
                if (call.object < locks.size())
                    locks[call.object].reset();
                break;
        }
        // Each call adds 0 or 1, so N calls with two differing results return 2.
        mismatches += got != call.result;
    }
    return mismatches;
}

// Each command sends exactly one set-feature report, so counting SetFeature records gives the
// commands on the tape.
std::size_t CommandsOn(const SeamTape& tape) {
    std::size_t commands = 0;
    for (const SeamCall& call : tape)
        commands += call.op == Op::SetFeature;
    return commands;
}

}  // namespace tokendev::bench
