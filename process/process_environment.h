// SPDX-License-Identifier: MIT
// The process's environment block.
#pragma once

namespace tokendev::process {

// Takes the variable out of the environment, so no program started later (an editor, a shell
// escape, a crash reporter) inherits what it held. The caller wipes the value first if it was
// a secret: /proc/<pid>/environ keeps showing the block as it was at start.
void ForgetVariable(const char* name);

}  // namespace tokendev::process
