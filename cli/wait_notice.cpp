// SPDX-License-Identifier: MIT
#include "wait_notice.h"

#include <chrono>
#include <cstdint>

namespace tokenctl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(1);
constexpr auto kLook = std::chrono::milliseconds(100);

// Reached from the library's trace callback and from the prompts, which know no WaitNotice.
std::atomic<std::int64_t> lastActivity{0};
std::atomic<int> idleDepth{0};

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

}  // namespace

void NoteTokenActivity() {
    lastActivity = Now();
}

NotWaitingForToken::NotWaitingForToken() {
    ++idleDepth;
}

NotWaitingForToken::~NotWaitingForToken() {
    NoteTokenActivity();  // the second starts again after the person answered
    --idleDepth;
}

WaitNotice::WaitNotice(std::FILE* out) : out_(out) {
    NoteTokenActivity();
    thread_ = std::thread([this] { Watch(); });
}

WaitNotice::~WaitNotice() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void WaitNotice::Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, kLook, [this] { return stop_; })) {
        const auto quiet = std::chrono::milliseconds(Now() - lastActivity.load());
        if (idleDepth.load() == 0 && quiet >= kPatience) {
            std::fputs(
                "tokenctl: waiting for the token or for another program using it (the device "
                "lock \"ex_sim\")\n",
                out_);
            std::fflush(out_);
            return;  // once per run
        }
    }
}

}  // namespace tokenctl
