// SPDX-License-Identifier: MIT
#include "terminal.h"

#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#endif

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iterator>

#include "arguments.h"
#include "wait_notice.h"

namespace tokenctl {
namespace {

void WriteToStderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads up to the newline straight from the descriptor, so no stdio buffer keeps a copy.
// nullopt at end of input before a newline with nothing read.
std::optional<std::string> ReadRawLine() {
    std::string line;
    line.reserve(256);  // no reallocation leaves pieces of a secret behind for typical lines
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n <= 0) {
            if (line.empty()) {
                return std::nullopt;
            }
            break;
        }
        if (c == '\n') {
            break;
        }
        line += c;
    }
    WipeMemory(&c, 1);
    return line;
}

// The terminal settings to put back should a signal end the program while echo is off. A signal
// handler reaches only objects of static storage, so this is the one place they are kept.
#if defined(_WIN32)
volatile LONG echoSaved = 0;
DWORD savedConsoleMode = 0;
#else
volatile sig_atomic_t echoSaved = 0;
termios savedTerminal{};
termios quietTerminal{};  // what a prompt set, to set again when a stopped program goes on
#endif

// Turns echo off for its lifetime and restores the terminal afterwards. Ctrl+C still interrupts
// (the signal handler puts echo back), so it ends a prompt at once.
#if defined(_WIN32)
class EchoOff {
  public:
    EchoOff() : console_(GetStdHandle(STD_INPUT_HANDLE)) {
        if (GetConsoleMode(console_, &saved_) == 0) {
            return;
        }
        savedConsoleMode = saved_;
        echoSaved = 1;
        const DWORD quiet = saved_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT);
        active_ = SetConsoleMode(console_, quiet) != 0;
        if (!active_) {
            echoSaved = 0;
        }
    }
    ~EchoOff() {
        if (active_) {
            SetConsoleMode(console_, saved_);
            echoSaved = 0;
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

    bool active() const { return active_; }

  private:
    HANDLE console_;
    DWORD saved_ = 0;
    bool active_ = false;
};
#else
class EchoOff {
  public:
    EchoOff() {
        if (::tcgetattr(STDIN_FILENO, &saved_) != 0) {
            return;
        }
        savedTerminal = saved_;
        echoSaved = 1;
        termios quiet = saved_;
        quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
        quietTerminal = quiet;
        active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        if (!active_) {
            echoSaved = 0;
        }
    }
    ~EchoOff() {
        if (active_) {
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
            echoSaved = 0;
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

    bool active() const { return active_; }

  private:
    termios saved_{};
    bool active_ = false;
};

// SIGINT, SIGTERM and SIGHUP are the program's own (interruption.h), whose handler puts the
// terminal back too. Every other signal that would end the program while a prompt has echo off:
// the terminal is put back, then the signal takes its default course.
constexpr int kEndingSignals[] = {SIGQUIT, SIGPIPE, SIGALRM,   SIGUSR1, SIGUSR2,
                                  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
// Signals that stop the program: the terminal is given back while it is stopped.
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

void Reraise(int signal) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ::sigaction(signal, &defaults, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    // Delivered at once, inside this handler: the program ends or stops here.
    ::raise(signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

extern "C" void OnEndingSignal(int signal) {
    RestoreTerminalAfterSignal();
    Reraise(signal);
}

extern "C" void OnContinue(int);

void Catch(int signal, void (*handler)(int), struct sigaction* previous) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // the prompt's read goes on after a stop
    ::sigaction(signal, &action, previous);
}

// A signal ignored when the program started (nohup, a shell's background job) stays ignored.
void CatchUnlessIgnored(int signal, void (*handler)(int), struct sigaction& previous) {
    ::sigaction(signal, nullptr, &previous);
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN) {
        return;
    }
    Catch(signal, handler, nullptr);
}

extern "C" void OnStopSignal(int signal) {
    const int saved = errno;
    if (echoSaved != 0) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    }
    Reraise(signal);
    // Going on after SIGCONT: the prompt is still waiting, so echo goes off again.
    Catch(signal, OnStopSignal, nullptr);
    errno = saved;
}

extern "C" void OnContinue(int) {
    const int saved = errno;
    if (echoSaved != 0) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quietTerminal);
    }
    errno = saved;
}

// While a secret prompt has echo off: no signal that ends or stops the program leaves the
// terminal without echo, and a program stopped at the prompt turns echo off again on SIGCONT.
class PromptSignals {
  public:
    PromptSignals() {
        std::size_t i = 0;
        for (const int signal : kEndingSignals) {
            CatchUnlessIgnored(signal, OnEndingSignal, previous_[i++]);
        }
        for (const int signal : kStopSignals) {
            CatchUnlessIgnored(signal, OnStopSignal, previous_[i++]);
        }
        Catch(SIGCONT, OnContinue, &previous_[i]);
    }
    ~PromptSignals() {
        std::size_t i = 0;
        for (const int signal : kEndingSignals) {
            ::sigaction(signal, &previous_[i++], nullptr);
        }
        for (const int signal : kStopSignals) {
            ::sigaction(signal, &previous_[i++], nullptr);
        }
        ::sigaction(SIGCONT, &previous_[i], nullptr);
    }
    PromptSignals(const PromptSignals&) = delete;
    PromptSignals& operator=(const PromptSignals&) = delete;

  private:
    std::array<struct sigaction, std::size(kEndingSignals) + std::size(kStopSignals) + 1>
        previous_{};
};
#endif

}  // namespace

bool StdinIsTerminal() {
#if defined(_WIN32)
    // _isatty answers with any nonzero value; only a console can prompt and hide what is typed.
    DWORD mode = 0;
    return _isatty(_fileno(stdin)) != 0 &&
           GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
#else
    return ::isatty(STDIN_FILENO) == 1;
#endif
}

bool StderrIsTerminal() {
#if defined(_WIN32)
    DWORD mode = 0;
    return _isatty(_fileno(stderr)) != 0 &&
           GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
#else
    return ::isatty(STDERR_FILENO) == 1;
#endif
}

void ShowProgressLine(std::string_view text) {
    // Carriage return, the text, then blanks over what a longer earlier line left.
    std::string line = "\r";
    if (!text.empty()) {
        line += "tokenctl: ";
        line += text;
    }
    line += std::string(line.size() < 60 ? 60 - line.size() : 0, ' ');
    line += '\r';
    WriteToStderr(line);
}

std::optional<std::string> ReadSecretLine(std::string_view prompt) {
    if (!StdinIsTerminal()) {
        return std::nullopt;
    }
    const NotWaitingForToken person;
    std::optional<std::string> line;
    {
        // Echo goes off before the prompt shows, so nothing typed after it is ever echoed.
        EchoOff quiet;
        if (!quiet.active()) {
            return std::nullopt;
        }
#if !defined(_WIN32)
        const PromptSignals restoreOnSignal;
#endif
        WriteToStderr(prompt);
        line = ReadRawLine();
    }
    WriteToStderr("\n");
    if (line && !line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    return line;
}

void RestoreTerminalAfterSignal() {
    if (echoSaved == 0) {
        return;
    }
    // Both calls are safe in a signal handler.
#if defined(_WIN32)
    SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), savedConsoleMode);
#else
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
#endif
    static constexpr char kNewline[] = "\n";
    (void)!::write(STDERR_FILENO, kNewline, 1);
}

std::optional<std::string> ReadLine(std::string_view prompt) {
    const NotWaitingForToken person;
    WriteToStderr(prompt);
    auto line = ReadRawLine();
    if (line && !line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    return line;
}

}  // namespace tokenctl
