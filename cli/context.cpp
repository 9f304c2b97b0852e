// SPDX-License-Identifier: MIT
#include "context.h"

#include "interruption.h"
#include "progress.h"
#include "status_text.h"
#include "terminal.h"

namespace tokenctl {

// Two-space indentation; the replace handler substitutes invalid UTF-8 instead of throwing, so a
// malformed path or reason cannot abort the output.
std::string DumpJson(const Json& document) {
    return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

// An indent of -1 gives the compact single-line form.
std::string DumpJsonLine(const Json& document) {
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool Context::ShowsProgress() const {
    // Progress needs stderr to be a terminal and no tracing; in JSON mode it also needs the
    // progress option.
    return (!options.json || options.progress) && !options.trace && StderrIsTerminal();
}

Json ErrorJson(int exitCode, std::string_view kind, const std::string& message,
               std::optional<StatusCode> status) {
    Json error = {{"exitCode", exitCode}, {"kind", kind}, {"message", message}};
    // A status adds both its name and its numeric code.
    if (status) {
        error["status"] = StatusName(*status);
        error["code"] = *status;
    }
    return error;
}

Json ErrorJson(const CliError& error) {
    return ErrorJson(static_cast<int>(error.code()), ExitKind(error.code()), error.what(),
                     error.status());
}

std::string InterruptedMessage(int signal) {
    return "interrupted by " + SignalName(signal) +
           "; the run of commands in progress was finished first, nothing after it was started";
}

// Overwrites "ok" and adds "interrupted" and "error", keeping the document's other fields.
void MarkInterrupted(Json& document, int signal) {
    document["ok"] = false;
    document["interrupted"] = SignalName(signal);
    document["error"] =
        ErrorJson(ExitForSignal(signal), kInterruptedKind, InterruptedMessage(signal));
}

void Context::Emit(const Json& document, const std::string& text) const {
    // JSON gets its own trailing newline, while text is written as given and must end with its own
    // newline.
    if (options.json) {
        *out << DumpJson(document) << '\n';
    } else {
        *out << text;
    }
    out->flush();
}

}  // namespace tokenctl
