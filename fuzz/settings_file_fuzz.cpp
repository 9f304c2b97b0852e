// SPDX-License-Identifier: MIT
// The password settings file parser on arbitrary text: what it accepts passes every check the
// settings promise, and no error text ever carries a password-sized run of hex digits from the
// file.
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

    // Errors name the line by its number and quote nothing of the file: no password-sized run of
    // hex digits from anywhere in it, a name's place included, shows.
    const SettingsError& error = std::get<SettingsError>(result);
    const std::string message = error.Describe() + "\n" + error.DescribeInChinese();
    std::string run;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && IsHex(text[i])) {
            run += text[i];
            continue;
        }
        for (std::size_t start = 0; start + 8 <= run.size(); ++start)
            Require(message.find(run.substr(start, 8)) == std::string::npos);
        run.clear();
    }
    return 0;
}
