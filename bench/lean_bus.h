// SPDX-License-Identifier: MIT
// A zero-latency HID bus under the platform seam, for benchmarks.
//
// Every call answers at once from memory: tokens are TokenModels, other interfaces are plain
// records. Unlike the test bus it keeps no wire log, takes no mutex and looks nothing up in a map,
// so what it costs is as close to the bare seam as a bus can be. Its listing is the one the
// library's own non-Windows backends have. Paths are "lean/<index>", so finding an interface
// costs the same wherever it is listed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"
#include "token_model.h"

namespace tokendev::bench {

class LeanBus final : public Platform {
  public:
    // Which lock the bus hands out: a no-op one (so only the library and the bus are measured)
    // or a token lock as the Linux backends take it: a fresh open, flock, unlock and close of one
    // file per operation (a temporary file standing for the token's node).
    enum class Lock { None, System };

    explicit LeanBus(Lock lock = Lock::None);
    ~LeanBus() override;
    LeanBus(const LeanBus&) = delete;
    LeanBus& operator=(const LeanBus&) = delete;

    // Appends a token or another HID interface and returns its path.
    const std::string& AddToken(const soft_token::TokenState& state = {});
    const std::string& AddOtherInterface(std::uint16_t vendor = 0x046D,
                                         std::uint16_t product = 0xC31C);
    std::size_t InterfaceCount() const { return interfaces_.size(); }
    const std::string& PathAt(std::size_t index) const { return interfaces_.at(index).path; }

    // Set-feature transfers so far (one per command sent).
    std::uint64_t Sends() const { return sends_; }

    // --- Platform ---
    std::unique_ptr<InterfaceList> ListInterfaces() override;
    std::optional<DeviceIdentity> Probe(const char* path) override;
    std::unique_ptr<Device> OpenForCommands(const char* path) override;
    bool LocksEachToken() const override { return lock_ == Lock::System; }
    LockOpening OpenLock(const char* tokenPath) override;

  private:
    struct Interface {
        std::string path;
        std::uint16_t vendor;
        std::uint16_t product;
        std::uint16_t reportLength;
        std::unique_ptr<soft_token::TokenModel> model;  // null for other interfaces
    };
    class LeanDevice;

    const std::string& Add(Interface iface);
    Interface* Find(const char* path);

    Lock lock_;
    std::string lockFile_;  // with Lock::System
    std::vector<Interface> interfaces_;
    std::uint64_t sends_ = 0;
};

}  // namespace tokendev::bench
