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
constexpr char kGlobalLockName[] = "Global\\ex_sim";
// Long enough for a wine process to start; only reached when something is broken.
constexpr auto kStartLimit = 30s;
// How long a waiter is given to show that it does not get through while the lock is held.
constexpr auto kStillWaiting = 300ms;

// Another process holding "ex_sim" (or, global, only "Global\ex_sim", as a service does) until
// told to let go.
class LockHolder {
  public:
    explicit LockHolder(const std::string& tag, bool global = false)
        : heldName_("tokendev-held-" + tag + "-" + std::to_string(GetCurrentProcessId())),
          releaseName_("tokendev-release-" + tag + "-" + std::to_string(GetCurrentProcessId())),
          held_(CreateEventA(nullptr, TRUE, FALSE, heldName_.c_str())),
          release_(CreateEventA(nullptr, TRUE, FALSE, releaseName_.c_str())),
          process_(L"suite_helper.exe", L"hold-lock " + Widen(heldName_) + L" " +
                                            Widen(releaseName_) + (global ? L" global" : L"")) {}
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

    const SemaphoreHandle lock = SystemNamedLock::Open(kLockName);
    ASSERT_NE(lock, kNoSemaphore);
    waiter = std::async(std::launch::async, [lock] { return SystemNamedLock::Wait(lock); });
    EXPECT_EQ(waiter->wait_for(kStillWaiting), std::future_status::timeout)
        << "the lock was taken while another process held it";

    EXPECT_EQ(holder.Release(), 0);
    ASSERT_EQ(waiter->wait_for(kStartLimit), std::future_status::ready);
    EXPECT_TRUE(waiter->get());
    SystemNamedLock::Release(lock);
    SystemNamedLock::Close(lock);
}

struct HolderCase {
    const char* name;
    bool global;  // the other process holds only "Global\ex_sim"
};

class OtherHolderTest : public NamedLockTest, public ::testing::WithParamInterface<HolderCase> {};

