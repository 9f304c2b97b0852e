// SPDX-License-Identifier: MIT
// Running a program's command line to its end from a test, for the suites that check programs'
// exit codes and messages.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace tokendev::testing {

struct CommandRun {
    int exitCode = -1;   // -1 when it did not exit normally
    std::string output;  // its stdout (add 2>&1 to the command for stderr)
};

inline CommandRun RunCommand(const std::string& command) {
    CommandRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr)
        run.output += chunk.data();
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace tokendev::testing
