// SPDX-License-Identifier: MIT
#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

namespace tokenctl::test {
namespace {

// Sanitizer settings reach the child so that it runs under the same rules as the tests.
constexpr const char* kPassedThrough[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};

// True when env already holds an entry for name. The length test and the '=' right after the name
// keep a longer variable that shares the prefix, such as ASAN_OPTIONS_EXTRA=1, from counting as a
// setting of ASAN_OPTIONS.
bool Sets(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& entry : env) {
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            return true;
        }
    }
    return false;
}

}  // namespace

Terminal::Terminal() {
    // O_NOCTTY keeps the test process from taking this terminal as its controlling terminal. The
    // slave's name is read only after grantpt and unlockpt both succeed; on any failure slaveName_
    // stays empty, so ok() is false, and a master that did open is still closed by the destructor.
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
    // A failed or short write fails the current test through ASSERT_EQ, which here only returns
    // from Type.
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::string Terminal::Shown() const {
    std::string shown;
    char buffer[256];
    pollfd p{master_, POLLIN, 0};
    // Reads until 100 ms pass with nothing to read, so the result is only what has arrived so far;
    // a read of zero bytes or an error also ends it.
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
    std::vector<std::string> env = spec.env;
    // A sanitizer setting of the test's own environment is added only where spec.env leaves it
    // unset, so a value the test chose wins.
    for (const char* name : kPassedThrough) {
        if (const char* value = std::getenv(name); value != nullptr && !Sets(spec.env, name)) {
            env.push_back(std::string(name) + "=" + value);
        }
    }
    std::vector<std::string> args = {TOKENCTL_PATH};
    args.insert(args.end(), spec.args.begin(), spec.args.end());
    return tokendev::testing::SpawnProgram({.args = std::move(args),
                                            .env = std::move(env),
                                            .in = spec.in,
                                            .out = spec.out,
                                            .err = spec.err,
                                            .ownProcessGroup = spec.ownProcessGroup});
}

bool WaitUntil(const std::function<bool()>& done) {
    // 3000 tries 10 ms apart bound the wait at about 30 s, plus the time done() itself takes.
    for (int i = 0; i < 3000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool WaitForText(const std::string& path, const std::string& text) {
    return WaitUntil([&] { return ReadFileText(path).find(text) != std::string::npos; });
}

}  // namespace tokenctl::test
