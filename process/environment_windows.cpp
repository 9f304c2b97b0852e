// SPDX-License-Identifier: MIT
#include <cstdlib>

#include "process_environment.h"

namespace tokendev::process {

void ForgetVariable(const char* name) {
    _putenv_s(name, "");
}

}  // namespace tokendev::process
