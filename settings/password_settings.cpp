// SPDX-License-Identifier: MIT
#include "password_settings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "password_defaults.h"
#include "settings_file.h"

namespace tokendev::settings {
namespace {

// Exact keys of the settings file, matched case-sensitively in ParsePasswordSettings and copied
// into the `setting` field of error reports.
constexpr std::string_view kResetWriteName = "ResetWritePassword";
constexpr std::string_view kFactoryWriteName = "FactoryWritePassword";
constexpr std::string_view kFactoryReadName = "FactoryReadPassword";

// '\n' is left out because ParsePasswordSettings splits lines at it before trimming; '\r' is
// included, so a line ending in "\r\n" trims to its text.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The result views the same buffer without copying; an all-blank input gives an empty view.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The cast keeps bytes above 0x7F from reaching isxdigit as negative values, which the C library
// does not accept.
bool IsHexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Either letter case passes, so "7d2a6e4c" and "7D2A6E4C" are both accepted; seven digits, or
// eight characters holding an 'x', are not.
bool IsPasswordString(std::string_view text) {
    return text.size() == 8 && std::all_of(text.begin(), text.end(), IsHexDigit);
}

// Returns an upper-cased copy and leaves the input unchanged; used only to compare the read and
// write passwords without regard to case.
std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Splits at blanks; empty pieces are dropped.
std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    while (true) {
        text = Trim(text);
        if (text.empty())
            return words;
        // Each round trims first, so the text starts with a non-blank; end is the next blank or
        // the end. For "5B3E9C21\t5B3E9C21 " this yields two words of 8, and then the trim leaves
        // nothing.
        const auto end = std::find_if(text.begin(), text.end(), IsBlank);
        const auto length = static_cast<std::size_t>(end - text.begin());
        words.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
}

using Reason = SettingsError::Reason;

}  // namespace

// The designated initialisers must follow PasswordSettings' member order: resetWrite,
// factoryWrite, factoryRead.
PasswordSettings BuiltInPasswordSettings() {
    using namespace defaults;
    return PasswordSettings{
        .resetWrite = {kResetWriteFirst, kResetWriteSecond},
        .factoryWrite = {kFactoryWriteFirst, kFactoryWriteSecond},
        .factoryRead = {kFactoryReadFirst, kFactoryReadSecond},
    };
}

// Both halves must pass; an empty half fails on length alone.
bool IsValidPassword(const PasswordPair& password) {
    return IsPasswordString(password.first) && IsPasswordString(password.second);
}

std::optional<SettingsError> ValidatePasswordSettings(const PasswordSettings& settings) {
    // The order of this array decides which fault is reported when several settings are bad,
    // because only the first invalid one is returned.
    const std::array<std::pair<std::string_view, const PasswordPair*>, 3> all = {{
        {kResetWriteName, &settings.resetWrite},
        {kFactoryWriteName, &settings.factoryWrite},
        {kFactoryReadName, &settings.factoryRead},
    }};
    for (const auto& [name, value] : all) {
        if (!IsValidPassword(*value)) {
            // The path is empty because this check knows no file; ParsePasswordSettings fills it
            // in afterwards.
            return MakeSettingsError(Reason::BadValue, "", 0, {.setting = std::string(name)});
        }
    }
    // The value checks above run first, so these comparisons see only 8-digit strings; "7d2a6e4c"
    // against "7D2A6E4C" passes.
    if (Upper(settings.factoryRead.first) != Upper(settings.factoryWrite.first) ||
        Upper(settings.factoryRead.second) != Upper(settings.factoryWrite.second)) {
        return MakeSettingsError(Reason::ReadWriteDiffer, "");
    }
    return std::nullopt;
}

LoadResult ParsePasswordSettings(std::string_view text, const PasswordSettings& base,
                                 std::string_view path) {
    // Working on a copy means any setting the file leaves out keeps its value from base.
    PasswordSettings settings = base;
    const std::array<std::pair<std::string_view, PasswordPair*>, 3> targets = {{
        {kResetWriteName, &settings.resetWrite},
        {kFactoryWriteName, &settings.factoryWrite},
        {kFactoryReadName, &settings.factoryRead},
    }};
    // Indexed like targets; a name given twice is refused even when both values agree.
    std::array<bool, 3> seen{};

    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    // Only a mark at the very start is removed, before the first line is counted.
    if (text.starts_with(kByteOrderMark))
        text.remove_prefix(kByteOrderMark.size());

    // Blank and comment lines are counted too, so the number matches the file's own 1-based lines.
    int lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const auto newline = text.find('\n');
        std::string_view line = Trim(text.substr(0, newline));
        // With no '\n' left, the rest is the last line. "A\nB" gives "A", then "B", then stops, so
        // a trailing '\n' adds no extra line.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        // Only a '#' at the start of the trimmed line marks a comment; a '#' after a value stays
        // in the value and fails the check below.
        if (line.empty() || line.front() == '#')
            continue;

        // The split is at the first '=', so any later '=' lands in the value and fails the hex
        // check.
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            return MakeSettingsError(Reason::BadLine, std::string(path), lineNumber);
        }
        const std::string_view name = Trim(line.substr(0, equals));
        const auto target = std::find_if(targets.begin(), targets.end(),
                                         [&](const auto& t) { return t.first == name; });
        // Named by its line only: a line such as "FactoryWritePassword 7D2A6E4C 7D2A6E4C =" holds
        // a password where the name belongs.
        if (target == targets.end()) {
            return MakeSettingsError(Reason::UnknownName, std::string(path), lineNumber);
        }
        const auto index = static_cast<std::size_t>(target - targets.begin());
        if (seen[index]) {
            return MakeSettingsError(Reason::RepeatedName, std::string(path), lineNumber,
                                     {.setting = std::string(name)});
        }
        seen[index] = true;

