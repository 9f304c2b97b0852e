// SPDX-License-Identifier: MIT
// The virtual token backend (only in builds with TOKENDEV_VIRTUAL_TOKENS): one token per state
// file named in TOKENDEV_VIRTUAL, listed in the order given. An interface's path is its state
// file's path exactly as given. Every transfer goes straight to the file (locked, loaded,
// applied, saved), so all processes that name the same file talk to one token, and the reply
// waiting in it belongs to the token, not the sender.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "backends.h"
#include "common/token_identity.h"
#include "common/virtual_token_list.h"
#include "path_list_platform.h"
#include "state_file.h"
#if !defined(_WIN32)
#include "token_lock.h"
#endif

namespace tokendev {
namespace {

// What HidP_GetCaps returns for preparsed data it cannot use.
constexpr std::uint32_t kHidpStatusInvalidPreparsedData = 0xC0110001;

#if defined(_WIN32)
using VirtualPlatformBase = SystemNamedLockCalls<PathListPlatform>;
#else
using VirtualPlatformBase = PathListPlatform;
#endif

class VirtualPlatform final : public VirtualPlatformBase {
  public:
    explicit VirtualPlatform(std::string_view list) {
        for (auto& path : SplitVirtualTokenList(list))
            tokens_.emplace_back(std::move(path));
    }

    Handle OpenProbe(const char* path) override { return Open(path); }
    Handle OpenForCommands(const char* path) override { return Open(path); }
    void CloseDevice(Handle) override {}

    bool GetAttributes(Handle device, std::uint16_t& vendor, std::uint16_t& product) override {
        if (TokenOf(device) == nullptr)
            return false;
        vendor = kTokenVendorId;
        product = kTokenProductId;
        return true;
    }

    // The preparsed data stands for the device itself; the length is read from the file when
    // the capabilities are asked for.
    Handle GetPreparsedData(Handle device) override {
        return TokenOf(device) != nullptr ? device : kInvalidHandle;
    }

    std::uint32_t GetCaps(Handle preparsed, std::uint16_t& featureReportByteLength) override {
        const token::StateFileToken* token = TokenOf(preparsed);
        const auto length = token != nullptr ? token->ReportLength() : std::nullopt;
        if (!length)
            return kHidpStatusInvalidPreparsedData;
        featureReportByteLength = static_cast<std::uint16_t>(*length);  // at most 4096
        return kHidpStatusSuccess;
    }

    void FreePreparsedData(Handle) override {}

    bool SetFeature(Handle device, std::span<const std::uint8_t> report) override {
        const token::StateFileToken* token = TokenOf(device);
        return token != nullptr && token->SetFeature(report);
    }

    bool GetFeature(Handle device, std::span<std::uint8_t> report, std::size_t& received) override {
        const token::StateFileToken* token = TokenOf(device);
        if (token == nullptr || !token->GetFeature(report))
            return false;
        // The virtual token answers with a whole report of its length.
        received = report.size();
        return true;
    }

#if !defined(_WIN32)
    // Each token has its lock, as a hidraw node does: an flock on "<state file>.lock".
    Handle OpenLock(const char*) override {
        return kInvalidHandle;
    }
    bool LocksEachToken() const override {
        return true;
    }
    Handle OpenTokenLock(const char* path) override {
        return IsListed(path) ? locks_.Open(path) : kTokenAbsent;
    }
    bool WaitLock(Handle lock) override {
        return TokenLocks::Wait(lock);
    }
    void ReleaseLock(Handle lock) override {
        TokenLocks::Release(lock);
    }
    void CloseLock(Handle) override {}
#endif

  private:
    bool ListPaths(std::vector<std::string>& paths) override {
        for (const auto& token : tokens_)
            paths.push_back(token.path());
        return true;
    }

    // A device handle is the token's list index plus one. Only a listed path whose state loads
    // opens: a missing, corrupt or unreadable file, or one a running token-emulator owns, is an
    // absent token.
    Handle Open(const char* path) {
        if (path == nullptr)
            return kInvalidHandle;
        for (std::size_t i = 0; i < tokens_.size(); ++i) {
            if (tokens_[i].path() == path)
                return tokens_[i].Load() ? static_cast<Handle>(i + 1) : kInvalidHandle;
        }
        return kInvalidHandle;
    }

    const token::StateFileToken* TokenOf(Handle device) const {
        if (device < 1 || static_cast<std::size_t>(device) > tokens_.size())
            return nullptr;
        return &tokens_[static_cast<std::size_t>(device - 1)];
    }

    bool IsListed(const char* path) const {
        return path != nullptr && std::any_of(tokens_.begin(), tokens_.end(),
                                              [&](const auto& t) { return t.path() == path; });
    }

    std::vector<token::StateFileToken> tokens_;
#if !defined(_WIN32)
    TokenLocks locks_{TokenLocks::Kind::kBesideStateFile};
#endif
};

}  // namespace

std::unique_ptr<Platform> MakeVirtualPlatform(std::string_view list) {
    return std::make_unique<VirtualPlatform>(list);
}

}  // namespace tokendev
