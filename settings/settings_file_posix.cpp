// SPDX-License-Identifier: MIT
// The settings file on POSIX systems: $XDG_CONFIG_HOME/tokendev/settings or
// ~/.config/tokendev/settings, a private file (private_file.h).
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "settings_file.h"

namespace tokendev::settings {
namespace {

std::optional<std::string> HomeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
        return home;
    // No HOME (a service, a bare environment): fall back to the password database.
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> SettingsFilePath() {
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base-directory rules say.
    if (const char* config = std::getenv("XDG_CONFIG_HOME");
        config != nullptr && config[0] == '/') {
        return std::string(config) + "/tokendev/settings";
    }
    const auto home = HomeDirectory();
    if (!home)
        return std::nullopt;
    return *home + "/.config/tokendev/settings";
}

namespace detail {

SettingsError NotPrivateError(const std::string& path, const PrivateFileRefusal& refusal) {
    using Problem = PrivateFileRefusal::Problem;
    return MakeSettingsError(refusal.problem == Problem::kOtherOwner
                                 ? SettingsError::Reason::OtherOwner
                                 : SettingsError::Reason::OpenToOthers,
                             path);
}

}  // namespace detail
}  // namespace tokendev::settings
