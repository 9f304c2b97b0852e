// SPDX-License-Identifier: MIT
// The one note on standard error when the token has not answered for a second: another program
// may hold the token's device lock (every call waits for it without limit), or the token is slow.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tokenctl {

// The variable that sets after how long without an answer the note is given: whole seconds
// (1..86400), or "off" for none. One second when unset.
inline constexpr char kWaitNoticeVariable[] = "TOKENCTL_WAIT_NOTICE";

// The patience TOKENCTL_WAIT_NOTICE asks for (value null: unset), or nullopt for "off".
// CliError(kUsage) for any other value.
std::optional<std::chrono::milliseconds> WaitNoticePatience(const char* value);

// Watches, from a thread of its own, the time since the last report exchanged; says once when
// the patience passed without one while the program is working on a token (not at a prompt, not
// while init --watch waits for tokens).
class WaitNotice {
  public:
    WaitNotice(std::FILE* out, std::chrono::milliseconds patience);
    ~WaitNotice();
    WaitNotice(const WaitNotice&) = delete;
    WaitNotice& operator=(const WaitNotice&) = delete;

  private:
    void Watch();

    std::FILE* out_;
    std::chrono::milliseconds patience_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// The token the run works on, for the note to name.
void NoteTokenPath(const std::string& path);

// A report went out or came in.
void NoteTokenActivity();

// For its lifetime the program waits for a person or for a token to be attached, not for an
// answer: no note. Nests.
class NotWaitingForToken {
  public:
    NotWaitingForToken();
    ~NotWaitingForToken();
    NotWaitingForToken(const NotWaitingForToken&) = delete;
    NotWaitingForToken& operator=(const NotWaitingForToken&) = delete;
};

}  // namespace tokenctl
