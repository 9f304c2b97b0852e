// SPDX-License-Identifier: MIT
// The user's terminal, reached through standard input and standard error: whether there is one,
// and reading a line from it with or without echo. Prompts go to standard error so that standard
// output stays the command's result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tokenctl {

// True when standard input is a terminal.
bool StdinIsTerminal();

// Shows prompt and reads one line without echo (and with Ctrl-C read as a character, so the
// terminal is never left without echo). nullopt on end of input, on Ctrl-C, or when standard input
// is no terminal. The caller wipes the result.
std::optional<std::string> ReadSecretLine(std::string_view prompt);

// Shows prompt and reads one line with echo; nullopt on end of input.
std::optional<std::string> ReadLine(std::string_view prompt);

}  // namespace tokenctl
