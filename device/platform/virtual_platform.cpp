// SPDX-License-Identifier: MIT
// The virtual token backend (only in builds with TOKENDEV_VIRTUAL_TOKENS): one token per state
// file named in TOKENDEV_VIRTUAL, listed in the order given. An interface's path is its state
// file's path exactly as given. Every transfer goes straight to the file (locked, loaded,
// applied, saved), so all processes that name the same file talk to one token, and the reply
// waiting in it belongs to the token, not the sender.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backends.h"
#include "state_file.h"
#if !defined(_WIN32)
#include "token_lock.h"
#endif

namespace tokendev {
namespace {

#if defined(_WIN32)
constexpr char kListSeparator = ';';
#else
constexpr char kListSeparator = ':';
#endif

constexpr std::uint16_t kVendor = 0x3689;
constexpr std::uint16_t kProduct = 0x8762;
constexpr Handle kListHandle = 1;
// What HidP_GetCaps returns for preparsed data it cannot use.
constexpr std::uint32_t kHidpStatusInvalidPreparsedData = 0xC0110001;

std::vector<std::string> SplitList(std::string_view list) {
    std::vector<std::string> paths;
    while (!list.empty()) {
        const auto end = std::min(list.find(kListSeparator), list.size());
        if (end > 0)
            paths.emplace_back(list.substr(0, end));
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    return paths;
}

class VirtualPlatform final : public Platform {
  public:
    explicit VirtualPlatform(std::string_view list) {
        for (auto& path : SplitList(list))
            tokens_.emplace_back(std::move(path));
    }

    Handle OpenInterfaceList() override { return kListHandle; }

    bool EnumInterface(Handle list, std::uint32_t member) override {
        return list == kListHandle && member < tokens_.size();
    }

    void QueryDetailSize(Handle list, std::uint32_t member, std::uint32_t& requiredSize) override {
        if (!EnumInterface(list, member))
            return;
        requiredSize = static_cast<std::uint32_t>(DetailSize(tokens_[member].path()));
    }

    bool ReadDetail(Handle list, std::uint32_t member, std::span<std::byte> record) override {
        if (!EnumInterface(list, member) || record.size() < kDetailFixedPart)
            return false;
        // As SetupAPI does, insist on the record's cbSize and on room for the whole path.
        std::uint32_t cbSize = 0;
        std::memcpy(&cbSize, record.data(), sizeof cbSize);
        const std::string& path = tokens_[member].path();
        if (cbSize != kDetailFixedPart || record.size() < DetailSize(path))
            return false;
        std::memcpy(record.data() + kDetailPathOffset, path.c_str(), path.size() + 1);
        return true;
    }

    void CloseInterfaceList(Handle) override {}

    void* AllocateRecord(std::size_t bytes) override { return std::malloc(bytes); }
    void FreeRecord(void* record) override { std::free(record); }

    Handle OpenProbe(const char* path) override { return Open(path); }
    Handle OpenForCommands(const char* path) override { return Open(path); }
    void CloseDevice(Handle) override {}

    bool GetAttributes(Handle device, std::uint16_t& vendor, std::uint16_t& product) override {
        if (TokenOf(device) == nullptr)
            return false;
        vendor = kVendor;
        product = kProduct;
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

    bool GetFeature(Handle device, std::span<std::uint8_t> report) override {
        const token::StateFileToken* token = TokenOf(device);
        return token != nullptr && token->GetFeature(report);
    }

#if defined(_WIN32)
    Handle OpenLock(const char* name) override {
        return SystemNamedLock::Open(name);
    }
    bool WaitLock(Handle lock) override {
        return SystemNamedLock::Wait(lock);
    }
    void ReleaseLock(Handle lock) override {
        SystemNamedLock::Release(lock);
    }
    void CloseLock(Handle lock) override {
        SystemNamedLock::Close(lock);
    }
#else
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
    static std::size_t DetailSize(const std::string& path) {
        return std::max(kDetailPathOffset + path.size() + 1, kDetailFixedPart);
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
