// SPDX-License-Identifier: MIT
// The three password settings of the initialisation: their build-time defaults, the user's
// settings file that may override them, and the checks every value passes before any token is
// touched. Shared by tokeninit and tokenctl; plain C++, no window system.
//
// Settings file: $XDG_CONFIG_HOME/tokendev/settings, or ~/.config/tokendev/settings when
// XDG_CONFIG_HOME is unset or not absolute (%APPDATA%\tokendev\settings on Windows). Optional; a
// setting it does not name keeps its build default. Format, one setting per line:
//
//     # comment
//     ResetWritePassword   = 5B3E9C21 5B3E9C21
//     FactoryWritePassword = 7d2a6e4c 7d2a6e4c
//     FactoryReadPassword  = 7D2A6E4C 7D2A6E4C
//
// Blank lines and lines starting with '#' are ignored; an unknown or repeated name is an error.
// On POSIX systems the file must be a regular file (not a symlink) owned by the user, and neither
// group nor others may read or write it.
//
// No password value, and no text of the file, ever appears in an error text: a line is named by
// its number.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tokendev::settings {

// One password as the library takes it: `first` gives bytes 0..3, `second` bytes 4..7; each is
// exactly 8 hexadecimal digits once validated.
struct PasswordPair {
    std::string first;
    std::string second;
    bool operator==(const PasswordPair&) const = default;
};

struct PasswordSettings {
    // The write password a token holds right after a reset; authorises the new write password.
    PasswordPair resetWrite;
    // The write password the initialisation sets.
    PasswordPair factoryWrite;
    // The read password the initialisation sets; also authorises that change, so it must equal
    // factoryWrite apart from letter case.
    PasswordPair factoryRead;
    bool operator==(const PasswordSettings&) const = default;
};

struct SettingsError {
    enum class Kind {
        BadValue,         // a setting is not two strings of exactly 8 hex digits
        ReadWriteDiffer,  // FactoryReadPassword differs from FactoryWritePassword beyond case
        BadLine,          // a line of the file is not "Name = first second"
        UnknownName,      // a line names no known setting
        RepeatedName,     // a setting named twice
        UnsafeFile,       // symlink, not a regular file, another owner, or group/other access
        Unreadable,       // the file exists but cannot be read
    };
    // Why exactly, one per sentence a user may be told; each has an English and a Chinese text
    // (settings_reasons.cpp) and belongs to one Kind.
    enum class Reason {
        BadValue,  // names `setting`
        ReadWriteDiffer,
        BadLine,
        UnknownName,
        RepeatedName,  // names `setting`
        Link,          // a symbolic link (POSIX) or reparse point (Windows)
        NotRegularFile,
        OtherOwner,
        OpenToOthers,  // group or other mode bits (POSIX)
        NotPrivate,    // the access list lets others in (Windows): `system` says how, `fix`
        TooLarge,
        CannotOpen,     // `system` and `systemCode` say why
        CannotInspect,  // likewise
        CannotRead,     // likewise
    };
    Kind kind;
    Reason reason;
    std::string path;     // the settings file concerned; empty for the build defaults
    int line = 0;         // 1-based line of the file, 0 when no line is concerned
    std::string setting;  // the setting's name, for the reasons that name one
    std::string system;   // English: what the system said (strerror, an access list's fault)
    int systemCode = 0;   // errno or the Windows error code behind `system`
    std::string fix;      // a command that mends the file, for the reasons that give one
    std::string detail;   // English, one sentence, never a password nor any text of the file

    // "<path>:<line>: <detail>", or just the detail when no file is concerned. For logs and
    // stderr.
    std::string Describe() const;
    // The same in Chinese, for the technician's message box: the file on one line, then the
    // line number (if any) and the reason with its fix.
    std::string DescribeInChinese() const;
};

// What a reason names beyond the file and line.
struct ReasonSpecifics {
    std::string setting = {};
    std::string system = {};
    int systemCode = 0;
    std::string fix = {};
};

// An error for reason, its kind and English detail filled in from the reasons' table.
SettingsError MakeSettingsError(SettingsError::Reason reason, std::string path, int line = 0,
                                ReasonSpecifics specifics = {});

using LoadResult = std::variant<PasswordSettings, SettingsError>;

// The defaults this build was configured with (already checked at configure time).
PasswordSettings BuiltInPasswordSettings();

// Where the settings file is looked for, from the environment; nullopt when no configuration
// directory can be named.
std::optional<std::string> SettingsFilePath();

// Checks one value: two strings of exactly 8 hexadecimal digits.
bool IsValidPassword(const PasswordPair& password);

// Checks all three settings; nullopt when they are usable.
std::optional<SettingsError> ValidatePasswordSettings(const PasswordSettings& settings);

// Applies the text of a settings file to base and validates the result. path only labels errors.
LoadResult ParsePasswordSettings(std::string_view text, const PasswordSettings& base,
                                 std::string_view path);

// Loads the settings file at path over the built-in defaults; a missing file gives the defaults.
LoadResult LoadPasswordSettingsFrom(const std::string& path);

// The settings in force: the built-in defaults, overridden by the user's settings file if any.
LoadResult LoadPasswordSettings();

}  // namespace tokendev::settings
