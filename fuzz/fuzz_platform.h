// SPDX-License-Identifier: MIT
// A platform whose every answer comes from the fuzzer's input: the interface list and each
// interface's identity, path and report length, and then, call by call, whether a listing, a
// transfer, an open, a probe or the lock fails and what each fetched reply holds. Where the input
// has run out (or chooses so) a software token answers, so deep paths (fallbacks, whole password
// changes) stay within reach.
//
// It also checks the library's side of the seam as it goes and aborts on a breach: list members
// asked out of order, reports of the wrong length or number, commands outside the lock, a lock
// taken while held, an object left alive after the operation.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/token_identity.h"
#include "platform.h"
#include "token_model.h"

namespace tokendev::fuzz {

struct FuzzInterface {
    std::string path;
    std::uint16_t vendor = kTokenVendorId;
    std::uint16_t product = kTokenProductId;
    std::uint16_t reportLength = soft_token::kDefaultReportLength;
    std::optional<Listed> listed;  // what the list says of it instead of its path
    soft_token::TokenModel model;
};

class FuzzPlatform final : public Platform {
  public:
    // Reads the interface layout from the front of input; later calls read their decisions
    // from what follows.
    explicit FuzzPlatform(FuzzedDataProvider& input);

    const std::vector<FuzzInterface>& interfaces() const { return interfaces_; }
    // True when every list, device and lock the library was given has gone again.
    bool AllClosed() const { return lists_ == 0 && devices_ == 0 && locks_ == 0 && !lockHeld_; }
    int commandsSent() const { return commandsSent_; }

    // Each call checks the library's side first; then the input decides whether it fails.
    // Listing: members asked in order; a member may end the list or have no usable path.
    std::unique_ptr<InterfaceList> ListInterfaces() override;
    std::optional<DeviceIdentity> Probe(const char* path) override;
    // Devices: opened under the lock only; reports of the interface's length and number; a
    // fetched reply may be the input's own, often short.
    std::unique_ptr<Device> OpenForCommands(const char* path) override;
    // The one named lock: never taken while held.
    bool LocksEachToken() const override { return false; }
    LockOpening OpenLock(const char* tokenPath) override;

  private:
    class FuzzList;
    class FuzzDevice;
    class FuzzLock;

    // One decision byte; an exhausted input never fails anything.
    bool Fails();
    // The interface at path; nullptr for none. The path is one the library may hand on.
    FuzzInterface* Find(const char* path);

    FuzzedDataProvider& input_;
    std::vector<FuzzInterface> interfaces_;
    int lists_ = 0;
    int devices_ = 0;
    int locks_ = 0;
    bool lockHeld_ = false;
    int commandsSent_ = 0;
};

// Aborts the run (a finding) when condition is false.
inline void Require(bool condition) {
    if (!condition)
        __builtin_trap();
}

}  // namespace tokendev::fuzz
