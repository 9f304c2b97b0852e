// SPDX-License-Identifier: MIT
// The "ex_sim" lock on Windows: a named semaphore with one slot, shared with every other process
// of the login, that the library's public operations hold for their whole run.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>

#include "backends.h"
#include "tokendev/tokendev.h"
#include "win_handle.h"

namespace tokendev::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kLockName[] = "ex_sim";
// Long enough for a wine process to start; only reached when something is broken.
constexpr auto kStartLimit = 30s;
// How long a waiter is given to show that it does not get through while the lock is held.
constexpr auto kStillWaiting = 300ms;

// Another process holding "ex_sim" until told to let go.
class LockHolder {
  public:
    explicit LockHolder(const std::string& tag)
        : heldName_("tokendev-held-" + tag + "-" + std::to_string(GetCurrentProcessId())),
          releaseName_("tokendev-release-" + tag + "-" + std::to_string(GetCurrentProcessId())),
          held_(CreateEventA(nullptr, TRUE, FALSE, heldName_.c_str())),
          release_(CreateEventA(nullptr, TRUE, FALSE, releaseName_.c_str())),
          process_(L"suite_helper.exe",
                   L"hold-lock " + Widen(heldName_) + L" " + Widen(releaseName_)) {}
    ~LockHolder() { SetEvent(release_.get()); }

    // True once the other process holds the lock.
    bool Holding() {
        return process_.started() &&
               WaitForSingleObject(held_.get(), Millis(kStartLimit)) == WAIT_OBJECT_0;
    }
    // Lets go of the lock; the other process's exit code (0: held and released on request).
    long Release() {
        SetEvent(release_.get());
        return process_.Wait(kStartLimit);
    }

  private:
    std::string heldName_;
    std::string releaseName_;
    WinHandle held_;
    WinHandle release_;
    ChildProcess process_;
};

class NamedLockTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(_putenv("TOKENDEV_VIRTUAL="), 0); }
};

TEST_F(NamedLockTest, WaitsWhileAnotherProcessHoldsIt) {
    // Declared first so that a failing test still lets the waiter through before it is joined.
    std::optional<std::future<bool>> waiter;
    LockHolder holder("wait");
    ASSERT_TRUE(holder.Holding());

    const Handle lock = SystemNamedLock::Open(kLockName);
    ASSERT_NE(lock, kInvalidHandle);
    waiter = std::async(std::launch::async, [lock] { return SystemNamedLock::Wait(lock); });
    EXPECT_EQ(waiter->wait_for(kStillWaiting), std::future_status::timeout)
        << "the lock was taken while another process held it";

    EXPECT_EQ(holder.Release(), 0);
    ASSERT_EQ(waiter->wait_for(kStartLimit), std::future_status::ready);
    EXPECT_TRUE(waiter->get());
    SystemNamedLock::Release(lock);
    SystemNamedLock::Close(lock);
}

// The library's own operations take the same object: a command waits for the other process.
TEST_F(NamedLockTest, PublicOperationWaitsForAnotherProcess) {
    std::optional<std::future<StatusCode>> operation;
    LockHolder holder("operation");
    ASSERT_TRUE(holder.Holding());

    operation = std::async(std::launch::async, [] {
        char path[TOKENDEV_PATH_SIZE];
        return ::LocateDevice(0, path);
    });
    EXPECT_EQ(operation->wait_for(kStillWaiting), std::future_status::timeout)
        << "LocateDevice ran while another process held \"ex_sim\"";

    EXPECT_EQ(holder.Release(), 0);
    ASSERT_EQ(operation->wait_for(kStartLimit), std::future_status::ready);
    EXPECT_EQ(operation->get(), StatusNoDevice);
}

// A semaphore (no owning thread) with exactly one slot, as other programs that use the token
// expect to find it.
TEST_F(NamedLockTest, IsASemaphoreWithOneSlotAndNoOwner) {
    const Handle lock = SystemNamedLock::Open(kLockName);
    ASSERT_NE(lock, kInvalidHandle);
    const WinHandle semaphore(OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, kLockName));
    ASSERT_TRUE(semaphore.valid()) << "\"ex_sim\" is not a semaphore, error " << GetLastError();

    ASSERT_TRUE(SystemNamedLock::Wait(lock));
    EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "a second slot is free";

    // Released by another thread than the one that took it: a mutex would refuse this.
    std::async(std::launch::async, [lock] { SystemNamedLock::Release(lock); }).wait();
    EXPECT_EQ(WaitForSingleObject(semaphore.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    ReleaseSemaphore(semaphore.get(), 1, nullptr);

    SetLastError(0);
    EXPECT_FALSE(ReleaseSemaphore(semaphore.get(), 1, nullptr)) << "maximum count above 1";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    SystemNamedLock::Close(lock);
}

// Nothing stays open between operations: once the last handle is closed the object is gone.
TEST_F(NamedLockTest, PublicOperationLeavesNoHandleOpen) {
    char path[TOKENDEV_PATH_SIZE];
    EXPECT_EQ(::LocateDevice(0, path), StatusNoDevice);
    std::int32_t version = 0;
    EXPECT_EQ(::QueryVersion(&version, nullptr), StatusNoDevice);

    const WinHandle semaphore(OpenSemaphoreA(SYNCHRONIZE, FALSE, kLockName));
    EXPECT_FALSE(semaphore.valid()) << "a handle to \"ex_sim\" was left open";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// The name taken by an object of another kind: the operation touches no token and says so.
TEST_F(NamedLockTest, NameHeldByAnotherKindOfObject) {
    const WinHandle mutex(CreateMutexA(nullptr, FALSE, kLockName));
    ASSERT_TRUE(mutex.valid()) << "\"ex_sim\" already exists, error " << GetLastError();
    EXPECT_EQ(SystemNamedLock::Open(kLockName), kInvalidHandle);

    std::int32_t version = -7;
    EXPECT_EQ(::QueryVersion(&version, nullptr), StatusLockUnavailable);
    EXPECT_EQ(version, -7);
    char path[TOKENDEV_PATH_SIZE] = "unchanged";
    EXPECT_EQ(::LocateDevice(0, path), StatusLockUnavailable);
    EXPECT_EQ(path[0], '\0') << "a failed LocateDevice leaves the path empty";
}

}  // namespace
}  // namespace tokendev::testing
