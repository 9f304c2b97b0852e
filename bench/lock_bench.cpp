// SPDX-License-Identifier: MIT
// The device lock: one take-and-release as a C call makes it on Linux (open of the token's node,
// flock, unlock, close), alone and with another process contending for it.
//
// The lock is taken on TOKENDEV_BENCH_LOCK_NODE (a hidraw node, in the guest) or else on a
// temporary file standing for it. A contender is this same program started again with --contend,
// so that the contention crosses a process boundary as it does between two programs.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "lean_bus.h"
#include "public_operations.h"
#include "token_lock.h"

extern char** environ;

namespace tokendev::bench {
namespace {

constexpr char kContendOption[] = "--contend";

// The file the lock is taken on: the node named in the environment, else a temporary file.
const std::string& LockNode() {
    static const std::string node = [] {
        if (const char* named = std::getenv("TOKENDEV_BENCH_LOCK_NODE"); named && *named)
            return std::string(named);
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lock-bench-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            std::abort();
        ::close(fd);
        // The child contenders inherit the name through the environment.
        ::setenv("TOKENDEV_BENCH_LOCK_NODE", pattern.c_str(), 1);
        return pattern;
    }();
    return node;
}

// One take as a C call makes it: the backend's lock table lives for the call.
void TakeAndRelease() {
    TokenLocks locks;
    const LockOpening lock = locks.Open(LockNode().c_str());
    if (!lock.lock || !lock.lock->Take())
        std::abort();
}

// The contender's life: take and release the lock for ever, holding it for holdMicros each time
// and pausing pauseMicros between, until it is terminated.
[[noreturn]] void Contend(long holdMicros, long pauseMicros) {
    for (;;) {
        {
            TokenLocks locks;
            const LockOpening lock = locks.Open(LockNode().c_str());
            if (!lock.lock || !lock.lock->Take())
                std::_Exit(1);
            if (holdMicros > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(holdMicros));
        }
        if (pauseMicros > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(pauseMicros));
    }
}

// A contender process, stopped and reaped when dropped.
class Contender {
  public:
    Contender(const std::string& self, long holdMicros, long pauseMicros) {
        std::string option = kContendOption;
        std::string hold = std::to_string(holdMicros);
        std::string pause = std::to_string(pauseMicros);
        std::string program = self;
        std::vector<char*> argv = {program.data(), option.data(), hold.data(), pause.data(),
                                   nullptr};
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        // Let it reach its loop before measuring.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~Contender() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    Contender(const Contender&) = delete;
    Contender& operator=(const Contender&) = delete;
    bool running() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

void Uncontended(benchmark::State& state) {
    for (auto _ : state)
        TakeAndRelease();
}

void Contended(benchmark::State& state, std::string self, long holdMicros, long pauseMicros) {
    const Contender contender(self, holdMicros, pauseMicros);
    if (!contender.running()) {
        state.SkipWithError("the contender did not start");
        return;
    }
    for (auto _ : state)
        TakeAndRelease();
}

// One public operation over the zero-latency bus with the no-op lock or the system lock: the
// difference is what the lock costs an operation.
void QueryWithLock(benchmark::State& state, LeanBus::Lock lockKind) {
    LeanBus bus(lockKind);
    const std::string path = bus.AddToken();
    StatusCode status = StatusOk;
    for (auto _ : state) {
        std::int32_t version = 0;
        status = QueryVersion(bus, &version, path.c_str());
        benchmark::DoNotOptimize(status);
    }
    if (status != StatusOk)
        state.SkipWithError("the query failed");
}

void Register(const std::string& self) {
    benchmark::RegisterBenchmark("Lock/TakeRelease/uncontended", Uncontended)->UseRealTime();
    benchmark::RegisterBenchmark("Lock/TakeRelease/contended_busy", Contended, self, 0L, 0L)
        ->UseRealTime();
    // A contender that runs one 1 ms command after another with 1 ms between, like a busy
    // program on a real token.
    benchmark::RegisterBenchmark("Lock/TakeRelease/contended_commands", Contended, self, 1000L,
                                 1000L)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Lock/QueryVersion/no_lock", QueryWithLock, LeanBus::Lock::None)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Lock/QueryVersion/system_lock", QueryWithLock,
                                 LeanBus::Lock::System)
        ->UseRealTime();
}

}  // namespace
}  // namespace tokendev::bench

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], tokendev::bench::kContendOption) == 0)
        tokendev::bench::Contend(std::atol(argv[2]), std::atol(argv[3]));

    if (!tokendev::bench::ParseBenchmarkArguments(argc, argv))
        return 1;
    const bool named = std::getenv("TOKENDEV_BENCH_LOCK_NODE") != nullptr;
    const std::string node = tokendev::bench::LockNode();
    tokendev::bench::Register(std::filesystem::read_symlink("/proc/self/exe").string());
    benchmark::RunSpecifiedBenchmarks();
    if (!named)
        ::unlink(node.c_str());
    benchmark::Shutdown();
    return 0;
}
