// SPDX-License-Identifier: MIT
// The document of a command that a signal stopped part-way: what it did so far, the signal's
// name, and the error that the exit code 128 + N stands for.
#pragma once

#include <string>

#include "context.h"
#include "interruption.h"

namespace tokenctl {

// {"ok": false, "error": {"exitCode": 130, "kind": "interrupted", "message": …}, <fields>,
//  "interrupted": "SIGINT"}.
inline Json InterruptedDocument(int signal, const std::string& message, const Json& fields) {
    Json document = {
        {"ok", false},
        {"error",
         {{"exitCode", ExitForSignal(signal)}, {"kind", "interrupted"}, {"message", message}}}};
    document.update(fields);
    document["interrupted"] = SignalName(signal);
    return document;
}

}  // namespace tokenctl
