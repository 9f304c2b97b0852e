// SPDX-License-Identifier: MIT
#include "init_outcome.h"

#include <optional>
#include <variant>

#include "../interruption.h"
#include "../status_text.h"

namespace tokenctl {
namespace {

namespace initialisation = tokendev::initialisation;
namespace settings = tokendev::settings;

// Tells each step as it begins and holds signals back while the passwords are in flux.
class InitHooks : public initialisation::Hooks {
  public:
    // Keeps a reference to the observer rather than a copy, so the observer must outlive the
    // hooks. Initialise meets this by building the hooks from its own parameter for the length of
    // one call.
    explicit InitHooks(const StepObserver& steps) : steps_(steps) {}
    // Passes the library's name for the step, such as "ResetDevice", to the observer. An empty
    // StepObserver, which is the default {}, tells nothing.
    void StepBegins(initialisation::Step step) override {
        if (steps_) {
            steps_(initialisation::StepName(step));
        }
    }
    // Holds signals back from here until PasswordsSettled. If this is called again before then,
    // emplace ends the current hold and starts a new one.
    void PasswordsInFlux() override { held_.emplace(); }
    void PasswordsSettled() override { held_.reset(); }

  private:
    const StepObserver& steps_;
    // Empty while no hold is active. If the hooks are destroyed with a hold still open, the
    // optional's destructor ends that hold too.
    std::optional<SignalHold> held_;
};

}  // namespace

// The loader returns either a SettingsError or the settings. An error becomes a CliError with
// ExitCode::kSettings, and its Describe() text follows "password settings: ".
settings::PasswordSettings LoadSettings() {
    auto loaded = settings::LoadPasswordSettings();
    if (const auto* error = std::get_if<settings::SettingsError>(&loaded)) {
        throw CliError(ExitCode::kSettings, "password settings: " + error->Describe());
    }
    // The error case has already thrown, so only PasswordSettings can remain and std::get cannot
    // throw.
    return std::get<settings::PasswordSettings>(std::move(loaded));
}

// Copies the token's index, path and identity into the outcome. The version and status come from
// the library's result, and the step comes from StepName of the step where the run ended.
// ExitForInitialisation chooses the exit code, which alone decides ok().
InitOutcome Initialise(const TokenRef& token, const settings::PasswordSettings& passwords,
                       const StepObserver& steps) {
    InitHooks hooks(steps);
    const initialisation::Outcome result =
        initialisation::Initialise(passwords, token.path.c_str(), hooks);
    return {.index = token.index,
            .path = token.path,
            .identity = token.identity,
            .version = result.version,
            .step = initialisation::StepName(result.step),
            .status = result.status,
            .message = std::string(result.message),
            .exit = ExitForInitialisation(result)};
}

// An absent index or version becomes JSON null, not a missing key.
Json OutcomeJson(const InitOutcome& outcome) {
    // The version refusal is tokenctl's own judgement, not a library status.
    const bool libraryStatus = outcome.step != "version";
    Json doc = {{"ok", outcome.ok()},
                {"index", outcome.index ? Json(*outcome.index) : Json(nullptr)},
                {"path", outcome.path},
                {"id", IdentityJson(outcome.identity)},
                {"version", outcome.version ? Json(*outcome.version) : Json(nullptr)},
                {"step", outcome.step},
                {"status", libraryStatus ? Json(StatusName(outcome.status)) : Json(nullptr)},
                {"code", libraryStatus ? Json(outcome.status) : Json(nullptr)},
                {"exitCode", static_cast<int>(outcome.exit)},
                {"message", outcome.message}};
    // A failed outcome also gets an "error" object. It repeats exitCode and adds ExitKind's kind
    // and the FailureDetail text.
    if (!outcome.ok()) {
        Json error = {{"exitCode", static_cast<int>(outcome.exit)},
                      {"kind", ExitKind(outcome.exit)},
                      {"message", FailureDetail(outcome)}};
        if (libraryStatus) {
            error["status"] = StatusName(outcome.status);
            error["code"] = outcome.status;
        }
        doc["error"] = error;
    }
    return doc;
}

// Three cases get their own wording, and every other failure reads "step: label: meaning".
std::string FailureDetail(const InitOutcome& outcome) {
    // An absent version is printed as 0, giving "version 0 is below N".
    if (outcome.step == "version") {
        return "version " + std::to_string(outcome.version.value_or(0)) + " is below " +
               std::to_string(initialisation::kFirstInitialisableVersion);
    }
    if (outcome.step == "ResetDevice" && outcome.status == StatusWriteRefused) {
        // No password is involved in a reset.
        return outcome.step + ": " + StatusLabel(outcome.status) + ": the token refused the reset";
    }
    if (outcome.step == "QueryVersion" && outcome.status == StatusSendFailed) {
        // For a query the library gives this code also when the reply never came.
        return outcome.step + ": " + StatusLabel(outcome.status) +
               ": no reply came, or the command did not reach the token";
    }
    return outcome.step + ": " + StatusLabel(outcome.status) + ": " + StatusMeaning(outcome.status);
}

// Gives the identity's text when the identity is known, and "-" otherwise.
std::string IdentityOrDash(const std::optional<TokenIdentity>& identity) {
    return identity ? IdentityText(*identity) : "-";
}

}  // namespace tokenctl
