// SPDX-License-Identifier: MIT
// The terminal on POSIX systems: termios echo, and the signals that must not leave it without.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <optional>
#include <vector>

#include "process_signals.h"
#include "terminal.h"
#include "terminal_echo.h"

namespace tokenctl {
namespace {

namespace process = tokendev::process;

// The terminal settings to put back should a signal end the program while echo is off. A signal
// handler reaches only objects of static storage, so this is the one place they are kept.
volatile sig_atomic_t echoSaved = 0;
termios savedTerminal{};
termios quietTerminal{};  // what a prompt set, to set again when a stopped program goes on

// Every signal whose default action ends the program, but SIGINT, SIGTERM and SIGHUP: those are
// the program's own (interruption.h), whose handler puts the terminal back too. Caught while a
// prompt has echo off: the terminal is put back, then the signal takes its default course (no
// core: the program makes none, process_privacy.h). SIGKILL cannot be caught.
std::vector<int> EndingSignals() {
    std::vector<int> signals = {SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE,
                                SIGUSR1, SIGSEGV, SIGUSR2,   SIGPIPE, SIGALRM, SIGXCPU,
                                SIGXFSZ, SIGSYS,  SIGVTALRM, SIGPROF};
#if defined(SIGSTKFLT)
    signals.push_back(SIGSTKFLT);
#endif
#if defined(SIGPOLL)
    signals.push_back(SIGPOLL);
#endif
#if defined(SIGPWR)
    signals.push_back(SIGPWR);
#endif
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        signals.push_back(signal);
    }
    return signals;
}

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

void Catch(int signal, void (*handler)(int), struct sigaction* previous) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // the prompt's read goes on after a stop
    ::sigaction(signal, &action, previous);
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
// terminal without echo, and a program stopped at the prompt turns echo off again on SIGCONT. A
// signal ignored when the program started stays ignored (process::CatchUnlessIgnored).
class PromptSignals {
  public:
    PromptSignals() : ending_(EndingSignals()) {
        for (const int signal : ending_) {
            process::CatchUnlessIgnored(signal, OnEndingSignal, &previous_[signal]);
        }
        for (const int signal : kStopSignals) {
            process::CatchUnlessIgnored(signal, OnStopSignal, &previous_[signal]);
        }
        Catch(SIGCONT, OnContinue, &previous_[SIGCONT]);
    }
    ~PromptSignals() {
        for (const int signal : ending_) {
            process::RestoreAction(signal, previous_[signal]);
        }
        for (const int signal : kStopSignals) {
            process::RestoreAction(signal, previous_[signal]);
        }
        process::RestoreAction(SIGCONT, previous_[SIGCONT]);
    }
    PromptSignals(const PromptSignals&) = delete;
    PromptSignals& operator=(const PromptSignals&) = delete;

  private:
    std::vector<int> ending_;
    std::array<struct sigaction, NSIG> previous_{};  // by signal number
};

// The one prompt's signal handlers (a prompt at a time, on the main thread).
std::optional<PromptSignals>& PromptHandlers() {
    static std::optional<PromptSignals> handlers;
    return handlers;
}

}  // namespace

namespace detail {

EchoOff::EchoOff() {
    termios saved{};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
        return;
    }
    savedTerminal = saved;
    echoSaved = 1;
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
    quietTerminal = quiet;
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    if (!active_) {
        echoSaved = 0;
        return;
    }
    PromptHandlers().emplace();
}

EchoOff::~EchoOff() {
    if (!active_) {
        return;
    }
    PromptHandlers().reset();
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    echoSaved = 0;
}

}  // namespace detail

bool StdinIsTerminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

bool StderrIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

void RestoreTerminalAfterSignal() {
    if (echoSaved == 0) {
        return;
    }
    // Both calls are safe in a signal handler.
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    static constexpr char kNewline[] = "\n";
    (void)!::write(STDERR_FILENO, kNewline, 1);
}

}  // namespace tokenctl
