// SPDX-License-Identifier: MIT
// The base of every form: built from its resource by the Application, with the resource's bound
// events routed to the handlers the derived form registers by name.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "backend.h"
#include "form_description.h"

namespace tokendev::ui {

class Application;

// The control an event came from.
using Sender = const ControlDescription&;

class TForm : private FormEvents {
  public:
    TForm(const TForm&) = delete;
    TForm& operator=(const TForm&) = delete;
    virtual ~TForm();

    const FormDescription& resource() const { return resource_; }
    bool IsVisible() const;

  protected:
    TForm(Application& application, const FormDescription& resource);

    // Registers a handler under the name the resource binds it by. Every handler the resource
    // names must be registered in the derived form's constructor.
    template <class FormT>
    void Bind(std::string_view handler, void (FormT::*method)(Sender)) {
        BindHandler(handler, [this, method](Sender sender) {
            (static_cast<FormT*>(this)->*method)(sender);
        });
    }
    // The resource row of a component; the resource must hold it.
    const ControlDescription* FindComponent(std::string_view name) const;

    // A modal message over this form; returns once the user dismissed it.
    void ShowMessage(std::string_view text);
    Application& application() { return application_; }

  private:
    friend class Application;

    void BindHandler(std::string_view handler, std::function<void(Sender)> action);
    // Builds the native window from the resource, then fires the form's OnCreate.
    void Load();
    void Show();
    void Fire(const ControlDescription& control);

    void OnClick(const ControlDescription& control) override;
    void OnClose() override;

    Application& application_;
    const FormDescription& resource_;
    std::map<std::string, std::function<void(Sender)>, std::less<>> handlers_;
    std::unique_ptr<NativeForm> native_;
};

}  // namespace tokendev::ui
