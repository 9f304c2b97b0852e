// SPDX-License-Identifier: MIT
// tokeninit-headless: the tool's start-up, version check and initialisation without a window,
// printing each message the window would show. For machines with no display.
#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

#include "messages.h"
#include "password_settings.h"
#include "process_privacy.h"
#include "process_signals.h"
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
    // Before the settings file (passwords) is read.
    tokendev::privacy::HideProcessMemory();
    namespace tool = tokendev::tool;
    if (const auto refusal = tool::VirtualTokensRefusal()) {
        std::fprintf(stderr, "%s\n", refusal->c_str());
        return 1;
    }
    auto passwords = tokendev::settings::LoadPasswordSettings();
    if (const auto* error = std::get_if<tokendev::settings::SettingsError>(&passwords)) {
        const std::string line = tool::BadSettingsLogLine(*error);
        std::fwrite(line.data(), 1, line.size(), stderr);
        Print(tool::BadSettingsMessage(*error));
        return 1;
    }
    std::array<char, TOKENDEV_PATH_SIZE> path{};
    if (LocateDevice(0, path.data()) != StatusOk) {
        Print(tool::messages::kNoToken);
        return 0;
    }
    Print(tool::CheckVersion(path.data()));
    int held = 0;
    Print(tool::InitialiseToken(std::get<tokendev::settings::PasswordSettings>(passwords),
                                path.data(), &held));
    // A signal held back while the passwords changed ends the program now that it has reported.
    return held != 0 ? tokendev::process::ExitForSignal(held) : 0;
}
