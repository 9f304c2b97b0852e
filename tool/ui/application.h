// SPDX-License-Identifier: MIT
// The application object: owns the window system backend and the forms, and runs the message
// loop. Used the way a VCL program's entry uses its Application:
//
//     Application.Initialize();
//     Application.UseLookOf(Form1Resource());   // as a VCL program sets Application->Title
//     Application.CreateForm(Form1, ...);
//     return Application.Run();
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "backend.h"
#include "form.h"

namespace tokendev::ui {

class Application {
  public:
    // With this build's window system backend; argc and argv must outlive the object. Without a
    // display the process ends with noDisplayExitCode (MakeWindowBackend).
    Application(int& argc, char** argv, int noDisplayExitCode = kNoDisplayExitCode);
    explicit Application(std::unique_ptr<WindowBackend> backend);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    void Initialize();
    // Takes the caption and font of the main form's resource as the application's title and
    // font, so that every message box carries them, those shown before the form exists included.
    // Called after Initialize, before the first message.
    void UseLookOf(const FormDescription& mainForm);

    // Creates a FormT (constructed with *this and args), sets reference to it, builds its window
    // from its resource and runs its OnCreate handler before the window is shown. The first form
    // created becomes the main form.
    template <class FormT, class... Args>
    void CreateForm(FormT*& reference, Args&&... args) {
        auto form = std::make_unique<FormT>(*this, std::forward<Args>(args)...);
        FormT* created = form.get();
        reference = created;
        forms_.push_back(std::move(form));
        created->Load();
        if (mainForm_ == nullptr)
            mainForm_ = created;
    }

    // Shows the main form and runs the message loop until a quit request. Returns at once, with
    // no window shown, when Terminate was called before. The result is the process exit code.
    int Run();
    // Posts the quit request that ends Run, which then returns exitCode (the first nonzero one
    // asked for); closing the main form ends Run too.
    void Terminate(int exitCode = 0);

    // A modal message over the main form if it is visible, or on its own.
    void ShowMessage(std::string_view text);

    TForm* MainForm() const { return mainForm_; }
    // Shows the main form as Run does, without entering the loop (for drivers that run their own):
    // false, with nothing shown, when there is no main form or Terminate was called before.
    bool ShowMainForm();

    WindowBackend& backend() { return *backend_; }

  private:
    std::unique_ptr<WindowBackend> backend_;
    std::vector<std::unique_ptr<TForm>> forms_;  // destroyed before the backend
    TForm* mainForm_ = nullptr;
    bool terminated_ = false;
    int exitCode_ = 0;
};

}  // namespace tokendev::ui
