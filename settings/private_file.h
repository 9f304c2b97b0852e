// SPDX-License-Identifier: MIT
// Reading a file that holds passwords (the settings file, tokenctl's password files): one rule for
// when such a file is private enough to read, the same for every file and program.
//
// The rule: a regular file, named itself (no symbolic link or reparse point is followed), owned by
// the user the program runs as, to which nobody else has any access. On POSIX that is no group or
// other permission bit at all, execute included (mode 0600 or 0700, never 0610): a file that
// grants others anything was not made private on purpose, and "chmod 600" is the one fix to name.
// On Windows, where rights live in the file's access list, only its owner, SYSTEM and
// Administrators may read or write it.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

namespace tokendev::settings {

// Why a private file was not read.
struct PrivateFileRefusal {
    enum class Problem {
        kMissing,         // nothing at the path
        kLink,            // a symbolic link or reparse point: the file itself must be named
        kNotRegularFile,  // a folder, a FIFO, a device node, ...
        kOtherOwner,      // another user owns it
        kOpenToOthers,    // others have access to it
        kTooLarge,        // longer than the limit
        kCannotOpen,      // the system refused to open it (systemCode, system)
        kCannotInspect,   // its owner or rights could not be read
        kCannotRead,      // reading it failed
    };
    Problem problem;
    int systemCode = 0;       // errno, or the Windows error, where the system refused
    std::string system = {};  // the system's own text for that; on Windows, what lets others in
};

// The whole file at path, at most limit bytes, if it keeps the rule above; otherwise why not.
// Never blocks on a FIFO. The caller wipes the text once done with it.
std::variant<std::string, PrivateFileRefusal> ReadPrivateFile(const std::string& path,
                                                              std::size_t limit);

// What is wrong with the rights of a file refused as kOpenToOthers, in words that follow "is"
// ("accessible by group or others").
std::string NotPrivateWords(const PrivateFileRefusal& refusal);

// What makes the file at path private, as advice to end a refusal with ("run: chmod 600 ...").
std::string MakePrivateAdvice(const std::string& path);

}  // namespace tokendev::settings
