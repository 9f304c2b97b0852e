// SPDX-License-Identifier: MIT
// Runs jobs side by side, each on a thread of its own, at most a bound of them at once, and hands
// their results to the thread that owns the pool in the order they finish.
//
// Every job's thread runs with the stop signals (SIGINT, SIGTERM, SIGHUP) blocked, so a signal
// reaches the owning thread (or another that does not block it) and one place decides what
// becomes of it (tokenctl notes it and starts no further job); no signal ever interrupts a job's
// transfer to a token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tokenctl {

// Starts body on a new thread whose signal mask blocks the stop signals.
std::thread StartWithStopSignalsBlocked(std::function<void()> body);

template <typename Result>
class JobPool {
  public:
    explicit JobPool(std::size_t bound) : bound_(bound < 1 ? 1 : bound) {}
    // Waits for every job started; results not taken are dropped.
    ~JobPool() {
        for (auto& [id, thread] : threads_) {
            thread.join();
        }
    }
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;

    // Jobs started whose results were not taken yet.
    std::size_t running() const { return threads_.size(); }
    bool full() const { return threads_.size() >= bound_; }

    // Starts job at once, also beyond the bound (the caller looks at full() first). job must not
    // throw.
    void Start(std::function<Result()> job) {
        const std::size_t id = nextId_++;
        threads_.emplace(id, StartWithStopSignalsBlocked([this, id, job = std::move(job)] {
                             Result result = job();
                             const std::lock_guard<std::mutex> lock(mutex_);
                             finished_.emplace_back(id, std::move(result));
                             done_.notify_one();
                         }));
    }

    // The result of the next job to finish, once one has; nullopt when none did within wait or
    // none is running.
    std::optional<Result> Next(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!done_.wait_for(lock, wait, [this] { return !finished_.empty(); })) {
            return std::nullopt;
        }
        auto [id, result] = std::move(finished_.front());
        finished_.pop_front();
        lock.unlock();
        const auto thread = threads_.find(id);
        thread->second.join();
        threads_.erase(thread);
        return std::move(result);
    }

  private:
    std::size_t bound_;
    std::size_t nextId_ = 0;
    std::map<std::size_t, std::thread> threads_;  // the owning thread's alone
    std::mutex mutex_;
    std::condition_variable done_;
    std::deque<std::pair<std::size_t, Result>> finished_;  // guarded by mutex_
};

// Runs work(item) for every item, at most bound at once, and gives the results in the items'
// order.
template <typename Result, typename Item, typename Work>
std::vector<Result> RunSideBySide(const std::vector<Item>& items, std::size_t bound, Work work) {
    std::vector<std::optional<Result>> results(items.size());
    {
        JobPool<std::pair<std::size_t, Result>> pool(bound);
        std::size_t next = 0;
        while (next < items.size() || pool.running() > 0) {
            while (next < items.size() && !pool.full()) {
                const std::size_t at = next++;
                pool.Start([&items, &work, at] {
                    return std::pair<std::size_t, Result>(at, work(items[at]));
                });
            }
            if (auto done = pool.Next(std::chrono::milliseconds(100))) {
                results[done->first] = std::move(done->second);
            }
        }
    }
    std::vector<Result> ordered;
    ordered.reserve(results.size());
    for (auto& result : results) {
        ordered.push_back(std::move(*result));
    }
    return ordered;
}

}  // namespace tokenctl
