// SPDX-License-Identifier: MIT
// The token's initialisation as both programs run it: QueryVersion, the version floor,
// ResetDevice, SetWritePassword (the reset write password authorising the factory one) and
// SetReadPassword (authorised by the factory read password), stopping at the first failure;
// nothing is undone. What it ends at is an Outcome; each program shows or prints it its own way.
#pragma once

#include <optional>
#include <string_view>

#include <password_settings.h>
#include <tokendev/tokendev.h>

namespace tokendev::initialisation {

// Tokens below this version are only initialised at the factory.
inline constexpr int kFirstInitialisableVersion = 9;

enum class Step {
    kQueryVersion,
    kVersion,  // the version floor: no library call, no status
    kResetDevice,
    kSetWritePassword,
    kSetReadPassword,
    kDone,
};

// "QueryVersion", "version", "ResetDevice", "SetWritePassword", "SetReadPassword", "done".
const char* StepName(Step step);

struct Outcome {
    Step step = Step::kDone;       // the step it stopped at, kDone when all succeeded
    StatusCode status = StatusOk;  // that step's status (StatusOk for the version refusal)
    std::optional<int> version;    // the token's version once queried
    std::string_view message;      // one of initialisation_messages.h

    bool ok() const { return step == Step::kDone; }
};

// What a program adds around the steps. Every call runs on the initialising thread.
class Hooks {
  public:
    virtual ~Hooks() = default;
    // A library call begins (never for kVersion or kDone).
    virtual void StepBegins(Step) {}
    // From the reset until the read-password step has returned, or the sequence stopped, the
    // token's passwords are in flux: cut there, a field would hold bytes nobody knows. Each
    // PasswordsInFlux is followed by exactly one PasswordsSettled.
    virtual void PasswordsInFlux() {}
    virtual void PasswordsSettled() {}
};

Outcome Initialise(const settings::PasswordSettings& passwords, const char* path, Hooks& hooks);

}  // namespace tokendev::initialisation
