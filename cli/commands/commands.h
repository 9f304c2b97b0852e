// SPDX-License-Identifier: MIT
// The command groups of tokenctl. Each registers its subcommands on the application and the action
// that runs when that subcommand was chosen; an action returns the exit code or raises CliError.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "../context.h"

namespace tokenctl {

using Action = std::function<int()>;

class CommandTable {
  public:
    void Add(CLI::App* command, Action action) {
        entries_.emplace_back(command, std::move(action));
    }

    // The action of the deepest subcommand that was parsed; null when none was.
    const Action* Chosen() const {
        const Action* chosen = nullptr;
        std::size_t depth = 0;
        for (const auto& [command, action] : entries_) {
            if (!command->parsed()) {
                continue;
            }
            std::size_t d = 0;
            for (const CLI::App* p = command; p != nullptr; p = p->get_parent()) {
                ++d;
            }
            if (d > depth) {
                depth = d;
                chosen = &action;
            }
        }
        return chosen;
    }

  private:
    std::vector<std::pair<CLI::App*, Action>> entries_;
};

// list, info
void AddQueryCommands(CLI::App& app, Context& context, CommandTable& table);
// read, write
void AddMemoryCommands(CLI::App& app, Context& context, CommandTable& table);
// passwd write|read, reset
void AddMaintenanceCommands(CLI::App& app, Context& context, CommandTable& table);
// init
void AddInitCommand(CLI::App& app, Context& context, CommandTable& table);
// virtual create|show
void AddVirtualCommands(CLI::App& app, Context& context, CommandTable& table);
// check
void AddCheckCommand(CLI::App& app, Context& context, CommandTable& table);
#if defined(__linux__)
// hold (a hidraw node kept open)
void AddHoldCommand(CLI::App& app, Context& context, CommandTable& table);
#endif

}  // namespace tokenctl
