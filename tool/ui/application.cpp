// SPDX-License-Identifier: MIT
#include "application.h"

namespace tokendev::ui {

Application::Application(int& argc, char** argv, int noDisplayExitCode)
    : backend_(MakeWindowBackend(argc, argv, noDisplayExitCode)) {}

Application::Application(std::unique_ptr<WindowBackend> backend) : backend_(std::move(backend)) {}

Application::~Application() = default;

void Application::Initialize() {
    backend_->Initialize();
}

void Application::UseLookOf(const FormDescription& mainForm) {
    backend_->SetLook(mainForm.Form().caption, mainForm.font);
}

int Application::Run() {
    // The quit request is already waiting: the loop would end on its first message, so the
    // window never becomes usable. Not showing it at all is the same for the user, minus a flash.
    if (!ShowMainForm())
        return exitCode_;
    const int loop = backend_->RunLoop();
    return exitCode_ != 0 ? exitCode_ : loop;
}

void Application::Terminate(int exitCode) {
    terminated_ = true;
    // The main form's close that the quit may bring must not wipe a code asked for before.
    if (exitCode != 0)
        exitCode_ = exitCode;
    backend_->PostQuit();
}

void Application::ShowMessage(std::string_view text) {
    if (mainForm_ != nullptr) {
        mainForm_->ShowMessage(text);
    } else {
        backend_->ShowMessage(nullptr, text);
    }
}

bool Application::ShowMainForm() {
    if (terminated_ || mainForm_ == nullptr)
        return false;
    mainForm_->Show();
    return true;
}

}  // namespace tokendev::ui
