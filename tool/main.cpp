// SPDX-License-Identifier: MIT
// tokeninit: shows the attached token's version and initialises it.
#include <variant>

#include "application.h"
#include "form1.h"
#include "password_settings.h"
#include "token_actions.h"

int main(int argc, char** argv) {
    tokendev::ui::Application Application(argc, argv);
    Application.Initialize();

    // Unusable password settings stop the tool before it looks for a token.
    auto passwords = tokendev::settings::LoadPasswordSettings();
    if (const auto* error = std::get_if<tokendev::settings::SettingsError>(&passwords)) {
        Application.ShowMessage(tokendev::tool::BadSettingsMessage(*error));
        return 1;
    }

    Application.CreateForm(Form1, std::get<tokendev::settings::PasswordSettings>(passwords));
    return Application.Run();
}
