// SPDX-License-Identifier: MIT
// Running programs from a test (or a benchmark): a command line to its end, or a program started
// beside it with its standard streams on files or a terminal, and reading the files it wrote.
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
#include <utility>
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

// The strings as the null-ended array exec takes; the pointers stay valid while texts lives
// unchanged.
inline std::vector<char*> CStrings(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Where one of a started program's standard streams goes.
struct Stream {
    enum class Open {
        kRead,      // an existing file, for reading (/dev/null, an input file)
        kTerminal,  // a terminal's slave, for reading and writing
        kNewFile,   // created or emptied, mode 0600, for writing
        kInherit,   // this process's own stream (path unused)
    };
    std::string path;
    Open open = Open::kRead;
};

struct SpawnSpec {
    std::vector<std::string> args;  // args[0] is the program's path
    // "NAME=value" each; without it the program gets this process's environment.
    std::optional<std::vector<std::string>> env;
    Stream in{"", Stream::Open::kInherit};
    Stream out{"", Stream::Open::kInherit};
    Stream err{"", Stream::Open::kInherit};
    bool ownProcessGroup = false;  // as a shell's job
};

// Starts the program as spec says, without waiting for it: its pid, or -1 when it could not
// start.
inline pid_t SpawnProgram(SpawnSpec spec) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto open = [&actions](int fd, const Stream& stream) {
        switch (stream.open) {
            case Stream::Open::kRead:
                posix_spawn_file_actions_addopen(&actions, fd, stream.path.c_str(), O_RDONLY, 0);
                break;
            case Stream::Open::kTerminal:
                posix_spawn_file_actions_addopen(&actions, fd, stream.path.c_str(), O_RDWR, 0);
                break;
            case Stream::Open::kNewFile:
                posix_spawn_file_actions_addopen(&actions, fd, stream.path.c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0600);
                break;
            case Stream::Open::kInherit:
                break;
        }
    };
    open(0, spec.in);
    open(1, spec.out);
    open(2, spec.err);
    // A process group of its own, as a shell's job: a stop signal stops it (the kernel ignores
    // one sent to a group without a parent outside it).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (spec.ownProcessGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    const auto argv = CStrings(spec.args);
    std::vector<char*> envp = spec.env ? CStrings(*spec.env) : std::vector<char*>{};
    pid_t pid = -1;
    if (argv.size() < 2 || ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(),
                                         spec.env ? envp.data() : environ) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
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
    SpawnSpec spec;
    spec.args = std::move(args);
    if (files) {
        spec.in = {"/dev/null", Stream::Open::kRead};
        spec.out = {files->out, Stream::Open::kNewFile};
        spec.err = {files->err, Stream::Open::kNewFile};
    }
    return SpawnProgram(std::move(spec));
}

// A file's whole text ("" when it cannot be read).
inline std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tokendev::testing
