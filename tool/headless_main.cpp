// SPDX-License-Identifier: MIT
// tokeninit-headless: the tool's start-up, version check and initialisation without a window,
// printing each message the window would show. For machines with no display.
#include <array>
#include <cstdio>
#include <string_view>
#include <variant>

#include "messages.h"
#include "password_settings.h"
#include "token_actions.h"
#include "tokendev/tokendev.h"
#include "virtual_tokens_guard.h"

namespace {

void Print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

}  // namespace

int main() {
    namespace tool = tokendev::tool;
    if (const auto refusal = tool::VirtualTokensRefusal()) {
        std::fprintf(stderr, "%s\n", refusal->c_str());
        return 1;
    }
    auto passwords = tokendev::settings::LoadPasswordSettings();
    if (const auto* error = std::get_if<tokendev::settings::SettingsError>(&passwords)) {
        Print(tool::BadSettingsMessage(*error));
        return 1;
    }
    std::array<char, TOKENDEV_PATH_SIZE> path{};
    if (LocateDevice(0, path.data()) != StatusOk) {
        Print(tool::messages::kNoToken);
        return 0;
    }
    Print(tool::CheckVersion(path.data()));
    Print(tool::InitialiseToken(std::get<tokendev::settings::PasswordSettings>(passwords),
                                path.data()));
    return 0;
}
