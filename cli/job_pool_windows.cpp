// SPDX-License-Identifier: MIT
// Windows: the C runtime runs a console signal's handler on a thread of its own and interrupts
// no other thread, so a job's thread needs no mask.
#include "job_pool.h"

namespace tokenctl {

std::thread StartWithStopSignalsBlocked(std::function<void()> body) {
    return std::thread(std::move(body));
}

}  // namespace tokenctl
