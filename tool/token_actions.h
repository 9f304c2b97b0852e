// SPDX-License-Identifier: MIT
// What the tool's two buttons do with the token, apart from the window: each runs its library
// calls and gives the one message to show. Shared by the window and the headless driver.
#pragma once

#include <string>

#include "password_settings.h"

namespace tokendev::tool {

// The version check: QueryVersion, then its message.
std::string CheckVersion(const char* path);

// The initialisation (initialisation.h): the message of the step it ended at. From the
// reset until the read-password step has returned, SIGTERM, SIGINT and SIGHUP are held back; the
// one that came, 0 for none, is written to *heldSignal (if given), and the caller shows the
// message and then ends with ExitForSignal.
std::string InitialiseToken(const settings::PasswordSettings& passwords, const char* path,
                            int* heldSignal = nullptr);

// The text shown when the password settings are unusable, in Chinese like every other box: the
// message, the file, the line and the reason with its fix (never a password).
std::string BadSettingsMessage(const settings::SettingsError& error);

// The same refusal in English as one line for stderr, newline included.
std::string BadSettingsLogLine(const settings::SettingsError& error);

}  // namespace tokendev::tool
