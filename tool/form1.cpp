// SPDX-License-Identifier: MIT
#include "form1.h"

#include "form1_resource.h"
#include "messages.h"
#include "process_signals.h"
#include "token_actions.h"

char SharedDevicePath[TOKENDEV_PATH_SIZE] = {};
TForm1* Form1 = nullptr;

namespace ui = tokendev::ui;
namespace tool = tokendev::tool;

TForm1::TForm1(ui::Application& application, tokendev::settings::PasswordSettings passwords)
    : ui::TForm(application, tool::Form1Resource()),
      GroupBox3(FindComponent("GroupBox3")),
      Button17(FindComponent("Button17")),
      Button1(FindComponent("Button1")),
      passwords_(std::move(passwords)) {
    Bind("FormCreate", &TForm1::FormCreate);
    Bind("Button1Click", &TForm1::Button1Click);
    Bind("Button17Click", &TForm1::Button17Click);
}

void TForm1::FormCreate(ui::Sender) {
    if (LocateDevice(0, SharedDevicePath) == StatusOk)
        return;
    // Shown before the window ever is; the quit request then ends Run at once.
    ShowMessage(tool::messages::kNoToken);
    application().Terminate();
}

void TForm1::Button1Click(ui::Sender) {
    ShowMessage(tool::CheckVersion(SharedDevicePath));
}

void TForm1::Button17Click(ui::Sender) {
    int held = 0;
    ShowMessage(tool::InitialiseToken(passwords_, SharedDevicePath, &held));
    // A logout or Ctrl+C during the password changes was held back; the token is whole and the
    // user has the outcome, so the tool now ends as the signal asked.
    if (held != 0)
        application().Terminate(tokendev::process::ExitForSignal(held));
}