// The library's own operations take both objects: a command waits for another process holding
// either name alone, a program of this session on "ex_sim" or a service on "Global\ex_sim".
TEST_P(OtherHolderTest, PublicOperationWaitsForAnotherProcess) {
    std::optional<std::future<StatusCode>> operation;
    LockHolder holder(GetParam().name, GetParam().global);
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

INSTANTIATE_TEST_SUITE_P(, OtherHolderTest,
                         ::testing::Values(HolderCase{"SessionName", false},
                                           HolderCase{"GlobalName", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A holder of "Global\ex_sim" that never lets go delays each operation by the bound and no more:
// the operation goes on under the session's lock alone, and the holder keeps its object.
TEST_F(NamedLockTest, AGlobalHolderThatNeverLetsGoCannotStopOperations) {
    std::optional<std::future<StatusCode>> operation;
    LockHolder holder("forever", true);
    ASSERT_TRUE(holder.Holding());

    const auto start = std::chrono::steady_clock::now();
    operation = std::async(std::launch::async, [] {
        char path[TOKENDEV_PATH_SIZE];
        return ::LocateDevice(0, path);
    });
    EXPECT_EQ(operation->wait_for(kStillWaiting), std::future_status::timeout)
        << "the operation did not wait for the global lock at all";
    ASSERT_EQ(operation->wait_for(kGlobalLockBound + kStartLimit), std::future_status::ready)
        << "the operation waited for the global lock past the bound";
    EXPECT_EQ(operation->get(), StatusNoDevice);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kGlobalLockBound);

    // The session's lock was released as usual: another take gets it at once.
    const SemaphoreHandle session = SystemNamedLock::Open(kLockName);
    ASSERT_NE(session, kNoSemaphore);
    EXPECT_EQ(SystemNamedLock::WaitFor(session, std::chrono::milliseconds(0)),
              NamedSemaphores::WaitResult::Taken);
    SystemNamedLock::Release(session);
    SystemNamedLock::Close(session);
    EXPECT_EQ(holder.Release(), 0) << "the holder kept its object to the end";
}

// In a desktop session the two names are two objects: holding the session's leaves the global
// one free, and the library takes both.
TEST_F(NamedLockTest, SessionAndGlobalNamesAreTwoObjects) {
    const SemaphoreHandle session = SystemNamedLock::Open(kLockName);
    const SemaphoreHandle global = SystemNamedLock::OpenGlobal(kLockName);
    ASSERT_NE(session, kNoSemaphore);
    ASSERT_NE(global, kNoSemaphore);
    EXPECT_FALSE(SystemNamedLock::SameObject(session, global));

    ASSERT_TRUE(SystemNamedLock::Wait(session));
    const WinHandle globalSemaphore(
        OpenSemaphoreA(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, kGlobalLockName));
    ASSERT_TRUE(globalSemaphore.valid()) << "\"Global\\ex_sim\" is not a semaphore";
    EXPECT_EQ(WaitForSingleObject(globalSemaphore.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0))
        << "taking \"ex_sim\" took \"Global\\ex_sim\" too";
    ReleaseSemaphore(globalSemaphore.get(), 1, nullptr);
    SystemNamedLock::Release(session);

    ASSERT_TRUE(SystemNamedLock::Wait(global));
    EXPECT_EQ(WaitForSingleObject(globalSemaphore.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "a second slot in \"Global\\ex_sim\"";
    SystemNamedLock::Release(global);
    SystemNamedLock::Close(global);
    SystemNamedLock::Close(session);
}

// Two handles of one name are one object: the comparison that keeps a service (whose two names
// meet) from waiting on its own slot.
TEST_F(NamedLockTest, TwoHandlesOfOneNameAreOneObject) {
    const SemaphoreHandle first = SystemNamedLock::Open(kLockName);
    const SemaphoreHandle second = SystemNamedLock::Open(kLockName);
    ASSERT_NE(first, kNoSemaphore);
    ASSERT_NE(second, kNoSemaphore);
    EXPECT_TRUE(SystemNamedLock::SameObject(first, second));
    SystemNamedLock::Close(second);
    SystemNamedLock::Close(first);
}

// The global semaphore lets everyone wait on it and release it, and nothing more: asked for every
// right, even its creator is refused.
TEST_F(NamedLockTest, GlobalObjectGrantsWaitAndReleaseOnly) {
    const SemaphoreHandle global = SystemNamedLock::OpenGlobal(kLockName);
    ASSERT_NE(global, kNoSemaphore);
    const WinHandle usable(
        OpenSemaphoreA(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, kGlobalLockName));
    EXPECT_TRUE(usable.valid()) << "error " << GetLastError();
    SetLastError(0);
    const WinHandle refused(OpenSemaphoreA(SEMAPHORE_ALL_ACCESS, FALSE, kGlobalLockName));
    EXPECT_FALSE(refused.valid()) << "every right granted";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SystemNamedLock::Close(global);
}

struct UnusableGlobalCase {
    const char* name;
    bool semaphore;  // false: a mutex holds the name
};

class UnusableGlobalTest : public NamedLockTest,
                           public ::testing::WithParamInterface<UnusableGlobalCase> {};

// "Global\ex_sim" made by another program so that we cannot use it: operations go on under the
// session's "ex_sim" alone, as they did before the global name was taken at all.
TEST_P(UnusableGlobalTest, OperationsGoOnUnderTheSessionLock) {
    // A semaphore nobody but its creator's handle may use (a protected, empty access list).
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ACL empty;
    ASSERT_TRUE(InitializeAcl(&empty, sizeof empty, ACL_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, &empty, FALSE));
    attributes.lpSecurityDescriptor = &descriptor;
    const WinHandle other(
        GetParam().semaphore
            ? CreateSemaphoreExA(&attributes, 1, 1, kGlobalLockName, 0, SEMAPHORE_ALL_ACCESS)
            : CreateMutexA(nullptr, FALSE, kGlobalLockName));
    ASSERT_TRUE(other.valid()) << "error " << GetLastError();
    ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(SystemNamedLock::OpenGlobal(kLockName), kNoSemaphore);

    char path[TOKENDEV_PATH_SIZE] = "unchanged";
    EXPECT_EQ(::LocateDevice(0, path), StatusNoDevice);
    std::int32_t version = -7;
    EXPECT_EQ(::QueryVersion(&version, nullptr), StatusNoDevice);
    if (GetParam().semaphore) {
        EXPECT_EQ(WaitForSingleObject(other.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0))
            << "the other program's semaphore was left taken";
    }
}

INSTANTIATE_TEST_SUITE_P(, UnusableGlobalTest,
                         ::testing::Values(UnusableGlobalCase{"RefusingSemaphore", true},
                                           UnusableGlobalCase{"MutexOfThatName", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A semaphore (no owning thread) with exactly one slot, as other programs that use the token
// expect to find it.
TEST_F(NamedLockTest, IsASemaphoreWithOneSlotAndNoOwner) {
    const SemaphoreHandle lock = SystemNamedLock::Open(kLockName);
    ASSERT_NE(lock, kNoSemaphore);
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

    for (const char* name : {kLockName, kGlobalLockName}) {
        const WinHandle semaphore(OpenSemaphoreA(SYNCHRONIZE, FALSE, name));
        EXPECT_FALSE(semaphore.valid()) << "a handle to \"" << name << "\" was left open";
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
}

// The name taken by an object of another kind: the operation touches no token and says so.
TEST_F(NamedLockTest, NameHeldByAnotherKindOfObject) {
    const WinHandle mutex(CreateMutexA(nullptr, FALSE, kLockName));
    ASSERT_TRUE(mutex.valid()) << "\"ex_sim\" already exists, error " << GetLastError();
    EXPECT_EQ(SystemNamedLock::Open(kLockName), kNoSemaphore);

    std::int32_t version = -7;
    EXPECT_EQ(::QueryVersion(&version, nullptr), StatusLockUnavailable);
    EXPECT_EQ(version, -7);
    char path[TOKENDEV_PATH_SIZE] = "unchanged";
    EXPECT_EQ(::LocateDevice(0, path), StatusLockUnavailable);
    EXPECT_EQ(path[0], '\0') << "a failed LocateDevice leaves the path empty";
}

}  // namespace
}  // namespace tokendev::testing
