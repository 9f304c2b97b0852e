// SPDX-License-Identifier: MIT
#include "form.h"

#include <stdexcept>

#include "application.h"

namespace tokendev::ui {

TForm::TForm(Application& application, const FormDescription& resource)
    : application_(application), resource_(resource) {}

TForm::~TForm() = default;

bool TForm::IsVisible() const {
    return native_ != nullptr && native_->IsVisible();
}

void TForm::BindHandler(std::string_view handler, std::function<void(Sender)> action) {
    // Binding a name twice keeps only the last handler.
    handlers_.insert_or_assign(std::string(handler), std::move(action));
}

const ControlDescription* TForm::FindComponent(std::string_view name) const {
    const auto* control = resource_.Find(name);
    // A resource that lacks a component its form class declares is a build mistake.
    if (control == nullptr)
        throw std::logic_error("form resource lacks " + std::string(name));
    return control;
}

void TForm::Load() {
    // Every bound event must reach a handler; an unbound name would make a control dead.
    for (const auto& control : resource_.controls) {
        if (control.event != Event::None && !handlers_.contains(control.handler)) {
            throw std::logic_error("form resource binds unknown handler " +
                                   std::string(control.handler));
        }
    }
    // The native window is built only once every binding has checked out, and OnCreate fires after
    // it exists, so that handler can already show a message over the form.
    native_ = application_.backend().CreateForm(resource_, *this);
    const ControlDescription& form = resource_.Form();
    if (form.event == Event::OnCreate)
        Fire(form);
}

void TForm::Show() {
    native_->Show();
}

void TForm::Fire(const ControlDescription& control) {
    if (control.event == Event::None)
        return;
    // There is no check for a missing name here, because Load has already refused any resource
    // whose bound handler is unregistered.
    handlers_.find(control.handler)->second(control);
}

void TForm::ShowMessage(std::string_view text) {
    // Before Load native_ is null, and the backend then shows the box on its own.
    application_.backend().ShowMessage(native_.get(), text);
}

void TForm::OnClick(const ControlDescription& control) {
    // Only a row bound to OnClick reacts; a click on a row bound to nothing or to OnCreate is
    // ignored.
    if (control.event == Event::OnClick)
        Fire(control);
}

void TForm::OnClose() {
    // Closing any other form does nothing here; Terminate with its default 0 keeps an exit code
    // asked for earlier.
    if (application_.MainForm() == this)
        application_.Terminate();
}

}  // namespace tokendev::ui
