// SPDX-License-Identifier: MIT
// Running programs from a test (or a benchmark): a command line to its end, or a program started
// beside it, and reading the files it wrote.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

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

// Where a started program's standard output and error go (files created or emptied, mode 0600);
// its standard input is then /dev/null.
struct OutputFiles {
    std::string out;
    std::string err;
};

// Starts the program args[0] with args as its argument vector and this process's environment,
// without waiting for it: its pid, or -1 when it could not start. Without output files it shares
// this process's standard streams.
inline pid_t SpawnProgram(std::vector<std::string> args,
                          const std::optional<OutputFiles>& files = std::nullopt) {
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (files) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, files->out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, files->err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A file's whole text ("" when it cannot be read).
inline std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tokendev::testing
