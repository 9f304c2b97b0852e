// SPDX-License-Identifier: MIT
// token-emulator --listen 127.0.0.1:0 as a process of its own, started through sh so that a case
// can start it with a signal ignored, as nohup or a shell's background job would.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tokendev::emulator {

class ListeningEmulator {
  public:
    // args follow --listen 127.0.0.1:0; ignoredAtStart names a signal for sh's trap ("HUP").
    explicit ListeningEmulator(const std::vector<std::string>& args = {},
                               const std::string& ignoredAtStart = "") {
        std::string script = ignoredAtStart.empty() ? "" : "trap '' " + ignoredAtStart + "; ";
        script += "exec \"$0\" \"$@\"";
        std::vector<std::string> words = {"sh",       "-c",         script, TOKEN_EMULATOR_PATH,
                                          "--listen", "127.0.0.1:0"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        int messages[2];
        if (::pipe(messages) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, messages[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, messages[0]);
        const int spawned = posix_spawn(&pid_, "/bin/sh", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(messages[1]);
        if (spawned != 0) {
            pid_ = -1;
            ::close(messages[0]);
            return;
        }
        // Port 0: the system picks a free one, and the emulator's first message names it.
        char c = 0;
        while (::read(messages[0], &c, 1) == 1 && c != '\n')
            firstLine_ += c;
        ::close(messages[0]);
        const std::string prefix = "token-emulator: listening on 127.0.0.1:";
        if (firstLine_.starts_with(prefix))
            port_ = static_cast<std::uint16_t>(std::atoi(firstLine_.c_str() + prefix.size()));
    }
    ListeningEmulator(const ListeningEmulator&) = delete;
    ListeningEmulator& operator=(const ListeningEmulator&) = delete;
    ~ListeningEmulator() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // 0 when it did not start listening.
    std::uint16_t port() const { return port_; }
    const std::string& firstLine() const { return firstLine_; }
    void Signal(int signal) const { ::kill(pid_, signal); }
    // Its wait status once it has ended, waiting at most within; nullopt while it runs.
    std::optional<int> Ended(std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = status;
            else if (std::chrono::steady_clock::now() >= deadline)
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string firstLine_;
    std::optional<int> status_;
};

}  // namespace tokendev::emulator
