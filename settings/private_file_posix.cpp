// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"
#include "private_file.h"

namespace tokendev::settings {
namespace {

using Problem = PrivateFileRefusal::Problem;

PrivateFileRefusal SystemRefusal(Problem problem, int error) {
    return {problem, error, std::strerror(error)};
}

void Wipe(std::string& text) {
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i)
        bytes[i] = 0;
}

}  // namespace

std::variant<std::string, PrivateFileRefusal> ReadPrivateFile(const std::string& path,
                                                              std::size_t limit) {
    // O_NOFOLLOW: a symlink could point at a file someone else controls. O_NONBLOCK: a FIFO
    // planted at the path must not hang the program before the checks below refuse it.
    const UniqueFd file(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        const int error = errno;
        if (error == ENOENT)
            return SystemRefusal(Problem::kMissing, error);
        if (error == ELOOP)
            return PrivateFileRefusal{Problem::kLink};
        return SystemRefusal(Problem::kCannotOpen, error);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return SystemRefusal(Problem::kCannotInspect, errno);
    if (!S_ISREG(info.st_mode))
        return PrivateFileRefusal{Problem::kNotRegularFile};
    if (info.st_uid != ::geteuid())
        return PrivateFileRefusal{Problem::kOtherOwner};
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return PrivateFileRefusal{Problem::kOpenToOthers};
    if (static_cast<std::size_t>(info.st_size) > limit)
        return PrivateFileRefusal{Problem::kTooLarge};

    // Read into one buffer that never grows, so no copy of a password is left behind in memory
    // that was given back; one byte more than the limit shows a file that grew meanwhile.
    std::string text(limit + 1, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t got = ::read(file.get(), text.data() + used, text.size() - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int error = errno;
            Wipe(text);
            return SystemRefusal(Problem::kCannotRead, error);
        }
        if (got == 0)
            break;
        used += static_cast<std::size_t>(got);
    }
    if (used > limit) {
        Wipe(text);
        return PrivateFileRefusal{Problem::kTooLarge};
    }
    text.resize(used);
    return text;
}

std::string NotPrivateWords(const PrivateFileRefusal&) {
    return "accessible by group or others";
}

std::string MakePrivateAdvice(const std::string& path) {
    return "run: chmod 600 '" + path + "'";
}

}  // namespace tokendev::settings
