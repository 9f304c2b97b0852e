// SPDX-License-Identifier: MIT
// Small Win32 helpers shared by the Windows suite: an owned HANDLE, wide text, the folder of the
// running test program and a child process started from it.
#pragma once

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tokendev::testing {

class WinHandle {
  public:
    explicit WinHandle(HANDLE handle = nullptr) : handle_(handle) {}
    ~WinHandle() { Reset(); }
    WinHandle(WinHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    WinHandle& operator=(WinHandle&& other) noexcept {
        if (this != &other) {
            Reset();
            handle_ = other.handle_;
            other.handle_ = nullptr;
        }
        return *this;
    }
    WinHandle(const WinHandle&) = delete;
    WinHandle& operator=(const WinHandle&) = delete;

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    void Reset() {
        if (valid())
            CloseHandle(handle_);
        handle_ = nullptr;
    }

  private:
    HANDLE handle_;
};

inline DWORD Millis(std::chrono::milliseconds d) {
    return static_cast<DWORD>(d.count());
}

// The folder holding the running test program, with a trailing backslash.
inline std::wstring ProgramFolder() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return {};
        if (n < buffer.size()) {
            std::wstring path(buffer.data(), n);
            return path.substr(0, path.find_last_of(L"\\/") + 1);
        }
        buffer.resize(buffer.size() * 2);
    }
}

inline std::wstring Widen(const std::string& text) {
    if (text.empty())
        return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// A program's full path: one given with its drive (C:\...) as it is, any other in the suite's
// folder.
inline std::wstring ProgramPath(const std::wstring& program) {
    if (program.size() > 2 && program[1] == L':')
        return program;
    return ProgramFolder() + program;
}

// A program of the suite's folder (or a full path), started with arguments as given (quote any
// with blanks); waited for, and ended if still running, when destroyed.
class ChildProcess {
  public:
    ChildProcess(const std::wstring& program, const std::wstring& arguments) {
        std::wstring commandLine = L"\"" + ProgramPath(program) + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                           nullptr, &startup, &info)) {
            process_ = WinHandle(info.hProcess);
            id_ = info.dwProcessId;
            CloseHandle(info.hThread);
        }
    }
    ~ChildProcess() {
        if (process_.valid() && WaitForSingleObject(process_.get(), 10000) == WAIT_TIMEOUT) {
            TerminateProcess(process_.get(), 99);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return process_.valid(); }
    DWORD id() const { return id_; }
    // The exit code, or -1 if the program did not end in time.
    long Wait(std::chrono::milliseconds limit) {
        if (!process_.valid() ||
            WaitForSingleObject(process_.get(), Millis(limit)) != WAIT_OBJECT_0) {
            return -1;
        }
        DWORD code = 0;
        GetExitCodeProcess(process_.get(), &code);
        return static_cast<long>(code);
    }

  private:
    WinHandle process_;
    DWORD id_ = 0;
};

struct RunResult {
    long exitCode = -1;  // -1: did not start or did not end in time
    std::string output;  // standard output, byte for byte
};

// Runs a program of the suite's folder (or a full path) to its end with its standard output (and,
// with withErrors, its standard error) captured and its standard input empty.
inline RunResult RunProgram(const std::wstring& program, const std::wstring& arguments,
                            std::chrono::milliseconds limit, bool withErrors = false) {
    RunResult result;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return result;
    WinHandle reader(readEnd);
    WinHandle writer(writeEnd);
    SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
    WinHandle nul(
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));

    std::wstring commandLine = L"\"" + ProgramPath(program) + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul.get();
    startup.hStdOutput = writer.get();
    startup.hStdError = withErrors ? writer.get() : nul.get();
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &info)) {
        return result;
    }
    WinHandle process(info.hProcess);
    CloseHandle(info.hThread);
    writer.Reset();  // the child holds the only write end now: end of output is its exit
    char chunk[4096];
    DWORD n = 0;
    while (ReadFile(reader.get(), chunk, sizeof chunk, &n, nullptr) && n > 0) {
        result.output.append(chunk, n);
    }
    if (WaitForSingleObject(process.get(), Millis(limit)) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process.get(), &code);
        result.exitCode = static_cast<long>(code);
    } else {
        TerminateProcess(process.get(), 99);
    }
    return result;
}

// Sets an environment variable of this process (and so of the children it starts) for the
// lifetime of the object; a null value removes it.
class ScopedEnvironment {
  public:
    ScopedEnvironment(std::wstring name, const wchar_t* value) : name_(std::move(name)) {
        std::vector<wchar_t> old(32768);
        const DWORD n =
            GetEnvironmentVariableW(name_.c_str(), old.data(), static_cast<DWORD>(old.size()));
        if (n > 0 && n < old.size())
            old_ = std::wstring(old.data(), n);
        SetEnvironmentVariableW(name_.c_str(), value);
    }
    ~ScopedEnvironment() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

}  // namespace tokendev::testing
