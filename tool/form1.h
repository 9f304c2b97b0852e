// SPDX-License-Identifier: MIT
// The tool's window: the version check and the initialisation, over the one device path found
// at start-up.
#pragma once

#include "application.h"
#include "form.h"
#include "password_settings.h"
#include "tokendev/tokendev.h"

// The path of the token found at start-up: all zero at load, written once by FormCreate, read by
// every later command of the run.
extern char SharedDevicePath[TOKENDEV_PATH_SIZE];

class TForm1 : public tokendev::ui::TForm {
  public:
    TForm1(tokendev::ui::Application& application, tokendev::settings::PasswordSettings passwords);

    // The components, as the form resource holds them.
    const tokendev::ui::ControlDescription* GroupBox3;
    const tokendev::ui::ControlDescription* Button17;
    const tokendev::ui::ControlDescription* Button1;

    void FormCreate(tokendev::ui::Sender sender);
    void Button1Click(tokendev::ui::Sender sender);
    void Button17Click(tokendev::ui::Sender sender);

  private:
    tokendev::settings::PasswordSettings passwords_;
};

// The one TForm1, set by Application.CreateForm before FormCreate runs.
extern TForm1* Form1;
