// SPDX-License-Identifier: MIT
#include "terminal.h"

#include <unistd.h>

#include <string>

#include "arguments.h"
#include "terminal_echo.h"
#include "wait_notice.h"

namespace tokenctl {
namespace {

void WriteToStderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads up to the newline straight from the descriptor, so no stdio buffer keeps a copy.
// nullopt at end of input before a newline with nothing read.
std::optional<std::string> ReadRawLine() {
    std::string line;
    line.reserve(256);  // no reallocation leaves pieces of a secret behind for typical lines
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n <= 0) {
            if (line.empty()) {
                return std::nullopt;
            }
            break;
        }
        if (c == '\n') {
            break;
        }
        line += c;
    }
    WipeMemory(&c, 1);
    return line;
}

}  // namespace

void ShowProgressLine(std::string_view text) {
    // Carriage return, the text, then blanks over what a longer earlier line left.
    std::string line = "\r";
    if (!text.empty()) {
        line += "tokenctl: ";
        line += text;
    }
    line += std::string(line.size() < 60 ? 60 - line.size() : 0, ' ');
    line += '\r';
    WriteToStderr(line);
}

std::optional<std::string> ReadSecretLine(std::string_view prompt) {
    if (!StdinIsTerminal()) {
        return std::nullopt;
    }
    const NotWaitingForToken person;
    std::optional<std::string> line;
    {
        // Echo goes off before the prompt shows, so nothing typed after it is ever echoed.
        const detail::EchoOff quiet;
        if (!quiet.active()) {
            return std::nullopt;
        }
        WriteToStderr(prompt);
        line = ReadRawLine();
    }
    WriteToStderr("\n");
    if (line && !line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    return line;
}

std::optional<std::string> ReadLine(std::string_view prompt) {
    const NotWaitingForToken person;
    WriteToStderr(prompt);
    auto line = ReadRawLine();
    if (line && !line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    return line;
}

}  // namespace tokenctl
