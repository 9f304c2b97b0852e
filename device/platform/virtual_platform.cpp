// Placeholder until the virtual token backend lands.
#include <memory>

#include "backends.h"

namespace tokendev {
namespace {

class NoInterfaces final : public Platform {
public:
    Handle OpenInterfaceList() override { return 1; }
    bool EnumInterface(Handle, std::uint32_t) override { return false; }
    void QueryDetailSize(Handle, std::uint32_t, std::uint32_t&) override {}
    bool ReadDetail(Handle, std::uint32_t, std::span<std::byte>) override { return false; }
    void CloseInterfaceList(Handle) override {}
    void* AllocateRecord(std::size_t) override { return nullptr; }
    void FreeRecord(void*) override {}
    Handle OpenProbe(const char*) override { return kInvalidHandle; }
    Handle OpenForCommands(const char*) override { return kInvalidHandle; }
    void CloseDevice(Handle) override {}
    bool GetAttributes(Handle, std::uint16_t&, std::uint16_t&) override { return false; }
    Handle GetPreparsedData(Handle) override { return kInvalidHandle; }
    std::uint32_t GetCaps(Handle, std::uint16_t&) override { return 0; }
    void FreePreparsedData(Handle) override {}
    bool SetFeature(Handle, std::span<const std::uint8_t>) override { return false; }
    bool GetFeature(Handle, std::span<std::uint8_t>) override { return false; }
    Handle OpenLock(const char* name) override { return SystemNamedLock::Open(name); }
    bool WaitLock(Handle lock) override { return SystemNamedLock::Wait(lock); }
    void ReleaseLock(Handle lock) override { SystemNamedLock::Release(lock); }
    void CloseLock(Handle lock) override { SystemNamedLock::Close(lock); }
};

}  // namespace

std::unique_ptr<Platform> MakeVirtualPlatform(std::string_view) { return std::make_unique<NoInterfaces>(); }

}  // namespace tokendev
