// SPDX-License-Identifier: MIT
// The one note on standard error when the token has not answered for a second: another program
// may hold the token's device lock (every call waits for it without limit), or the token is slow.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace tokenctl {

// Watches, from a thread of its own, the time since the last report exchanged; says once when a
// second passed without one while the program is working on a token (not at a prompt, not while
// init --watch waits for tokens).
class WaitNotice {
  public:
    explicit WaitNotice(std::FILE* out);
    ~WaitNotice();
    WaitNotice(const WaitNotice&) = delete;
    WaitNotice& operator=(const WaitNotice&) = delete;

  private:
    void Watch();

    std::FILE* out_;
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
