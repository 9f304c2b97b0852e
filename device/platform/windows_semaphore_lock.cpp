// SPDX-License-Identifier: MIT
// The login-wide lock on Windows: a named semaphore with one slot. Other programs that talk to
// the token take the same object by the same name, so it must stay a semaphore (no owner thread)
// with maximum count 1 in the session's local namespace. Its machine-wide twin under "Global\"
// lets services in session 0 and desktop programs exclude each other as well.
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>

#include "backends.h"
#include "lock_namespaces.h"

namespace tokendev {
namespace {

// What the users and services that use tokens may do with the global semaphore: wait on it and
// release it, nothing more. The owner-rights entry takes the creator's implicit right to change
// the access list away, so that no program can lock the others out of the object.
constexpr DWORD kGlobalLockAccess = SYNCHRONIZE | SEMAPHORE_MODIFY_STATE;
// D:P a protected access list: the owner (S-1-3-4, owner rights), every authenticated user and
// service account (AU) and LocalSystem (SY) may wait (0x00100000) and release (0x0002).
constexpr char kGlobalLockDescriptor[] =
    "D:P(A;;0x00100002;;;S-1-3-4)(A;;0x00100002;;;AU)(A;;0x00100002;;;SY)";

struct LocalFreeDeleter {
    void operator()(void* memory) const { LocalFree(memory); }
};

std::optional<bool> CompareHandles(HANDLE first, HANDLE second) {
    // Windows 10 and later only: looked up, so that the DLL still loads on older systems.
    using CompareObjectHandlesFn = BOOL(WINAPI*)(HANDLE, HANDLE);
    const HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
    if (kernelbase == nullptr)
        return std::nullopt;
    const auto compare = reinterpret_cast<CompareObjectHandlesFn>(
        reinterpret_cast<void*>(GetProcAddress(kernelbase, "CompareObjectHandles")));
    if (compare == nullptr)
        return std::nullopt;
    return compare(first, second) != FALSE;
}

std::optional<std::uint32_t> ProcessSession() {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session))
        return std::nullopt;
    return session;
}

// The pair over the system's semaphores, which it owns.
class SystemLock final : public Lock {
  public:
    bool opened() const { return lock_.opened(); }
    bool Take() override { return lock_.Take(); }

  private:
    SystemNamedSemaphores semaphores_;
    SessionThenGlobalLock lock_{semaphores_, kDeviceLockName, kGlobalLockBound};
};

}  // namespace

LockOpening OpenSystemNamedLock() {
    auto lock = std::make_unique<SystemLock>();
    if (!lock->opened())
        return {LockOpening::Result::kFailed, nullptr};
    return {LockOpening::Result::kOpened, std::move(lock)};
}

SemaphoreHandle SystemNamedLock::Open(const char* name) {
    // Creates the semaphore with its one slot free, or opens the existing one unchanged. Fails
    // (NULL) when the name is taken by an object of another kind.
    const HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 1, name);
    if (semaphore == nullptr)
        return kNoSemaphore;
    return reinterpret_cast<SemaphoreHandle>(semaphore);
}

SemaphoreHandle SystemNamedLock::OpenGlobal(const char* name) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(
            kGlobalLockDescriptor, SDDL_REVISION_1, &descriptor, nullptr))
        return kNoSemaphore;
    const std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // A fixed buffer: this runs while the session lock is held, where nothing may throw.
    std::array<char, 64> global{};
    const int length = std::snprintf(global.data(), global.size(), "Global\\%s", name);
    if (length < 0 || static_cast<std::size_t>(length) >= global.size())
        return kNoSemaphore;
    // Asks for no more than the descriptor grants, so an object made by another program of ours
    // opens too. Fails when the object's access list refuses these rights (one made with a
    // default descriptor by another user) or the name is held by another kind of object.
    const HANDLE semaphore =
        CreateSemaphoreExA(&attributes, 1, 1, global.data(), 0, kGlobalLockAccess);
    if (semaphore == nullptr)
        return kNoSemaphore;
    return reinterpret_cast<SemaphoreHandle>(semaphore);
}

bool SystemNamedLock::SameObject(SemaphoreHandle sessionLock, SemaphoreHandle globalLock) {
    return LockNamesReachOneObject(
        CompareHandles(reinterpret_cast<HANDLE>(sessionLock), reinterpret_cast<HANDLE>(globalLock)),
        ProcessSession());
}

bool SystemNamedLock::Wait(SemaphoreHandle lock) {
    return WaitFor(lock, std::nullopt) == NamedSemaphores::WaitResult::Taken;
}

NamedSemaphores::WaitResult SystemNamedLock::WaitFor(
    SemaphoreHandle lock, std::optional<std::chrono::milliseconds> limit) {
    const DWORD milliseconds = limit ? static_cast<DWORD>(limit->count()) : INFINITE;
    switch (WaitForSingleObject(reinterpret_cast<HANDLE>(lock), milliseconds)) {
        case WAIT_OBJECT_0:
            return NamedSemaphores::WaitResult::Taken;
        case WAIT_TIMEOUT:
            return NamedSemaphores::WaitResult::TimedOut;
        default:
            return NamedSemaphores::WaitResult::Failed;
    }
}

void SystemNamedLock::Release(SemaphoreHandle lock) {
    ReleaseSemaphore(reinterpret_cast<HANDLE>(lock), 1, nullptr);
}

void SystemNamedLock::Close(SemaphoreHandle lock) {
    CloseHandle(reinterpret_cast<HANDLE>(lock));
}

}  // namespace tokendev
