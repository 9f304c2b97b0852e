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

// What a command does beyond its action, for what main() sets up around it.
struct CommandTraits {
    // It sends commands to tokens (the virtual-token refusal of a build without them applies).
    bool reachesTokens = true;
    // It waits for tokens' answers, so a second without one is worth a note on standard error
    // (hold waits for the token to go, not for an answer).
    bool awaitsAnswers = true;
};

class CommandTable {
  public:
    struct Entry {
        CLI::App* command;
        Action action;
        CommandTraits traits;
    };

    void Add(CLI::App* command, Action action, CommandTraits traits = {}) {
        entries_.push_back({command, std::move(action), traits});
    }

    // The entry of the deepest subcommand that was parsed; null when none was.
    const Entry* Chosen() const {
        const Entry* chosen = nullptr;
        std::size_t depth = 0;
        for (const Entry& entry : entries_) {
            if (!entry.command->parsed()) {
                continue;
            }
            std::size_t d = 0;
            for (const CLI::App* p = entry.command; p != nullptr; p = p->get_parent()) {
                ++d;
            }
            if (d > depth) {
                depth = d;
                chosen = &entry;
            }
        }
        return chosen;
    }

  private:
    std::vector<Entry> entries_;
};

// list, info
void AddQueryCommands(CLI::App& app, Context& context, CommandTable& table);
// read, write
void AddMemoryCommands(CLI::App& app, Context& context, CommandTable& table);
// passwd write|read, reset
void AddMaintenanceCommands(CLI::App& app, Context& context, CommandTable& table);
// init
void AddInitCommand(CLI::App& app, Context& context, CommandTable& table);
#if defined(TOKENCTL_VIRTUAL_COMMANDS)
// virtual create|show (builds with virtual tokens only)
void AddVirtualCommands(CLI::App& app, Context& context, CommandTable& table);
#endif
// check
void AddCheckCommand(CLI::App& app, Context& context, CommandTable& table);
#if defined(__linux__)
// hold (a hidraw node kept open)
void AddHoldCommand(CLI::App& app, Context& context, CommandTable& table);
#endif
// help [COMMAND...]
void AddHelpCommand(CLI::App& app, CommandTable& table);

}  // namespace tokenctl
