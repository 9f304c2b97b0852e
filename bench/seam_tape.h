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

#include "platform.h"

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

// Forwards every call to inner and appends it to tape.
class RecordingPlatform final : public Platform {
  public:
    RecordingPlatform(Platform& inner, SeamTape& tape) : inner_(inner), tape_(tape) {}

    Handle OpenInterfaceList() override;
    bool EnumInterface(Handle list, std::uint32_t member) override;
    void QueryDetailSize(Handle list, std::uint32_t member, std::uint32_t& requiredSize) override;
    bool ReadDetail(Handle list, std::uint32_t member, std::span<std::byte> record) override;
    void CloseInterfaceList(Handle list) override;
    void* AllocateRecord(std::size_t bytes) override;
    void FreeRecord(void* record) override;
    Handle OpenProbe(const char* path) override;
    Handle OpenForCommands(const char* path) override;
    void CloseDevice(Handle device) override;
    bool GetAttributes(Handle device, std::uint16_t& vendor, std::uint16_t& product) override;
    Handle GetPreparsedData(Handle device) override;
    std::uint32_t GetCaps(Handle preparsed, std::uint16_t& featureReportByteLength) override;
    void FreePreparsedData(Handle preparsed) override;
    bool SetFeature(Handle device, std::span<const std::uint8_t> report) override;
    bool GetFeature(Handle device, std::span<std::uint8_t> report, std::size_t& received) override;
    Handle OpenLock(const char* name) override;
    bool WaitLock(Handle lock) override;
    void ReleaseLock(Handle lock) override;
    void CloseLock(Handle lock) override;

  private:
    SeamCall& Add(SeamCall::Op op, Handle handle = kInvalidHandle);

    Platform& inner_;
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
