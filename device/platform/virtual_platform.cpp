// SPDX-License-Identifier: MIT
// The virtual token backend (only in builds with TOKENDEV_VIRTUAL_TOKENS): one token per state
// file named in TOKENDEV_VIRTUAL, listed in the order given. An interface's path is its state
// file's path exactly as given. Every transfer goes straight to the file (locked, loaded,
// applied, saved), so all processes that name the same file talk to one token, and the reply
// waiting in it belongs to the token, not the sender.
#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backends.h"
#include "common/token_identity.h"
#include "common/virtual_token_list.h"
#include "path_list.h"
#include "state_file.h"
#if !defined(_WIN32)
#include "token_lock.h"
#endif

namespace tokendev {
namespace {

// A listed token's open: every transfer goes to its state file.
class VirtualDevice final : public Device {
  public:
    explicit VirtualDevice(const soft_token::StateFileToken& token) : token_(token) {}

    // Read from the file at every exchange.
    std::optional<std::size_t> FeatureReportLength() override {
        const auto length = token_.ReportLength();
        if (!length || *length < 0)
            return std::nullopt;
        return static_cast<std::size_t>(*length);
    }
    bool SetFeature(std::span<const std::uint8_t> report) override {
        return token_.SetFeature(report);
    }
    bool GetFeature(std::span<std::uint8_t> report, std::size_t& received) override {
        if (!token_.GetFeature(report))
            return false;
        // The virtual token answers with a whole report of its length.
        received = report.size();
        return true;
    }

  private:
    const soft_token::StateFileToken& token_;
};

class VirtualPlatform final : public Platform {
  public:
    explicit VirtualPlatform(std::string_view list) {
        for (auto& path : SplitVirtualTokenList(list))
            tokens_.emplace_back(std::move(path));
    }

    std::unique_ptr<InterfaceList> ListInterfaces() override {
        std::vector<std::string> paths;
        paths.reserve(tokens_.size());
        for (const auto& token : tokens_)
            paths.push_back(token.path());
        return std::make_unique<PathList>(std::move(paths));
    }

    std::optional<DeviceIdentity> Probe(const char* path) override {
        if (Open(path) == nullptr)
            return std::nullopt;
        return DeviceIdentity{kTokenVendorId, kTokenProductId};
    }

    std::unique_ptr<Device> OpenForCommands(const char* path) override {
        const soft_token::StateFileToken* token = Open(path);
        if (token == nullptr)
            return nullptr;
        return std::make_unique<VirtualDevice>(*token);
    }

#if defined(_WIN32)
    // The login-wide named lock, as the Windows backend has it.
    bool LocksEachToken() const override {
        return false;
    }
    LockOpening OpenLock(const char*) override {
        return OpenSystemNamedLock();
    }
#else
    // Each token has its lock, as a hidraw node does: an flock on "<state file>.lock".
    bool LocksEachToken() const override {
        return true;
    }
    LockOpening OpenLock(const char* tokenPath) override {
        if (!IsListed(tokenPath))
            return {LockOpening::Result::kNoToken, nullptr};
        return locks_.Open(tokenPath);
    }
#endif

  private:
    // Only a listed path whose state loads opens: a missing, corrupt or unreadable file, or one a
    // running token-emulator owns, is an absent token.
    const soft_token::StateFileToken* Open(const char* path) const {
        if (path == nullptr)
            return nullptr;
        for (const auto& token : tokens_) {
            if (token.path() == path)
                return token.Load() ? &token : nullptr;
        }
        return nullptr;
    }

    bool IsListed(const char* path) const {
        return path != nullptr && std::any_of(tokens_.begin(), tokens_.end(),
                                              [&](const auto& t) { return t.path() == path; });
    }

    std::vector<soft_token::StateFileToken> tokens_;
#if !defined(_WIN32)
    TokenLocks locks_{TokenLocks::Kind::kBesideStateFile};
#endif
};

}  // namespace

std::unique_ptr<Platform> MakeVirtualPlatform(std::string_view list) {
    return std::make_unique<VirtualPlatform>(list);
}

}  // namespace tokendev
