// SPDX-License-Identifier: MIT
#include "initialisation.h"

#include <cstdint>

#include "initialisation_messages.h"

namespace tokendev::initialisation {
namespace {

// Tells the hooks that the passwords have settled however the sequence leaves.
class InFlux {
  public:
    // PasswordsInFlux fires on construction and PasswordsSettled on destruction, so each early
    // return after the reset still gets exactly one PasswordsSettled.
    explicit InFlux(Hooks& hooks) : hooks_(hooks) { hooks_.PasswordsInFlux(); }
    ~InFlux() { hooks_.PasswordsSettled(); }
    InFlux(const InFlux&) = delete;
    InFlux& operator=(const InFlux&) = delete;

  private:
    Hooks& hooks_;
};

}  // namespace

const char* StepName(Step step) {
    switch (step) {
        case Step::kQueryVersion:
            return "QueryVersion";
        case Step::kVersion:
            return "version";
        case Step::kResetDevice:
            return "ResetDevice";
        case Step::kSetWritePassword:
            return "SetWritePassword";
        case Step::kSetReadPassword:
            return "SetReadPassword";
        case Step::kDone:
            return "done";
    }
    // Reached only for a value outside the listed enumerators, which then reads as "done".
    return "done";
}

Outcome Initialise(const settings::PasswordSettings& passwords, const char* path, Hooks& hooks) {
    Outcome outcome;
    // Writes the failing step, its status and its text into outcome and returns a copy of it,
    // keeping any version already stored.
    const auto stop = [&outcome](Step step, StatusCode status, std::string_view message) {
        outcome.step = step;
        outcome.status = status;
        outcome.message = message;
        return outcome;
    };

    hooks.StepBegins(Step::kQueryVersion);
    std::int32_t version = 0;
    if (const StatusCode s = QueryVersion(&version, path); s != StatusOk) {
        return stop(Step::kQueryVersion, s, messages::kVersionFailed);
    }
    // The version is stored before the floor check, so a refused token still reports it: for
    // example, 8 is below 9, so the sequence stops at kVersion with StatusOk.
    outcome.version = version;
    if (version < kFirstInitialisableVersion) {
        return stop(Step::kVersion, StatusOk, messages::kVersionTooOld);
    }

    // Created only after the version checks, so a query failure or a refusal never announces flux;
    // the return value is built before this object is destroyed, so PasswordsSettled comes after
    // the stop.
    const InFlux inFlux(hooks);
    hooks.StepBegins(Step::kResetDevice);
    if (const StatusCode s = ResetDevice(path); s != StatusOk) {
        return stop(Step::kResetDevice, s, messages::kResetFailed);
    }
    const auto& reset = passwords.resetWrite;
    const auto& factoryWrite = passwords.factoryWrite;
    hooks.StepBegins(Step::kSetWritePassword);
    if (const StatusCode s =
            SetWritePassword(reset.first.c_str(), reset.second.c_str(), factoryWrite.first.c_str(),
                             factoryWrite.second.c_str(), path);
        s != StatusOk) {
        return stop(Step::kSetWritePassword, s, messages::kWritePasswordFailed);
    }
    // Authorised by the read password's digits: the same password as the new write password,
    // since the library ignores letter case.
    const auto& factoryRead = passwords.factoryRead;
    hooks.StepBegins(Step::kSetReadPassword);
    if (const StatusCode s =
            SetReadPassword(factoryRead.first.c_str(), factoryRead.second.c_str(),
                            factoryRead.first.c_str(), factoryRead.second.c_str(), path);
        s != StatusOk) {
        return stop(Step::kSetReadPassword, s, messages::kReadPasswordFailed);
    }
    // step and status keep their defaults (kDone, StatusOk), so ok() is true.
    outcome.message = messages::kInitialised;
    return outcome;
}

}  // namespace tokendev::initialisation
