// SPDX-License-Identifier: MIT
// A platform whose every answer comes from the fuzzer's input: the interface list and each
// interface's identity, path and report length, and then, call by call, whether a transfer, an
// open, a probe or the lock fails and what each fetched reply holds. Where the input has run out
// (or chooses so) a software token answers, so deep paths (fallbacks, whole password changes)
// stay within reach.
//
// It also checks the library's side of the seam as it goes and aborts on a breach: reports of the
// wrong length or number, handles closed twice or never opened, a lock waited for while held.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/token_identity.h"
#include "path_list_platform.h"
#include "token_model.h"

namespace tokendev::fuzz {

struct FuzzInterface {
    std::string path;
    std::uint16_t vendor = kTokenVendorId;
    std::uint16_t product = kTokenProductId;
    std::uint16_t reportLength = soft_token::kDefaultReportLength;
    std::optional<std::uint32_t> reportedDetailSize;  // a lie about the detail size
    soft_token::TokenModel model;
};

class FuzzPlatform final : public PathListPlatform {
  public:
    // Reads the interface layout from the front of input; later calls read their decisions
    // from what follows.
    explicit FuzzPlatform(FuzzedDataProvider& input);
    ~FuzzPlatform() override;

    const std::vector<FuzzInterface>& interfaces() const { return interfaces_; }
    // True when every handle, record and lock the library opened has been closed again.
    bool AllClosed() const;
    int commandsSent() const { return commandsSent_; }

    // Each call checks the library's side first; then the input decides whether it fails.
    // Listing: the base's, with the hooks below; an interface may lie about its detail size.
    // Records: each one freed once.
    void* AllocateRecord(std::size_t bytes) override;
    void FreeRecord(void* record) override;
    // Devices: commands only under the lock, reports of the interface's length and number; a
    // fetched reply may be the input's own, often short.
    Handle OpenProbe(const char* path) override;
    Handle OpenForCommands(const char* path) override;
    void CloseDevice(Handle device) override;
    bool GetAttributes(Handle device, std::uint16_t& vendor, std::uint16_t& product) override;
    Handle GetPreparsedData(Handle device) override;
    std::uint32_t GetCaps(Handle preparsed, std::uint16_t& featureReportByteLength) override;
    void FreePreparsedData(Handle preparsed) override;
    bool SetFeature(Handle device, std::span<const std::uint8_t> report) override;
    bool GetFeature(Handle device, std::span<std::uint8_t> report, std::size_t& received) override;
    // The lock "ex_sim": never waited for while held.
    Handle OpenLock(const char* name) override;
    bool WaitLock(Handle lock) override;
    void ReleaseLock(Handle lock) override;
    void CloseLock(Handle lock) override;

  private:
    bool ListPaths(std::vector<std::string>& paths) override;
    bool ListingFails(ListingCall call, Handle list, std::uint32_t member) override;
    std::optional<std::uint32_t> MisreportedDetailSize(std::uint32_t member) override;
    // One decision byte; an exhausted input never fails anything.
    bool Fails();
    Handle Open(const char* path, bool forCommands);
    FuzzInterface* InterfaceOf(Handle device);

    FuzzedDataProvider& input_;
    std::vector<FuzzInterface> interfaces_;
    Handle next_ = 100;
    std::map<Handle, std::size_t> devices_;    // device or probe -> interface index
    std::map<Handle, std::size_t> preparsed_;  // preparsed block -> interface index
    std::set<void*> records_;
    std::set<Handle> locks_;
    bool lockHeld_ = false;
    int commandsSent_ = 0;
};

// Aborts the run (a finding) when condition is false.
inline void Require(bool condition) {
    if (!condition)
        __builtin_trap();
}

}  // namespace tokendev::fuzz
