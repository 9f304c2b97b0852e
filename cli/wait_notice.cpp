// SPDX-License-Identifier: MIT
#include "wait_notice.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "arguments.h"
#include "exit_codes.h"
#include "lock_holder.h"

namespace tokenctl {
namespace {

using Clock = std::chrono::steady_clock;

// With the default patience, a token that stays quiet gets its note after one second plus at most
// one look of 100 ms.
constexpr auto kDefaultPatience = std::chrono::seconds(1);
// The upper bound handed to ParseCount, one day in seconds.
constexpr long kMaxPatienceSeconds = 86400;
constexpr auto kLook = std::chrono::milliseconds(100);

// Reached from the library's trace callback and from the prompts, which know no WaitNotice.
std::atomic<std::int64_t> lastActivity{0};
// How many NotWaitingForToken objects are alive; while it is above zero the watcher gives no note.
std::atomic<int> idleDepth{0};

std::mutex tokenMutex;
std::string tokenPath;  // the token the run works on, once chosen

// The note: the token waited for and, where the system says, the process holding its lock.
std::string WaitingText() {
    // The path is copied under tokenMutex, so the lock holder lookup runs without that mutex held.
    std::string path;
    {
        const std::lock_guard<std::mutex> lock(tokenMutex);
        path = tokenPath;
    }
    if (path.empty())
        return "tokenctl: waiting for the token or for another program using it (the device "
               "lock)\n";
    std::string text = "tokenctl: waiting for the token " + path +
                       " or for another program using it (the device lock";
    if (const auto holder = LockHolder(path))
        text += ", held by process " + std::to_string(*holder);
    return text + ")\n";
}

// Milliseconds of the steady clock: wall-clock changes cannot move the quiet time, and only
// differences between two calls mean anything.
std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

}  // namespace

void NoteTokenPath(const std::string& path) {
    const std::lock_guard<std::mutex> lock(tokenMutex);
    tokenPath = path;
}

void NoteTokenActivity() {
    lastActivity = Now();
}

NotWaitingForToken::NotWaitingForToken() {
    ++idleDepth;
}

// The activity is noted before the depth drops, so the watcher never sees depth zero together with
// the quiet time of the whole prompt.
NotWaitingForToken::~NotWaitingForToken() {
    NoteTokenActivity();  // the second starts again after the person answered
    --idleDepth;
}

std::optional<std::chrono::milliseconds> WaitNoticePatience(const char* value) {
    if (value == nullptr) {
        return kDefaultPatience;
    }
    if (std::string_view(value) == "off") {
        return std::nullopt;
    }
    // A value ParseCount rejects leaves seconds at 0, so it ends in the same usage message as a
    // value of 0.
    long seconds = 0;
    try {
        seconds = ParseCount(value, kMaxPatienceSeconds, kWaitNoticeVariable);
    } catch (const CliError&) {
    }
    if (seconds == 0) {
        throw CliError(ExitCode::kUsage, std::string(kWaitNoticeVariable) +
                                             " must be a whole number of seconds from 1 to " +
                                             std::to_string(kMaxPatienceSeconds) + ", or off");
    }
    return std::chrono::seconds(seconds);
}

WaitNotice::WaitNotice(std::FILE* out, std::chrono::milliseconds patience)
    : out_(out), patience_(patience) {
    // Without this, lastActivity would still be 0 and the quiet time would pass any patience at
    // the first look.
    NoteTokenActivity();
    thread_ = std::thread([this] { Watch(); });
}

WaitNotice::~WaitNotice() {
    {
        // stop_ is set under mutex_ so the watcher cannot test it and then sleep through the
        // notification.
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // The thread runs Watch on this object, so it is joined before the members it reads are
    // destroyed.
    thread_.join();
}

void WaitNotice::Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A wait ends false each time 100 ms pass without stop_, which means look again; mutex_ is
    // released only during the wait.
    while (!wake_.wait_for(lock, kLook, [this] { return stop_; })) {
        const auto quiet = std::chrono::milliseconds(Now() - lastActivity.load());
        if (idleDepth.load() == 0 && quiet >= patience_) {
            std::fputs(WaitingText().c_str(), out_);
            std::fflush(out_);
            return;  // once per run
        }
    }
}

}  // namespace tokenctl
