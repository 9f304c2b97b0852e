// SPDX-License-Identifier: MIT
#include <cstdlib>

#include "process_environment.h"

namespace tokendev::process {

void ForgetVariable(const char* name) {
    ::unsetenv(name);
}

}  // namespace tokendev::process
