// SPDX-License-Identifier: MIT
// tokeninit: shows the attached token's version and initialises it. Exit codes: 0 once the
// window is closed (or after the no-token message), 1 for unusable password settings, 2 without
// a display (ui::kNoDisplayExitCode); 1 also while TOKENDEV_VIRTUAL is set in a build that
// ignores it.
#include <cstdio>
#include <string>
#include <variant>

#include "application.h"
#include "form1.h"
#include "form1_resource.h"
#include "password_settings.h"
#include "process_privacy.h"
#include "token_actions.h"
#include "virtual_tokens_guard.h"

int main(int argc, char** argv) {
    // Before anything else: no window, no token touched.
    if (const auto refusal = tokendev::tool::VirtualTokensRefusal()) {
        std::fprintf(stderr, "%s\n", refusal->c_str());
        return 1;
    }
    // Before the settings file (passwords) is read.
    tokendev::privacy::HideProcessMemory();
    tokendev::ui::Application Application(argc, argv);
    Application.Initialize();
    // The tool's caption and font for every message box, the settings one before the window too.
    Application.UseLookOf(tokendev::tool::Form1Resource());

    // Unusable password settings stop the tool before it looks for a token.
    auto passwords = tokendev::settings::LoadPasswordSettings();
    if (const auto* error = std::get_if<tokendev::settings::SettingsError>(&passwords)) {
        const std::string line = tokendev::tool::BadSettingsLogLine(*error);
        std::fwrite(line.data(), 1, line.size(), stderr);
        Application.ShowMessage(tokendev::tool::BadSettingsMessage(*error));
        return 1;
    }

    Application.CreateForm(Form1, std::get<tokendev::settings::PasswordSettings>(passwords));
    return Application.Run();
}
