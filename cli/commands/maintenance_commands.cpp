// SPDX-License-Identifier: MIT
// `passwd write`, `passwd read` and `reset`: the token's password fields and its reset.
#include <optional>

#include "../exit_codes.h"
#include "../interruption.h"
#include "../progress.h"
#include "../secrets.h"
#include "../status_text.h"
#include "../token_selection.h"
#include "commands.h"

namespace tokenctl {
namespace {

// Selects which password field RunPasswd changes.
enum class Field { kWrite, kRead };

// The order is: pick the device, obtain both passwords, confirm, then change the field. The device
// and the passwords are all settled before the confirmation. For the read field, the authorising
// password is the write password, not the old read password.
int RunPasswd(const Context& context, Field field) {
    const bool write = field == Field::kWrite;
    const SelectedDevice device = SelectDevice(context.options);
    const Password authorising =
        ObtainPassword({write ? "current write password" : "write password", kPasswordVariable,
                        context.options.passwordFile});
    const Password replacement =
        ObtainPassword({write ? "new write password" : "new read password", kNewPasswordVariable,
                        context.options.newPasswordFile, true});
    // context.options.yes is passed to Confirm along with the question.
    Confirm(std::string("Change the ") + (write ? "write" : "read") + " password of " +
                device.path + "?",
            context.options.yes);

    const char* path = device.path.c_str();
    // The eight writes of the change run whole, whatever signal comes; a cut change would leave
    // a password nobody knows.
    const StopPoints stops;
    // The hold and the progress display are optionals so that both can be ended at a chosen point,
    // before any error is thrown or any output is printed.
    std::optional<SignalHold> hold(std::in_place);
    // The progress display counts eight steps, one per byte written.
    std::optional<ByteProgress> progress(std::in_place, context, 8);  // eight single-byte writes
    const StatusCode status =
        write ? SetWritePassword(authorising.first(), authorising.second(), replacement.first(),
                                 replacement.second(), path)
              : SetReadPassword(authorising.first(), authorising.second(), replacement.first(),
                                replacement.second(), path);
    // The progress display is cleared first, then the signal hold is released. Only after both
    // does the error or the result reach the terminal.
    progress.reset();
    hold.reset();
    // The library's error is rebuilt with the same code and status, and a note about what the
    // partial write left in the field is appended.
    if (status != StatusOk) {
        const CliError base = StatusError(write ? "SetWritePassword" : "SetReadPassword", status);
        // The field is written byte by byte and nothing is rolled back.
        throw CliError(base.code(),
                       std::string(base.what()) +
                           "; if the token refused the first byte (a wrong password) nothing "
                           "changed, otherwise the " +
                           (write ? "write" : "read") +
                           " password field holds the new bytes up to the failed one and the "
                           "old bytes after it",
                       status);
    }
    Json doc = {{"ok", true}, {"path", device.path}, {"password", write ? "write" : "read"}};
    // A signal during the change waited for it; the document says the program was stopped.
    if (const int signal = PendingSignal(); signal != 0) {
        MarkInterrupted(doc, signal);
    }
    context.Emit(doc, std::string(write ? "write" : "read") + " password changed\n");
    return 0;
}

// A reset takes no password and runs without a SignalHold or StopPoints. It is a single library
// call after the confirmation.
int RunReset(const Context& context) {
    const SelectedDevice device = SelectDevice(context.options);
    Confirm("Reset " + device.path + "? Its write password becomes the reset write password.",
            context.options.yes);
    const StatusCode status = ResetDevice(device.path.c_str());
    // StatusWriteRefused keeps ExitForStatus's exit code, but the message replaces the general
    // meaning and says the reset may or may not have happened.
    if (status == StatusWriteRefused) {
        // No password is involved in a reset, so the general meaning would mislead.
        throw CliError(ExitForStatus(status),
                       "ResetDevice: " + StatusLabel(status) +
                           ": the token refused the reset; it may or may not have been reset",
                       status);
    }
    if (status != StatusOk) {
        throw StatusError("ResetDevice", status);
    }
    context.Emit({{"ok", true}, {"path", device.path}}, "token reset\n");
    return 0;
}

}  // namespace

// Registers "passwd" with its "write" and "read" subcommands, plus "reset". Each one is entered in
// the command table along with the closure that runs it.
void AddMaintenanceCommands(CLI::App& app, Context& context, CommandTable& table) {
    auto* passwd = app.add_subcommand(
        "passwd",
        "Change the token's write or read password (eight writes that Ctrl+C does not cut; the "
        "program stops once they are done, exit 130)");
    // "passwd" given alone, or with both subcommands, is rejected: exactly one of write or read is
    // required.
    passwd->require_subcommand(1);
    // Both subcommands bind their file options to the same fields of context.options. The run
    // closures capture the context by reference, so the context must outlive parsing and running.
    const auto addPasswd = [&](const char* name, const char* help, Field field) {
        auto* sub = passwd->add_subcommand(name, help);
        sub->add_option("--password-file", context.options.passwordFile,
                        "Read the current write password from FILE (mode 0600)")
            ->type_name("FILE");
        sub->add_option("--new-password-file", context.options.newPasswordFile,
                        "Read the new password from FILE (mode 0600)")
            ->type_name("FILE");
        // The field is captured by value, so each subcommand keeps its own choice of write or
        // read.
        table.Add(sub, [&context, field] { return RunPasswd(context, field); });
    };
    addPasswd("write",
              "Set the write password (TOKENCTL_PASSWORD: current write password, "
              "TOKENCTL_NEW_PASSWORD: new one)",
              Field::kWrite);
    addPasswd("read",
              "Set the read password (TOKENCTL_PASSWORD: write password, "
              "TOKENCTL_NEW_PASSWORD: new read password)",
              Field::kRead);

    auto* reset = app.add_subcommand(
        "reset", "Reset the token (its write password becomes the reset write password)");
    table.Add(reset, [&context] { return RunReset(context); });
}

}  // namespace tokenctl
