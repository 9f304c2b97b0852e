// SPDX-License-Identifier: MIT
#include "virtual_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

extern char** environ;

namespace tokendev::tool::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A first start on a loaded machine (fonts, themes) takes a few seconds; a hung one must not hold
// the suite.
constexpr auto kStartLimit = 30s;

// argv and envp for posix_spawn: pointers into strings this object owns.
class Arguments {
  public:
    explicit Arguments(std::vector<std::string> values) : values_(std::move(values)) {
        for (auto& value : values_)
            pointers_.push_back(value.data());
        pointers_.push_back(nullptr);
    }
    char* const* get() { return pointers_.data(); }

  private:
    std::vector<std::string> values_;
    std::vector<char*> pointers_;
};

// Starts program with stdout and stderr appended to log; with extraFd, the pipe end mapped to
// descriptor 3 in the child. Returns the pid, or -1.
pid_t Spawn(const std::string& program, std::vector<std::string> argv, std::vector<std::string> env,
            const std::filesystem::path& log, int extraFd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (extraFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, extraFd, 3);
    Arguments args(std::move(argv));
    Arguments environment(std::move(env));
    pid_t pid = -1;
    const int failed =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, args.get(), environment.get());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool replaced = false;
        for (const auto& o : overrides)
            replaced =
                replaced || text.substr(0, text.find('=') + 1) == o.substr(0, o.find('=') + 1);
        if (!replaced)
            env.emplace_back(text);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

// The start of what a program wrote to its log, for a failure's message.
std::string Said(const std::filesystem::path& log) {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.substr(0, 2000);
}

bool Exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Ends a child: SIGTERM, then SIGKILL if it does not go within a few seconds.
void Reap(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        if (Exited(pid))
            return;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

std::string FindProgram(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!folders.empty()) {
        const auto colon = folders.find(':');
        const std::string folder(folders.substr(0, colon));
        folders.remove_prefix(colon == std::string_view::npos ? folders.size() : colon + 1);
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

VirtualDesktop::VirtualDesktop(const std::filesystem::path& folder) : folder_(folder) {
    const std::string server = FindProgram("Xvfb");
    const std::string windowManager = FindProgram("openbox");
    if (server.empty() || windowManager.empty()) {
        unavailable_ = std::string(server.empty() ? "Xvfb (package xvfb)" : "openbox") +
                       " is not installed; scripts/setup installs it from scripts/deps/qt.list";
        return;
    }
    if (!StartServer(server) || !StartWindowManager(windowManager))
        Stop();
}

VirtualDesktop::~VirtualDesktop() {
    Stop();
}

bool VirtualDesktop::StartServer(const std::string& program) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // -displayfd: the server picks a free display number and writes it to descriptor 3.
    server_ = Spawn(program,
                    {"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                    EnvironmentWith({}), folder_ / "xvfb.log", pipe[1]);
    ::close(pipe[1]);
    std::string number;
    const auto deadline = Clock::now() + kStartLimit;
    while (server_ > 0 && number.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd ready{pipe[0], POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        char chunk[16];
        const ssize_t got = ::read(pipe[0], chunk, sizeof chunk);
        if (got <= 0)
            break;  // the server ended without a display
        number.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(pipe[0]);
    const auto newline = number.find('\n');
    if (server_ <= 0 || newline == std::string::npos || newline == 0) {
        error_ = "Xvfb gave no display number: " + Said(folder_ / "xvfb.log");
        return false;
    }
    display_ = ":" + number.substr(0, newline);
    return true;
}

bool VirtualDesktop::StartWindowManager(const std::string& program) {
    const std::filesystem::path& folder = folder_;
    // A configuration of the machine's defaults, not the user's own (which could change what a
    // double click on the title bar does); openbox runs the startup command once it manages the
    // screen.
    const auto ready = folder / "window-manager-ready";
    windowManager_ =
        Spawn(program, {"openbox", "--sm-disable", "--startup", "touch '" + ready.string() + "'"},
              EnvironmentWith({"DISPLAY=" + display_,
                               "XDG_CONFIG_HOME=" + (folder / "wm-config").string(),
                               "XDG_CACHE_HOME=" + (folder / "wm-cache").string(),
                               "XDG_DATA_HOME=" + (folder / "wm-data").string()}),
              folder / "openbox.log");
    const auto deadline = Clock::now() + kStartLimit;
    while (windowManager_ > 0 && !std::filesystem::exists(ready)) {
        if (Exited(windowManager_)) {
            windowManager_ = -1;
            break;
        }
        if (Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(20ms);
    }
    if (windowManager_ <= 0 || !std::filesystem::exists(ready)) {
        error_ = "openbox did not start on " + display_ + ": " + Said(folder_ / "openbox.log");
        return false;
    }
    return true;
}

void VirtualDesktop::Stop() {
    Reap(windowManager_);
    Reap(server_);
    windowManager_ = server_ = -1;
    display_.clear();
}

}  // namespace tokendev::tool::testing
