// SPDX-License-Identifier: MIT
// The seam calls one operation makes, recorded once and replayed without the library.
//
// A baseline benchmark replays the tape on the same bus: exactly the calls, arguments and report
// bytes the library produced, with nothing of the library around them. The time the library
// takes beyond its replay is what the library itself adds. The objects the seam hands out (lists,
// devices, locks) are named on the tape by the order they were made in, so a replay makes its own
// and calls each as the library called the one it stands for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "forwarding_platform.h"

namespace tokendev::bench {

struct SeamCall {
    enum class Op : std::uint8_t {
        ListInterfaces,
        Member,
        DestroyList,
        Probe,
        OpenForCommands,
        FeatureReportLength,
        SetFeature,
        GetFeature,
        CloseDevice,
        LocksEachToken,
        OpenLock,
        TakeLock,
        DestroyLock,
    };
    Op op;
    std::uint32_t object = 0;         // which list, device or lock: the n-th of its kind made
    std::uint32_t member = 0;         // the list member asked for
    std::size_t size = 0;             // report size
    std::optional<std::string> path;  // probe, command or lock path
    std::vector<std::uint8_t> bytes;  // the report sent; the report number asked for
    std::intptr_t result = 0;  // what the call returned (made or not, booleans, lengths, ids)
};

using SeamTape = std::vector<SeamCall>;

// Forwards every call to inner and appends it to tape: the calls a replay makes again.
class SeamTapeRecorder final : public ForwardingPlatform {
  public:
    SeamTapeRecorder(Platform& inner, SeamTape& tape) : ForwardingPlatform(inner), tape_(tape) {}

    std::unique_ptr<InterfaceList> ListInterfaces() override;
    std::optional<DeviceIdentity> Probe(const char* path) override;
    std::unique_ptr<Device> OpenForCommands(const char* path) override;
    bool LocksEachToken() const override;
    LockOpening OpenLock(const char* tokenPath) override;

  private:
    class RecordedList;
    class RecordedDevice;
    class RecordedLock;

    SeamTape& tape_;
    std::uint32_t lists_ = 0;
    std::uint32_t devices_ = 0;
    std::uint32_t locks_ = 0;
};

// A tape laid out for replaying: one small record per call, its paths and reports kept apart, so
// that walking it costs little more than the calls themselves (a replay that dragged the whole
// recording through the cache would make the seam look dearer than it is).
class CompiledTape {
  public:
    explicit CompiledTape(const SeamTape& tape);

    // Makes the tape's calls on platform, in order, with the recorded arguments. Returns the
    // number of calls whose result differed from the recording (0 when the replay did what the
    // library did). The replay's objects go into slots made once with the tape, so a replay
    // allocates nothing of its own.
    std::size_t Replay(Platform& platform);

  private:
    static constexpr std::uint32_t kNoPath = UINT32_MAX;
    struct Call {
        SeamCall::Op op;
        std::uint32_t object;
        std::uint32_t member;
        std::uint32_t size;  // report size
        std::uint32_t data;  // index into texts_ or reports_; kNoPath for a null path
        std::intptr_t result;
    };
    std::vector<Call> calls_;
    std::vector<std::string> texts_;
    std::vector<std::vector<std::uint8_t>> reports_;
    // One slot for each object of each kind the tape makes.
    std::vector<std::unique_ptr<InterfaceList>> lists_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<std::unique_ptr<Lock>> locks_;
    std::string path_;
};

// The number of set-feature calls on the tape: the commands the operation sent.
std::size_t CommandsOn(const SeamTape& tape);

}  // namespace tokendev::bench