        const auto words = Words(line.substr(equals + 1));
        // The value must be exactly two words: "5B3E9C21 5B3E9C21 00" and "5B3E9C215B3E9C21" both
        // fail. Letter case is kept as written.
        if (words.size() != 2 || !IsPasswordString(words[0]) || !IsPasswordString(words[1])) {
            return MakeSettingsError(Reason::BadValue, std::string(path), lineNumber,
                                     {.setting = std::string(name)});
        }
        *target->second = PasswordPair{std::string(words[0]), std::string(words[1])};
    }

    // Validation runs on the merged result, so a file that changes only FactoryWritePassword can
    // fail ReadWriteDiffer against the base FactoryReadPassword; line stays 0 because that fault
    // spans two settings.
    if (auto error = ValidatePasswordSettings(settings)) {
        error->path = std::string(path);
        return *std::move(error);
    }
    return settings;
}

LoadResult LoadPasswordSettingsFrom(const std::string& path) {
    const PasswordSettings defaults = BuiltInPasswordSettings();
    auto file = detail::ReadSettingsFile(path);
    // A refusal from reading the file is returned unchanged.
    if (auto* error = std::get_if<SettingsError>(&file))
        return *std::move(error);
    const auto& text = std::get<std::optional<std::string>>(file);
    // A missing file gives the defaults, checked like a parsed file, so every returned
    // PasswordSettings has passed ValidatePasswordSettings.
    if (!text) {
        if (auto error = ValidatePasswordSettings(defaults))
            return *std::move(error);
        return defaults;
    }
    return ParsePasswordSettings(*text, defaults, path);
}

LoadResult LoadPasswordSettings() {
    const auto path = SettingsFilePath();
    // With no configuration directory, the result is the same as when the file is missing.
    if (!path) {
        const PasswordSettings defaults = BuiltInPasswordSettings();
        if (auto error = ValidatePasswordSettings(defaults))
            return *std::move(error);
        return defaults;
    }
    return LoadPasswordSettingsFrom(*path);
}

}  // namespace tokendev::settings
