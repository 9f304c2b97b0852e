// SPDX-License-Identifier: MIT
#include "serve_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstring>

namespace tokendev::emulator {

StopSignals::StopSignals() {
    sigset_t held;
    // On failure errno carries the reason and fd_ stays -1, so fd() reports the failure. A failed
    // signalfd leaves -1 as well, with its own errno.
    if (const int failure = process::BlockForProcessLife(held); failure != 0) {
        errno = failure;
        return;
    }
    fd_ = UniqueFd(signalfd(-1, &held, SFD_CLOEXEC));
}

bool ServeUntilStopped(int fd, int stopFd, std::string& error,
                       const std::function<Served(Wake)>& serve) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        // Waits without a timeout; a poll interrupted by a signal that is not blocked simply waits
        // again.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        // The stop signal is checked before the device, so a pending signal ends the loop even
        // when the device is readable too.
        if (fds[1].revents & POLLIN)
            return true;
        Served served = Served::kMore;
        if (fds[0].revents & POLLIN)
            served = serve(Wake::kReadable);
        else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            served = serve(Wake::kGone);
        // kMore keeps waiting, kEnded returns true and kFailed returns false. A wake with no event
        // on fd also waits again.
        if (served != Served::kMore)
            return served == Served::kEnded;
    }
}

}  // namespace tokendev::emulator
