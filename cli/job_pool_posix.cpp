// SPDX-License-Identifier: MIT
#include <pthread.h>
#include <signal.h>

#include "process_signals.h"

#include "job_pool.h"

namespace tokenctl {

std::thread StartWithStopSignalsBlocked(std::function<void()> body) {
    // A new thread inherits the mask of the thread that starts it: block, start, put back. A
    // signal that comes meanwhile waits for the put back and then reaches this thread.
    sigset_t stop;
    sigemptyset(&stop);
    for (const int signal : tokendev::process::StopSignals()) {
        sigaddset(&stop, signal);
    }
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &stop, &before);
    std::thread thread(std::move(body));
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return thread;
}

}  // namespace tokenctl
