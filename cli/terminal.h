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

// True when standard error is a terminal: only then is progress shown there.
bool StderrIsTerminal();

// Shows "tokenctl: <text>" on standard error in place (no newline); an empty text clears it.
void ShowProgressLine(std::string_view text);

// Shows prompt and reads one line without echo. Ctrl+C ends the program at once; the signal
// handler puts echo back (RestoreTerminalAfterSignal). So does every other signal whose default
// action ends the program (SIGQUIT, SIGPIPE, SIGABRT, SIGSEGV, the real-time signals, ...), which
// then takes that default, with no core; one that stops it (Ctrl+Z)
// gives echo back while it is stopped, and SIGCONT turns it off again. nullopt on end of input or
// when standard input is no terminal. The caller wipes the result.
std::optional<std::string> ReadSecretLine(std::string_view prompt);

// Puts back the terminal settings a secret prompt changed, if one is showing; safe to call from a
// signal handler.
void RestoreTerminalAfterSignal();

// Shows prompt and reads one line with echo; nullopt on end of input.
std::optional<std::string> ReadLine(std::string_view prompt);

}  // namespace tokenctl
