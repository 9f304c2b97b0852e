// SPDX-License-Identifier: MIT
// Telling the user why the tool does not start at all, before any window or token.
#pragma once

#include <string_view>

namespace tokendev::tool {

// Writes line (and a newline) to standard error and, where a window system is named (the tool
// was started from a desktop), shows message in a box with the tool's caption and font; without
// one the line is all. Returns exitCode, which is also the exit code if the named display cannot
// be opened.
int RefuseToStart(int& argc, char** argv, std::string_view line, std::string_view message,
                  int exitCode);

}  // namespace tokendev::tool
