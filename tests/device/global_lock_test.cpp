// SPDX-License-Identifier: MIT
// The device lock where the platform has a machine-wide twin of "ex_sim" (Windows: the session's
// "ex_sim" and "Global\ex_sim", which services take), as the Windows backends compose it into
// the seam's lock object: the order of every semaphore call, the twin taken once where both names
// reach one object, the bounded wait for the twin, and what is held on each failure path.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device_lock.h"
#include "forwarding_platform.h"
#include "lock_namespaces.h"
#include "queries.h"
#include "session_then_global_lock.h"
#include "virtual_bus.h"

namespace tokendev::testing {
namespace {

constexpr char kSession[] = "ex_sim";
constexpr char kGlobal[] = "Global\\ex_sim";

enum class LockObject { Session, Global };

struct LockFaults {
    bool sessionOpenFails = false;
    bool sessionWaitFails = false;
    bool globalOpenFails = false;  // e.g. made by another program with a default descriptor
    bool globalWaitFails = false;
    bool globalHeldPastTheBound = false;  // its wait times out: another holder never lets go
    bool oneObject = false;               // a service: both names reach the session's object
};

// The test bus's devices under a pair of named semaphores, composed as the Windows backends
// compose them. Each semaphore call is logged with the name its handle was opened by; every
// command sent is logged as "command". An object may be held by "another process" until the test
// lets it go.
class TwoNamespaceBus final : public ForwardingPlatform, private NamedSemaphores {
  public:
    static constexpr std::chrono::milliseconds kBound{4321};
    explicit TwoNamespaceBus(VirtualBus& bus) : ForwardingPlatform(bus) {}

    LockFaults faults;

    std::vector<std::string> Log() const {
        std::lock_guard guard(mutex_);
        return log_;
    }
    int OpenLockHandles() const {
        std::lock_guard guard(mutex_);
        return static_cast<int>(handles_.size());
    }
    bool Held(LockObject object) const {
        std::lock_guard guard(mutex_);
        return holders_.contains(object);
    }
    bool WaitedTwiceOnOneObject() const {
        std::lock_guard guard(mutex_);
        return reentry_;
    }
    // The time limit of every wait, by the name waited on (nullopt: none).
    std::vector<std::pair<std::string, std::optional<std::chrono::milliseconds>>> Limits() const {
        std::lock_guard guard(mutex_);
        return limits_;
    }
    void HoldElsewhere(LockObject object) {
        std::lock_guard guard(mutex_);
        holders_[object] = std::thread::id();
    }
    void ReleaseElsewhere(LockObject object) {
        {
            std::lock_guard guard(mutex_);
            holders_.erase(object);
        }
        changed_.notify_all();
    }
    // Blocks until some caller waits on a held object; returns the name it waits by.
    std::string AwaitBlockedWaiter() {
        std::unique_lock guard(mutex_);
        changed_.wait(guard, [&] { return blockedOn_.has_value(); });
        return *blockedOn_;
    }

    // The devices are the test bus's own; only the commands are logged.
    std::unique_ptr<Device> OpenForCommands(const char* path) override {
        auto device = ForwardingPlatform::OpenForCommands(path);
        if (!device)
            return nullptr;
        return std::make_unique<LoggedDevice>(*this, std::move(device));
    }

    // The seam's lock, as the Windows backends make it.
    LockOpening OpenLock(const char*) override {
        auto lock = std::make_unique<SessionThenGlobalLock>(static_cast<NamedSemaphores&>(*this),
                                                            kDeviceLockName, kBound);
        if (!lock->opened())
            return {LockOpening::Result::kFailed, nullptr};
        return {LockOpening::Result::kOpened, std::move(lock)};
    }

  private:
    class LoggedDevice final : public Device {
      public:
        LoggedDevice(TwoNamespaceBus& bus, std::unique_ptr<Device> inner)
            : bus_(bus), inner_(std::move(inner)) {}
        std::optional<std::size_t> FeatureReportLength() override {
            return inner_->FeatureReportLength();
        }
        bool SetFeature(std::span<const std::uint8_t> report) override {
            bus_.Record("command");
            return inner_->SetFeature(report);
        }
        bool GetFeature(std::span<std::uint8_t> report, std::size_t& received) override {
            return inner_->GetFeature(report, received);
        }

      private:
        TwoNamespaceBus& bus_;
        std::unique_ptr<Device> inner_;
    };

