// SPDX-License-Identifier: MIT
#include "secrets.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

#include "exit_codes.h"
#include "private_file.h"
#include "process_environment.h"
#include "terminal.h"

namespace tokenctl {
namespace {

namespace settings = tokendev::settings;

// A password file is a line of 17 characters; anything past this is no password file.
constexpr std::size_t kPasswordFileLimit = 255;

// Wipes a string's characters when it goes away.
struct WipedString {
    std::string text;
    // Runs on every way out of the enclosing scope, including a throw from ParsePassword, so the
    // characters are overwritten whether parsing succeeds or fails.
    ~WipedString() { WipeMemory(text.data(), text.size()); }
};

// Turns a refusal into one user-facing message; the missing, open, inspect and read failures leave
// the switch and get the system's own wording after a colon.
std::string Refusal(const std::string& path, const settings::PrivateFileRefusal& refusal) {
    using Problem = settings::PrivateFileRefusal::Problem;
    const std::string file = "password file '" + path + "'";
    switch (refusal.problem) {
        case Problem::kLink:
            return file + " is a symbolic link; name the file itself";
        case Problem::kNotRegularFile:
            return file + " is not a regular file";
        case Problem::kOtherOwner:
            return file + " is not owned by the user running tokenctl";
        case Problem::kOpenToOthers:
            return file + " is " + settings::NotPrivateWords(refusal) + "; " +
                   settings::MakePrivateAdvice(path);
        case Problem::kTooLarge:
            return file + " is too long";
        case Problem::kMissing:
        case Problem::kCannotOpen:
        case Problem::kCannotInspect:
        case Problem::kCannotRead:
            break;
    }
    return file + ": " + refusal.system;
}

}  // namespace

Password ReadPasswordFile(const std::string& path) {
    // The cap keeps an oversized file out of memory; a well-formed file needs only 17 characters
    // of it.
    auto read = settings::ReadPrivateFile(path, kPasswordFileLimit);
    if (const auto* refusal = std::get_if<settings::PrivateFileRefusal>(&read)) {
        throw CliError(ExitCode::kUsage, Refusal(path, *refusal));
    }
    // The text moves into a WipedString before parsing, so it is wiped after ParsePassword returns
    // or throws.
    WipedString text;
    text.text = std::move(std::get<std::string>(read));
    try {
        return ParsePassword(text.text);
    } catch (const CliError& e) {
        // Parse errors are rethrown with the file's path in front, so the user can tell which
        // source was malformed.
        throw CliError(ExitCode::kUsage, "password file '" + path + "': " + e.what());
    }
}

// Sources are tried in a fixed order: the named file, then the environment variable, then a
// prompt; the first one present is used even if it is malformed.
Password ObtainPassword(const SecretRequest& request) {
    if (request.file) {
        return ReadPasswordFile(*request.file);
    }
    if (const char* value = std::getenv(request.variable); value != nullptr) {
        WipedString text;
        // The copy is taken before the wipe, because the wipe overwrites the very bytes value
        // points at.
        text.text = value;
        // The environment block stays readable in /proc/<pid>/environ; blank it there too.
        WipeMemory(const_cast<char*>(value), std::strlen(value));
        tokendev::process::ForgetVariable(request.variable);
        try {
            return ParsePassword(text.text);
        } catch (const CliError& e) {
            throw CliError(ExitCode::kUsage, std::string(request.variable) + ": " + e.what());
        }
    }
    // Without a terminal nothing is read from standard input, and the message names all three
    // sources.
    if (!StdinIsTerminal()) {
        throw CliError(ExitCode::kUsage, "no " + request.role + ": set " + request.variable +
                                             ", give a password file, or run on a terminal");
    }
    WipedString line;
    auto typed = ReadSecretLine("Enter the " + request.role + " (XXXXXXXX XXXXXXXX): ");
    if (!typed) {
        throw CliError(ExitCode::kUsage, "no " + request.role + " entered");
    }
    line.text = std::move(*typed);
    // The first entry is parsed before the second prompt, so a malformed entry fails at once.
    Password password = ParsePassword(line.text);
    if (request.askTwice) {
        WipedString again;
        auto repeated = ReadSecretLine("Repeat the " + request.role + ": ");
        if (!repeated) {
            throw CliError(ExitCode::kUsage, "no " + request.role + " entered");
        }
        again.text = std::move(*repeated);
        // Compares parsed passwords, not raw lines, so two entries need only parse to the same
        // value.
        if (!(ParsePassword(again.text) == password)) {
            throw CliError(ExitCode::kUsage, "the two entries of the " + request.role + " differ");
        }
    }
    return password;
}

void Confirm(const std::string& question, bool assumeYes) {
    // assumeYes returns before the terminal check, so --yes works without a terminal.
    if (assumeYes) {
        return;
    }
    if (!StdinIsTerminal()) {
        throw CliError(ExitCode::kNotConfirmed,
                       question +
                           " Not confirmed: standard input is not a terminal; "
                           "pass --yes to proceed");
    }
    const auto answer = ReadLine(question + " [y/N] ");
    // Only the exact answers y, Y, yes and YES count; an empty line, end of input or any other
    // word refuses.
    if (!answer || (*answer != "y" && *answer != "Y" && *answer != "yes" && *answer != "YES")) {
        throw CliError(ExitCode::kNotConfirmed, "not confirmed; nothing was changed");
    }
}

}  // namespace tokenctl
