// SPDX-License-Identifier: MIT
// The terminal on Windows: the console's echo mode. Ctrl+C's handler runs on a thread of its own
// and puts the mode back (RestoreTerminalAfterSignal).
#include <io.h>
#include <unistd.h>
#include <windows.h>

#include <cstdio>

#include "terminal.h"
#include "terminal_echo.h"

namespace tokenctl {
namespace {

// The console mode to put back should a signal end the program while echo is off; kept in
// static storage for the signal handler.
volatile LONG echoSaved = 0;
DWORD savedConsoleMode = 0;

}  // namespace

namespace detail {

EchoOff::EchoOff() {
    const HANDLE console = GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    if (GetConsoleMode(console, &saved) == 0) {
        return;
    }
    savedConsoleMode = saved;
    echoSaved = 1;
    const DWORD quiet = saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT);
    active_ = SetConsoleMode(console, quiet) != 0;
    if (!active_) {
        echoSaved = 0;
    }
}

EchoOff::~EchoOff() {
    if (active_) {
        SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), savedConsoleMode);
        echoSaved = 0;
    }
}

}  // namespace detail

bool StdinIsTerminal() {
    // _isatty answers with any nonzero value; only a console can prompt and hide what is typed.
    DWORD mode = 0;
    return _isatty(_fileno(stdin)) != 0 &&
           GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool StderrIsTerminal() {
    DWORD mode = 0;
    return _isatty(_fileno(stderr)) != 0 &&
           GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void RestoreTerminalAfterSignal() {
    if (echoSaved == 0) {
        return;
    }
    SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), savedConsoleMode);
    static constexpr char kNewline[] = "\n";
    (void)!::write(STDERR_FILENO, kNewline, 1);
}

}  // namespace tokenctl
