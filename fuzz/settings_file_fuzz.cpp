// SPDX-License-Identifier: MIT
// The password settings file parser on arbitrary text: what it accepts passes every check the
// settings promise, and no error text ever carries a password-sized run of hex digits from a
// setting's value.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "password_settings.h"

namespace {

void Require(bool condition) {
    if (!condition)
        std::abort();
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tokendev::settings;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const LoadResult result = ParsePasswordSettings(text, BuiltInPasswordSettings(), "settings");

    if (const auto* settings = std::get_if<PasswordSettings>(&result)) {
        Require(IsValidPassword(settings->resetWrite));
        Require(IsValidPassword(settings->factoryWrite));
        Require(IsValidPassword(settings->factoryRead));
        Require(!ValidatePasswordSettings(*settings).has_value());
        return 0;
    }

    // The values are what follows the first '=' of each line; names may be quoted back.
    const std::string message = std::get<SettingsError>(result).Describe();
    // A name is quoted back as written, so digits that also stand in a name may show.
    std::string names;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        names += line.substr(0, std::min(line.find('='), line.size()));
        names += '\n';
        start = end + 1;
    }
    std::size_t lineStart = 0;
    while (lineStart <= text.size()) {
        const std::size_t lineEnd = std::min(text.find('\n', lineStart), text.size());
        const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        const std::size_t equals = line.find('=');
        const std::string_view values =
            equals == std::string_view::npos ? std::string_view{} : line.substr(equals + 1);
        std::string run;
        for (std::size_t i = 0; i <= values.size(); ++i) {
            if (i < values.size() && IsHex(values[i])) {
                run += values[i];
                continue;
            }
            for (std::size_t start = 0; start + 8 <= run.size(); ++start)
                Require(message.find(run.substr(start, 8)) == std::string::npos ||
                        names.find(run.substr(start, 8)) != std::string::npos);
            run.clear();
        }
        lineStart = lineEnd + 1;
    }
    return 0;
}
