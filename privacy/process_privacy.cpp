// SPDX-License-Identifier: MIT
#include "process_privacy.h"

#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

namespace tokendev::privacy {

bool HideProcessMemory() {
#if defined(__linux__)
    // Not dumpable also makes /proc/PID/mem and ptrace root's alone, and the kernel drops a
    // core it would otherwise pipe to a crash handler; the zero limit covers a core file.
    const bool hidden = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    const rlimit none{0, 0};
    return ::setrlimit(RLIMIT_CORE, &none) == 0 && hidden;
#else
    return true;
#endif
}

}  // namespace tokendev::privacy
