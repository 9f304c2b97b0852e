// SPDX-License-Identifier: MIT
// The seam calls one operation makes, recorded once and replayed without the library.
//
// A baseline benchmark replays the tape on the same bus: exactly the calls, arguments and report
// bytes the library produced, with nothing of the library around them. The time the library
// takes beyond its replay is what the library itself adds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "forwarding_platform.h"

namespace tokendev::bench {

struct SeamCall {
    enum class Op : std::uint8_t {
        OpenInterfaceList,
        EnumInterface,
        QueryDetailSize,
        ReadDetail,
        CloseInterfaceList,
        AllocateRecord,
        FreeRecord,
        OpenProbe,
        OpenForCommands,
        CloseDevice,
        GetAttributes,
        GetPreparsedData,
        GetCaps,
        FreePreparsedData,
        SetFeature,
        GetFeature,
        OpenLock,
        OpenTokenLock,
        WaitLock,
        ReleaseLock,
        CloseLock,
    };
    Op op;
    Handle handle = kInvalidHandle;  // the handle the call was given
    std::uint32_t member = 0;
    std::size_t size = 0;             // record or report size
    std::string path;                 // probe/command path, lock name
    std::vector<std::uint8_t> bytes;  // the report sent
    std::intptr_t result = 0;         // what the call returned (handles, booleans, caps status)
};

using SeamTape = std::vector<SeamCall>;

// Forwards every call to inner and appends it to tape: the calls a replay makes again.
class SeamTapeRecorder final : public ForwardingPlatform {
  public:
    SeamTapeRecorder(Platform& inner, SeamTape& tape) : ForwardingPlatform(inner), tape_(tape) {}

    Handle OpenInterfaceList() override {
        return Add(Op::OpenInterfaceList, kInvalidHandle, inner().OpenInterfaceList()).result;
    }
    bool EnumInterface(Handle list, std::uint32_t member) override {
        return Add(Op::EnumInterface, list, inner().EnumInterface(list, member), member).result;
    }
    void QueryDetailSize(Handle list, std::uint32_t member, std::uint32_t& requiredSize) override {
        inner().QueryDetailSize(list, member, requiredSize);
        Add(Op::QueryDetailSize, list, requiredSize, member);
    }
    bool ReadDetail(Handle list, std::uint32_t member, std::span<std::byte> record) override {
        const bool ok = inner().ReadDetail(list, member, record);
        Add(Op::ReadDetail, list, ok, member).size = record.size();
        return ok;
    }
    void CloseInterfaceList(Handle list) override {
        inner().CloseInterfaceList(list);
        Add(Op::CloseInterfaceList, list);
    }
    void* AllocateRecord(std::size_t bytes) override {
        void* record = inner().AllocateRecord(bytes);
        Add(Op::AllocateRecord, kInvalidHandle, record != nullptr).size = bytes;
        return record;
    }
    void FreeRecord(void* record) override {
        inner().FreeRecord(record);
        Add(Op::FreeRecord);
    }
    Handle OpenProbe(const char* path) override {
        return Opened(Op::OpenProbe, path, inner().OpenProbe(path));
    }
    Handle OpenForCommands(const char* path) override {
        return Opened(Op::OpenForCommands, path, inner().OpenForCommands(path));
    }
    void CloseDevice(Handle device) override {
        inner().CloseDevice(device);
        Add(Op::CloseDevice, device);
    }
    bool GetAttributes(Handle device, std::uint16_t& vendor, std::uint16_t& product) override {
        return Add(Op::GetAttributes, device, inner().GetAttributes(device, vendor, product))
            .result;
    }
    Handle GetPreparsedData(Handle device) override {
        return Add(Op::GetPreparsedData, device, inner().GetPreparsedData(device)).result;
    }
    std::uint32_t GetCaps(Handle preparsed, std::uint16_t& featureReportByteLength) override {
        const std::uint32_t status = inner().GetCaps(preparsed, featureReportByteLength);
        Add(Op::GetCaps, preparsed, status);
        return status;
    }
    void FreePreparsedData(Handle preparsed) override {
        inner().FreePreparsedData(preparsed);
        Add(Op::FreePreparsedData, preparsed);
    }
    bool SetFeature(Handle device, std::span<const std::uint8_t> report) override {
        SeamCall& call = Add(Op::SetFeature, device, inner().SetFeature(device, report));
        call.bytes.assign(report.begin(), report.end());
        call.size = report.size();
        return call.result;
    }
    bool GetFeature(Handle device, std::span<std::uint8_t> report, std::size_t& received) override {
        const std::uint8_t number = report.empty() ? 0 : report[0];
        SeamCall& call = Add(Op::GetFeature, device, inner().GetFeature(device, report, received));
        call.bytes = {number};
        call.size = report.size();
        return call.result;
    }
    Handle OpenLock(const char* name) override {
        return Opened(Op::OpenLock, name, inner().OpenLock(name));
    }
    Handle OpenTokenLock(const char* path) override {
        return Opened(Op::OpenTokenLock, path, inner().OpenTokenLock(path));
    }
    bool WaitLock(Handle lock) override {
        return Add(Op::WaitLock, lock, inner().WaitLock(lock)).result;
    }
    void ReleaseLock(Handle lock) override {
        inner().ReleaseLock(lock);
        Add(Op::ReleaseLock, lock);
    }
    void CloseLock(Handle lock) override {
        inner().CloseLock(lock);
        Add(Op::CloseLock, lock);
    }

  private:
    using Op = SeamCall::Op;

    SeamCall& Add(Op op, Handle handle = kInvalidHandle, std::intptr_t result = 0,
                  std::uint32_t member = 0) {
        SeamCall& call = tape_.emplace_back();
        call.op = op;
        call.handle = handle;
        call.member = member;
        call.result = result;
        return call;
    }
    Handle Opened(Op op, const char* text, Handle handle) {
        Add(op, kInvalidHandle, handle).path = text;
        return handle;
    }

    SeamTape& tape_;
};

// A tape laid out for replaying: one small record per call, its paths and reports kept apart, so
// that walking it costs little more than the calls themselves (a replay that dragged the whole
// recording through the cache would make the seam look dearer than it is).
class CompiledTape {
  public:
    explicit CompiledTape(const SeamTape& tape);

    // Makes the tape's calls on platform, in order, with the recorded arguments. Returns the
    // number of calls whose result differed from the recording (0 when the replay did what the
    // library did).
    std::size_t Replay(Platform& platform) const;

  private:
    struct Call {
        SeamCall::Op op;
        std::uint32_t member;  // EnumInterface/QueryDetailSize/ReadDetail member
        std::uint32_t size;    // record or report size
        std::uint32_t data;    // index into texts_ or reports_
        Handle handle;
        std::intptr_t result;
    };
    std::vector<Call> calls_;
    std::vector<std::string> texts_;
    std::vector<std::vector<std::uint8_t>> reports_;
};

// The number of set-feature calls on the tape: the commands the operation sent.
std::size_t CommandsOn(const SeamTape& tape);

}  // namespace tokendev::bench