    // The semaphores.
    SemaphoreHandle Open(const char* name) override {
        Record(std::string("open ") + name);
        if (faults.sessionOpenFails || std::string(name) != kSession)
            return kNoSemaphore;
        return NewHandle(kSession, LockObject::Session);
    }
    SemaphoreHandle OpenGlobal(const char* name) override {
        Record(std::string("open global ") + name);
        if (faults.globalOpenFails || std::string(name) != kSession)
            return kNoSemaphore;
        return NewHandle(kGlobal, faults.oneObject ? LockObject::Session : LockObject::Global);
    }
    bool SameObject(SemaphoreHandle sessionLock, SemaphoreHandle globalLock) override {
        std::lock_guard guard(mutex_);
        log_.push_back("compare");
        return handles_.at(sessionLock).object == handles_.at(globalLock).object;
    }
    WaitResult Wait(SemaphoreHandle lock, std::optional<std::chrono::milliseconds> limit) override {
        std::unique_lock guard(mutex_);
        const Opened opened = handles_.at(lock);
        log_.push_back("wait " + opened.name);
        limits_.emplace_back(opened.name, limit);
        if (opened.name == kSession ? faults.sessionWaitFails : faults.globalWaitFails)
            return WaitResult::Failed;
        if (opened.name == kGlobal && faults.globalHeldPastTheBound)
            return limit ? WaitResult::TimedOut : WaitResult::Failed;
        const auto holder = holders_.find(opened.object);
        if (holder != holders_.end() && holder->second == std::this_thread::get_id()) {
            // The real semaphore would never return here.
            reentry_ = true;
            return WaitResult::Failed;
        }
        if (holders_.contains(opened.object)) {
            blockedOn_ = opened.name;
            changed_.notify_all();
            changed_.wait(guard, [&] { return !holders_.contains(opened.object); });
            blockedOn_.reset();
        }
        holders_[opened.object] = std::this_thread::get_id();
        return WaitResult::Taken;
    }
    void Release(SemaphoreHandle lock) override {
        {
            std::lock_guard guard(mutex_);
            const Opened opened = handles_.at(lock);
            log_.push_back("release " + opened.name);
            holders_.erase(opened.object);
        }
        changed_.notify_all();
    }
    void Close(SemaphoreHandle lock) override {
        std::lock_guard guard(mutex_);
        log_.push_back("close " + handles_.at(lock).name);
        handles_.erase(lock);
    }

    struct Opened {
        std::string name;
        LockObject object;
    };

    void Record(std::string entry) {
        std::lock_guard guard(mutex_);
        log_.push_back(std::move(entry));
    }
    SemaphoreHandle NewHandle(const char* name, LockObject object) {
        std::lock_guard guard(mutex_);
        const SemaphoreHandle handle = next_++;
        handles_.emplace(handle, Opened{name, object});
        return handle;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> log_;
    std::map<SemaphoreHandle, Opened> handles_;
    std::map<LockObject, std::thread::id> holders_;  // a default id: another process
    std::optional<std::string> blockedOn_;
    SemaphoreHandle next_ = 9000;
    bool reentry_ = false;
    std::vector<std::pair<std::string, std::optional<std::chrono::milliseconds>>> limits_;
};

using Log = std::vector<std::string>;

class GlobalLockTest : public ::testing::Test {
  protected:
    GlobalLockTest() { bus.AddToken("/dev/t"); }

    void TearDown() override {
        EXPECT_EQ(locks.OpenLockHandles(), 0) << "a lock handle was left open";
        EXPECT_FALSE(locks.Held(LockObject::Session));
        EXPECT_FALSE(locks.Held(LockObject::Global));
        EXPECT_FALSE(locks.WaitedTwiceOnOneObject());
        EXPECT_EQ(bus.open(), OpenCounts{});
    }

    StatusCode QueryVersionOf(const char* path) {
        std::int32_t version = 0;
        return QueryVersion(locks, &version, path);
    }

