// SPDX-License-Identifier: MIT
// tokenctl's --help: CLI11's layout, with the options that every command takes (the token
// selection, --json, ...) shown in each command's help as well, since they may stand after the
// command. Set on the application before any command is added; commands inherit it.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace tokenctl {

class HelpFormatter : public CLI::Formatter {
  public:
    std::string make_footer(const CLI::App* app) const override;
};

}  // namespace tokenctl
