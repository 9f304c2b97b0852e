// SPDX-License-Identifier: MIT
// Whether a process's session-local "ex_sim" and the machine-wide "Global\ex_sim" are one object.
// A process in session 0 (a service) has the global namespace as its local one, so both names
// reach the same semaphore there; in a desktop session they are two objects.
#pragma once

#include <cstdint>
#include <optional>

namespace tokendev {

// handlesCompared: the system's comparison of the two open handles, where it offers one;
// sessionId: the process's session, where it could be asked. The handle comparison is exact and
// wins. Knowing neither, the names count as one object: a second wait on one object never
// returns, while taking the session lock alone is what programs without the global name do.
inline bool LockNamesReachOneObject(std::optional<bool> handlesCompared,
                                    std::optional<std::uint32_t> sessionId) {
    if (handlesCompared)
        return *handlesCompared;
    return !sessionId || *sessionId == 0;
}

}  // namespace tokendev
