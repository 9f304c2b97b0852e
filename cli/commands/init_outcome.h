// SPDX-License-Identifier: MIT
// One token's initialisation as tokenctl runs and reports it, alone or in a batch.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <initialisation.h>
#include <password_settings.h>

#include "../context.h"
#include "../exit_codes.h"
#include "../token_selection.h"

namespace tokenctl {

// A token of a run: where it was found and what it is.
struct TokenRef {
    std::optional<long> index;  // absent in a watch, where indexes change as tokens come and go
    std::string path;
    std::optional<TokenIdentity> identity;
};

// One token's initialisation as tokenctl reports it.
struct InitOutcome {
    std::optional<long> index;
    std::string path;
    std::optional<TokenIdentity> identity;
    std::optional<int> version;
    std::string step;  // the step that failed, or "done"
    StatusCode status = StatusOk;
    std::string message;
    ExitCode exit = ExitCode::kOk;

    bool ok() const { return exit == ExitCode::kOk; }
};

// The password settings as the window tool reads them; CliError(kSettings) when unusable.
tokendev::settings::PasswordSettings LoadSettings();

// Where each step's beginning is told, if anywhere: the step's library call ("ResetDevice").
using StepObserver = std::function<void(const char* step)>;

// The initialisation of one token; stops at the first failure with that step's message. From the
// reset on, the calling thread holds the stop signals back (SignalHold): cut there, a token
// would hold passwords nobody knows.
InitOutcome Initialise(const TokenRef& token, const tokendev::settings::PasswordSettings& passwords,
                       const StepObserver& steps = {});

// The token object: index, path, id, version, step, status, code, exitCode, message, and for a
// failed token the error object.
Json OutcomeJson(const InitOutcome& outcome);

// Why a token failed, for standard error: "ResetDevice: StatusWriteRefused (-82): …".
std::string FailureDetail(const InitOutcome& outcome);

// "544B0001 00000001", or "-" when unknown.
std::string IdentityOrDash(const std::optional<TokenIdentity>& identity);

}  // namespace tokenctl
