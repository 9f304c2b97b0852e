// SPDX-License-Identifier: MIT
// What the window layer needs of a window system. One backend per system (Qt Widgets on Linux; a
// Win32 backend fits the same calls: CreateWindowExW per row, WM_COMMAND for clicks, MessageBoxW,
// GetMessageW/PostQuitMessage). Texts are UTF-8 throughout.
#pragma once

#include <memory>
#include <string_view>

#include "form_description.h"

namespace tokendev::ui {

// A native window built from a FormDescription, with all its controls.
class NativeForm {
  public:
    virtual ~NativeForm() = default;
    // Places the window (centred on the screen for Placement::ScreenCenter), shows it at the
    // described outer size and puts the keyboard focus on the first control of the tab sequence.
    virtual void Show() = 0;
    virtual bool IsVisible() const = 0;
};

// What the user did to a native form, reported on the GUI thread.
class FormEvents {
  public:
    // The control was clicked, by mouse or keyboard.
    virtual void OnClick(const ControlDescription& control) = 0;
    // The user closed the window (close button, system menu, Alt+F4); the window is hidden.
    virtual void OnClose() = 0;

  protected:
    ~FormEvents() = default;
};

class WindowBackend {
  public:
    virtual ~WindowBackend() = default;

    // Prepares the window system: look, style, quit policy. Called once before any form exists.
    virtual void Initialize() = 0;
    // The application's title and font: the caption and the font of every message box from now
    // on, those shown before any form exists included.
    virtual void SetLook(std::string_view title, const FontDescription& font) = 0;
    // Builds the window and its controls, hidden. events outlives the returned form. The form's
    // font applies to the whole application, message boxes included.
    virtual std::unique_ptr<NativeForm> CreateForm(const FormDescription& description,
                                                   FormEvents& events) = 0;
    // A modal box with text and one OK button, over owner when it is visible (owner may be null).
    // Returns once the user dismissed it; owner is active again afterwards.
    virtual void ShowMessage(NativeForm* owner, std::string_view text) = 0;
    // Runs the message loop until PostQuit; returns the loop's exit code.
    virtual int RunLoop() = 0;
    // Asks a running message loop to end once it takes the request.
    virtual void PostQuit() = 0;
};

inline constexpr int kNoDisplayExitCode = 2;

// The backend of this build's window system. argc and argv must outlive it. Where no window
// system can be reached (no display), it prints one line beginning "no display: " to stderr and
// ends the process with noDisplayExitCode.
std::unique_ptr<WindowBackend> MakeWindowBackend(int& argc, char** argv,
                                                 int noDisplayExitCode = kNoDisplayExitCode);

// False where no window system is named at all (no display set, no platform chosen, none
// running in the process yet), which MakeWindowBackend would end the process for at once; true
// does not promise that the one named answers.
bool WindowSystemNamed(int argc, char** argv);

}  // namespace tokendev::ui
