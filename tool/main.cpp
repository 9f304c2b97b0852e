// SPDX-License-Identifier: MIT
// tokeninit: shows the attached token's version and initialises it. Exit codes: 0 once the
// window is closed (or after the no-token message), 1 for unusable password settings, 2 without
// a display (ui::kNoDisplayExitCode), 11 while TOKENDEV_VIRTUAL is set in a build that ignores it
// (kNoVirtualTokensExitCode).
#include <cstdio>
#include <string>
#include <variant>

#include "application.h"
#include "form1.h"
#include "form1_resource.h"
#include "messages.h"
#include "password_settings.h"
#include "process_privacy.h"
#include "start_refusal.h"
#include "token_actions.h"
#include "virtual_tokens_guard.h"

int main(int argc, char** argv) {
    namespace tool = tokendev::tool;
    // Before anything else: no token touched, no window but the box that says why.
    if (const auto refusal = tool::VirtualTokensRefusal()) {
        return tool::RefuseToStart(argc, argv, *refusal, tool::messages::kNoVirtualTokens,
                                   tool::kNoVirtualTokensExitCode);
    }
    // Before the settings file (passwords) is read.
    tokendev::privacy::HideProcessMemory();
    tokendev::ui::Application Application(argc, argv);
    Application.Initialize();
    // The tool's caption and font for every message box, the settings one before the window too.
    Application.UseLookOf(tool::Form1Resource());

    // Unusable password settings stop the tool before it looks for a token.
    auto passwords = tokendev::settings::LoadPasswordSettings();
    if (const auto* error = std::get_if<tokendev::settings::SettingsError>(&passwords)) {
        const std::string line = tool::BadSettingsLogLine(*error);
        std::fwrite(line.data(), 1, line.size(), stderr);
        Application.ShowMessage(tool::BadSettingsMessage(*error));
        return 1;
    }

    Application.CreateForm(Form1, std::get<tokendev::settings::PasswordSettings>(passwords));
    return Application.Run();
}
