// SPDX-License-Identifier: MIT
// Where tokenctl's passwords come from, and the confirmation of destructive commands.
//
// A password never comes from the command line (where every user of the machine can see it). In
// order of precedence it comes from a file named on the command line, from an environment
// variable, or from a prompt without echo when standard input is a terminal.
#pragma once

#include <optional>
#include <string>

#include "arguments.h"

namespace tokenctl {

inline constexpr char kPasswordVariable[] = "TOKENCTL_PASSWORD";
inline constexpr char kNewPasswordVariable[] = "TOKENCTL_NEW_PASSWORD";

struct SecretRequest {
    std::string role;                 // "password", "new write password", ... for messages
    const char* variable;             // environment variable to consult
    std::optional<std::string> file;  // --password-file / --new-password-file
    bool askTwice = false;            // a new password is typed twice at the prompt
};

// The password for the request; CliError(kUsage) when no source gives a well-formed one or the
// file is unsafe (anything but a regular file that only its owner may read or write).
Password ObtainPassword(const SecretRequest& request);

// Reads a password file; CliError(kUsage) when it is unsafe or malformed.
Password ReadPasswordFile(const std::string& path);

// Asks "<question> [y/N]" on the terminal unless assumeYes; CliError(kNotConfirmed) when the user
// does not answer yes or when there is no terminal to ask.
void Confirm(const std::string& question, bool assumeYes);

}  // namespace tokenctl
