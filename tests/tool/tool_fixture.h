// SPDX-License-Identifier: MIT
// Drives the real TForm1 over virtual tokens on Qt's offscreen platform: state files in a private
// temporary folder, TOKENDEV_VIRTUAL naming them, and every message box caught and closed.
#pragma once

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "application.h"
#include "form1.h"
#include "message_box_view.h"
#include "password_settings.h"
#include "state_file.h"
#include "temp_dir.h"

namespace tokendev::tool::testing {

// One message box as the user saw it.
struct CaughtMessage {
    std::string text;
    bool overMainWindow = false;  // modal over the tool's window (not free-standing)
    MessageBoxView view;
};

// Watches for modal message boxes while alive, records each and presses its OK button.
class MessageCatcher {
  public:
    MessageCatcher();
    ~MessageCatcher();
    const std::vector<CaughtMessage>& messages() const { return messages_; }
    std::vector<std::string> texts() const;

  private:
    void Poll();
    QTimer poll_;
    QTimer guard_;  // a box the poll cannot close must not hang the run
    std::vector<CaughtMessage> messages_;
};

class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Creates (or replaces) a virtual token's state file; returns its path.
    std::string MakeToken(const std::string& name, const soft_token::TokenState& state = {});
    // Selects the virtual tokens the library lists, in this order.
    static void AttachTokens(const std::vector<std::string>& paths);
    static soft_token::TokenState LoadToken(const std::string& path);
    static void StoreToken(const std::string& path, const soft_token::TokenState& state);

    // Starts the tool as its entry does: Initialize and the tool's look (StartApplication),
    // CreateForm (FormCreate runs, its message is caught into startupMessages_), then the main
    // form shown unless start-up terminated.
    void StartTool(
        const settings::PasswordSettings& passwords = settings::BuiltInPasswordSettings());
    void StartApplication();
    // Shows a message before any form exists, as the entry does for unusable settings; returns
    // the boxes seen.
    std::vector<CaughtMessage> ShowStartupMessage(const std::string& text);
    QWidget* Window() const;
    QPushButton* Button(const char* name) const;
    // Clicks with the mouse and returns the texts of the message boxes it brought, waiting a
    // little after the click so that a second box would be seen.
    std::vector<std::string> Click(const char* button);
    // Sends a key to the window as the user's keyboard does (to whatever holds the focus).
    std::vector<std::string> PressKey(Qt::Key key);

    TempDir dir_;
    std::unique_ptr<ui::Application> application_;
    std::vector<CaughtMessage> startupMessages_;
};

}  // namespace tokendev::tool::testing
