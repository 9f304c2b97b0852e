// SPDX-License-Identifier: MIT
#include "secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "exit_codes.h"
#include "terminal.h"

#if defined(_WIN32)
#include <io.h>

#include "private_file_windows.h"
#endif

namespace tokenctl {
namespace {

#if defined(_WIN32)
// Windows has no controlling terminal, and its descriptors are not inherited unless asked.
constexpr int kPasswordFileFlags = O_RDONLY | O_BINARY;
#else
// O_NOFOLLOW: a symlink could point at a file someone else controls. O_NONBLOCK: a FIFO at the
// path must not hang the program before the checks below refuse it.
constexpr int kPasswordFileFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
#endif

// Takes a password variable out of the environment once it is read, so no program started
// later (an editor, a shell escape, a crash reporter) inherits it.
void ForgetVariable(const char* name) {
#if defined(_WIN32)
    _putenv_s(name, "");
#else
    ::unsetenv(name);
#endif
}

// Closes a descriptor on every path.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Wipes a string's characters when it goes away.
struct WipedString {
    std::string text;
    ~WipedString() { WipeMemory(text.data(), text.size()); }
};

}  // namespace

Password ReadPasswordFile(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), kPasswordFileFlags));
    if (fd.get() < 0) {
        const int error = errno;
#if !defined(_WIN32)
        if (error == ELOOP) {
            throw CliError(ExitCode::kUsage,
                           "password file '" + path + "' is a symbolic link; name the file itself");
        }
#endif
        throw CliError(ExitCode::kUsage, "password file '" + path + "': " + std::strerror(error));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw CliError(ExitCode::kUsage, "password file '" + path + "' is not a regular file");
    }
#if defined(_WIN32)
    // Windows keeps access rights in the file's access list; the C runtime's mode bits say
    // nothing about them.
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd.get()));
    if (const auto why = tokendev::settings::WhyNotPrivate(handle)) {
        throw CliError(ExitCode::kUsage, "password file '" + path + "' is not private: " + *why +
                                             "; " + tokendev::settings::MakePrivateAdvice(path));
    }
#else
    if (info.st_uid != ::geteuid()) {
        throw CliError(ExitCode::kUsage,
                       "password file '" + path + "' is not owned by the user running tokenctl");
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw CliError(ExitCode::kUsage, "password file '" + path +
                                             "' is accessible by group or others; "
                                             "run: chmod 600 '" +
                                             path + "'");
    }
#endif
    std::array<char, 256> buffer{};
    std::size_t used = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            WipeMemory(buffer.data(), buffer.size());
            throw CliError(ExitCode::kUsage,
                           "password file '" + path + "': " + std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
        if (used == buffer.size()) {
            WipeMemory(buffer.data(), buffer.size());
            throw CliError(ExitCode::kUsage, "password file '" + path + "' is too long");
        }
    }
    try {
        Password password = ParsePassword(std::string_view(buffer.data(), used));
        WipeMemory(buffer.data(), buffer.size());
        return password;
    } catch (const CliError& e) {
        WipeMemory(buffer.data(), buffer.size());
        throw CliError(ExitCode::kUsage, "password file '" + path + "': " + e.what());
    }
}

Password ObtainPassword(const SecretRequest& request) {
    if (request.file) {
        return ReadPasswordFile(*request.file);
    }
    if (const char* value = std::getenv(request.variable); value != nullptr) {
        WipedString text;
        text.text = value;
        // The environment block stays readable in /proc/<pid>/environ; blank it there too.
        WipeMemory(const_cast<char*>(value), std::strlen(value));
        ForgetVariable(request.variable);
        try {
            return ParsePassword(text.text);
        } catch (const CliError& e) {
            throw CliError(ExitCode::kUsage, std::string(request.variable) + ": " + e.what());
        }
    }
    if (!StdinIsTerminal()) {
        throw CliError(ExitCode::kUsage, "no " + request.role + ": set " + request.variable +
                                             ", give a password file, or run on a terminal");
    }
    WipedString line;
    auto typed = ReadSecretLine("Enter the " + request.role + " (XXXXXXXX XXXXXXXX): ");
    if (!typed) {
        throw CliError(ExitCode::kUsage, "no " + request.role + " entered");
    }
    line.text = std::move(*typed);
    Password password = ParsePassword(line.text);
    if (request.askTwice) {
        WipedString again;
        auto repeated = ReadSecretLine("Repeat the " + request.role + ": ");
        if (!repeated) {
            throw CliError(ExitCode::kUsage, "no " + request.role + " entered");
        }
        again.text = std::move(*repeated);
        if (!(ParsePassword(again.text) == password)) {
            throw CliError(ExitCode::kUsage, "the two entries of the " + request.role + " differ");
        }
    }
    return password;
}

void Confirm(const std::string& question, bool assumeYes) {
    if (assumeYes) {
        return;
    }
    if (!StdinIsTerminal()) {
        throw CliError(ExitCode::kNotConfirmed,
                       question +
                           " Not confirmed: standard input is not a terminal; "
                           "pass --yes to proceed");
    }
    const auto answer = ReadLine(question + " [y/N] ");
    if (!answer || (*answer != "y" && *answer != "Y" && *answer != "yes" && *answer != "YES")) {
        throw CliError(ExitCode::kNotConfirmed, "not confirmed; nothing was changed");
    }
}

}  // namespace tokenctl
