// SPDX-License-Identifier: MIT
#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

namespace tokenctl::test {
namespace {

// Sanitizer settings reach the child so that it runs under the same rules as the tests.
constexpr const char* kPassedThrough[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

bool Sets(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& entry : env) {
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            return true;
        }
    }
    return false;
}

void AddOpen(posix_spawn_file_actions_t& actions, int fd, const Stream& stream) {
    switch (stream.open) {
        case Stream::Open::kRead:
            posix_spawn_file_actions_addopen(&actions, fd, stream.path.c_str(), O_RDONLY, 0);
            break;
        case Stream::Open::kTerminal:
            posix_spawn_file_actions_addopen(&actions, fd, stream.path.c_str(), O_RDWR, 0);
            break;
        case Stream::Open::kNewFile:
            posix_spawn_file_actions_addopen(&actions, fd, stream.path.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
            break;
    }
}

}  // namespace

std::vector<char*> CStrings(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

Terminal::Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
        slaveName_ = ::ptsname(master_);
    }
}

Terminal::~Terminal() {
    if (master_ >= 0) {
        ::close(master_);
    }
}

void Terminal::Type(const std::string& text) const {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::string Terminal::Shown() const {
    std::string shown;
    char buffer[256];
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN) != 0) {
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        shown.append(buffer, static_cast<std::size_t>(n));
    }
    return shown;
}

pid_t SpawnTokenctl(const ChildSpec& spec) {
    std::vector<std::string> envText = spec.env;
    for (const char* name : kPassedThrough) {
        if (const char* value = std::getenv(name); value != nullptr && !Sets(spec.env, name)) {
            envText.push_back(std::string(name) + "=" + value);
        }
    }
    std::vector<std::string> argText = {TOKENCTL_PATH};
    argText.insert(argText.end(), spec.args.begin(), spec.args.end());
    const auto envp = CStrings(envText);
    const auto argv = CStrings(argText);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    AddOpen(actions, 0, spec.in);
    AddOpen(actions, 1, spec.out);
    AddOpen(actions, 2, spec.err);
    // A process group of its own, as a shell's job: a stop signal stops it (the kernel ignores
    // one sent to a group without a parent outside it).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (spec.ownProcessGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, TOKENCTL_PATH, &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool WaitForText(const std::string& path, const std::string& text) {
    return WaitUntil([&] { return ReadFile(path).find(text) != std::string::npos; });
}

}  // namespace tokenctl::test
