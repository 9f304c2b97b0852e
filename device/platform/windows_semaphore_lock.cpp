// SPDX-License-Identifier: MIT
// The login-wide lock on Windows: a named semaphore with one slot. Other programs that talk to
// the token take the same object by the same name, so it must stay a semaphore (no owner thread)
// with maximum count 1 in the session's local namespace.
#include <windows.h>

#include "backends.h"

namespace tokendev {

Handle SystemNamedLock::Open(const char* name) {
    // Creates the semaphore with its one slot free, or opens the existing one unchanged. Fails
    // (NULL) when the name is taken by an object of another kind.
    const HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 1, name);
    if (semaphore == nullptr)
        return kInvalidHandle;
    return reinterpret_cast<Handle>(semaphore);
}

bool SystemNamedLock::Wait(Handle lock) {
    return WaitForSingleObject(reinterpret_cast<HANDLE>(lock), INFINITE) == WAIT_OBJECT_0;
}

void SystemNamedLock::Release(Handle lock) {
    ReleaseSemaphore(reinterpret_cast<HANDLE>(lock), 1, nullptr);
}

void SystemNamedLock::Close(Handle lock) {
    CloseHandle(reinterpret_cast<HANDLE>(lock));
}

}  // namespace tokendev
