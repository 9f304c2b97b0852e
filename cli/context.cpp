// SPDX-License-Identifier: MIT
#include "context.h"

#include "progress.h"
#include "terminal.h"

namespace tokenctl {

std::string DumpJson(const Json& document) {
    return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string DumpJsonLine(const Json& document) {
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool Context::ShowsProgress() const {
    return !options.json && !options.trace && StderrIsTerminal() && StdoutIsTerminal();
}

void Context::Emit(const Json& document, const std::string& text) const {
    if (options.json) {
        *out << DumpJson(document) << '\n';
    } else {
        *out << text;
    }
    out->flush();
}

}  // namespace tokenctl
