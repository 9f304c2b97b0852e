// SPDX-License-Identifier: MIT
#include "token_actions.h"

#include <cstdint>
#include <optional>

#include "format.h"
#include "initialisation.h"
#include "messages.h"
#include "process_signals.h"
#include "tokendev/tokendev.h"

namespace tokendev::tool {

std::string CheckVersion(const char* path) {
    std::int32_t version = 0;
    // Any status but StatusOk gives only the failure text; otherwise, say version 3, the result is
    // kVersionPrefix followed by "3".
    if (QueryVersion(&version, path) != StatusOk)
        return std::string(messages::kVersionFailed);
    return std::string(messages::kVersionPrefix) + ui::Format("%d", version);
}

namespace {

// Holds back the signals of a logout, a shutdown or Ctrl+C while the passwords are in flux.
class HoldSignalsInFlux : public initialisation::Hooks {
  public:
    explicit HoldSignalsInFlux(int* held) : held_(held) {}
    // Starts the hold when the initialisation reports the passwords in flux; PasswordsSettled
    // relies on this having run first, since it dereferences hold_.
    void PasswordsInFlux() override { hold_.emplace(process::HeldSignal::kReturn); }
    void PasswordsSettled() override {
        // Release gives the signal that came during the hold, which is passed on before reset ends
        // the hold.
        const int signal = hold_->Release();
        if (held_ != nullptr)
            *held_ = signal;
        hold_.reset();
    }

  private:
    int* held_;
    std::optional<process::SignalHold> hold_;
};

}  // namespace

std::string InitialiseToken(const settings::PasswordSettings& passwords, const char* path,
                            int* heldSignal) {
    // Zeroed first so that a run that never puts the passwords in flux reports no signal.
    if (heldSignal != nullptr)
        *heldSignal = 0;
    HoldSignalsInFlux hooks(heldSignal);
    return std::string(initialisation::Initialise(passwords, path, hooks).message);
}

std::string BadSettingsMessage(const settings::SettingsError& error) {
    return std::string(messages::kBadSettings) + "\n" + error.DescribeInChinese();
}

std::string BadSettingsLogLine(const settings::SettingsError& error) {
    return "tokeninit: password settings: " + error.Describe() + "\n";
}

}  // namespace tokendev::tool