    VirtualBus bus;
    TwoNamespaceBus locks{bus};
};

struct OrderCase {
    const char* name;
    LockFaults faults;
    const char* path;  // "/dev/none": the operation itself fails
    StatusCode status;
    Log log;
};

class LockOrderTest : public GlobalLockTest, public ::testing::WithParamInterface<OrderCase> {};

// Session lock first, global second, released in reverse; whatever fails about the global twin,
// the operation runs under the session lock alone, as it does on a platform without the twin.
TEST_P(LockOrderTest, TakesAndReleasesInOrder) {
    locks.faults = GetParam().faults;
    EXPECT_EQ(QueryVersionOf(GetParam().path), GetParam().status);
    EXPECT_EQ(locks.Log(), GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(
    , LockOrderTest,
    ::testing::Values(OrderCase{"BothNamesTaken",
                                {},
                                "/dev/t",
                                StatusOk,
                                {"open ex_sim", "wait ex_sim", "open global ex_sim", "compare",
                                 "wait Global\\ex_sim", "command", "release Global\\ex_sim",
                                 "close Global\\ex_sim", "release ex_sim", "close ex_sim"}},
                      OrderCase{
                          "OneObjectInAServiceIsTakenOnce",
                          {.oneObject = true},
                          "/dev/t",
                          StatusOk,
                          {"open ex_sim", "wait ex_sim", "open global ex_sim", "compare",
                           "close Global\\ex_sim", "command", "release ex_sim", "close ex_sim"}},
                      OrderCase{"GlobalCannotBeOpened",
                                {.globalOpenFails = true},
                                "/dev/t",
                                StatusOk,
                                {"open ex_sim", "wait ex_sim", "open global ex_sim", "command",
                                 "release ex_sim", "close ex_sim"}},
                      OrderCase{"GlobalCannotBeTaken",
                                {.globalWaitFails = true},
                                "/dev/t",
                                StatusOk,
                                {"open ex_sim", "wait ex_sim", "open global ex_sim", "compare",
                                 "wait Global\\ex_sim", "close Global\\ex_sim", "command",
                                 "release ex_sim", "close ex_sim"}},
                      OrderCase{"GlobalHeldPastTheBound",
                                {.globalHeldPastTheBound = true},
                                "/dev/t",
                                StatusOk,
                                {"open ex_sim", "wait ex_sim", "open global ex_sim", "compare",
                                 "wait Global\\ex_sim", "close Global\\ex_sim", "command",
                                 "release ex_sim", "close ex_sim"}},
                      OrderCase{"OperationFailsUnderBoth",
                                {},
                                "/dev/none",
                                StatusNoDevice,
                                {"open ex_sim", "wait ex_sim", "open global ex_sim", "compare",
                                 "wait Global\\ex_sim", "release Global\\ex_sim",
                                 "close Global\\ex_sim", "release ex_sim", "close ex_sim"}},
                      OrderCase{"SessionCannotBeOpened",
                                {.sessionOpenFails = true},
                                "/dev/t",
                                StatusLockUnavailable,
                                {"open ex_sim"}},
                      OrderCase{"SessionCannotBeTaken",
                                {.sessionWaitFails = true},
                                "/dev/t",
                                StatusLockUnavailable,
                                {"open ex_sim", "wait ex_sim", "close ex_sim"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The session lock is waited for without limit, as every program of the login waits for it; only
// the wait for the machine-wide twin, which any user can hold, is bounded.
TEST_F(GlobalLockTest, OnlyTheGlobalWaitIsBounded) {
    EXPECT_EQ(QueryVersionOf("/dev/t"), StatusOk);
    using Limit = std::optional<std::chrono::milliseconds>;
    const std::vector<std::pair<std::string, Limit>> expected = {
        {kSession, std::nullopt}, {kGlobal, TwoNamespaceBus::kBound}};
    EXPECT_EQ(locks.Limits(), expected);
}

struct HolderCase {
    const char* name;
    LockObject heldElsewhere;
    const char* waitsBy;
    Log before;  // the log while our operation waits
    Log after;   // what follows once the other process lets go
};

class LockHolderTest : public GlobalLockTest, public ::testing::WithParamInterface<HolderCase> {};

// Another process holding either name alone keeps our operation from sending anything; holding
// the global one, it makes us wait with the session lock already ours.
TEST_P(LockHolderTest, WaitsForAnotherHolderOfEitherName) {
    locks.HoldElsewhere(GetParam().heldElsewhere);
    std::thread operation([&] { EXPECT_EQ(QueryVersionOf("/dev/t"), StatusOk); });
    EXPECT_EQ(locks.AwaitBlockedWaiter(), GetParam().waitsBy);
    EXPECT_EQ(locks.Log(), GetParam().before);
    locks.ReleaseElsewhere(GetParam().heldElsewhere);
    operation.join();
    Log expected = GetParam().before;
    expected.insert(expected.end(), GetParam().after.begin(), GetParam().after.end());
    EXPECT_EQ(locks.Log(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    , LockHolderTest,
    ::testing::Values(HolderCase{"SessionNameHeld",
                                 LockObject::Session,
                                 "ex_sim",
                                 {"open ex_sim", "wait ex_sim"},
                                 {"open global ex_sim", "compare", "wait Global\\ex_sim", "command",
                                  "release Global\\ex_sim", "close Global\\ex_sim",
                                  "release ex_sim", "close ex_sim"}},
                      HolderCase{"GlobalNameHeld",
                                 LockObject::Global,
                                 "Global\\ex_sim",
                                 {"open ex_sim", "wait ex_sim", "open global ex_sim", "compare",
                                  "wait Global\\ex_sim"},
                                 {"command", "release Global\\ex_sim", "close Global\\ex_sim",
                                  "release ex_sim", "close ex_sim"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the pair meets in one object: compare the handles where the system can, else judge by the
// session (0: a service), and knowing neither take the one lock once.
struct OneObjectCase {
    const char* name;
    std::optional<bool> handlesCompared;
    std::optional<std::uint32_t> session;
    bool oneObject;
};

class OneObjectDecisionTest : public ::testing::TestWithParam<OneObjectCase> {};

TEST_P(OneObjectDecisionTest, Decides) {
    EXPECT_EQ(LockNamesReachOneObject(GetParam().handlesCompared, GetParam().session),
              GetParam().oneObject);
}

INSTANTIATE_TEST_SUITE_P(
    , OneObjectDecisionTest,
    ::testing::Values(OneObjectCase{"ComparedSameInSession1", true, 1, true},
                      OneObjectCase{"ComparedDistinctInSession0", false, 0, false},
                      OneObjectCase{"NoComparisonInSession0", std::nullopt, 0, true},
                      OneObjectCase{"NoComparisonInSession1", std::nullopt, 1, false},
                      OneObjectCase{"NothingKnown", std::nullopt, std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tokendev::testing
