// SPDX-License-Identifier: MIT
// `help [COMMAND...]`: the same text as `tokenctl [COMMAND...] --help`.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "../arguments.h"
#include "../exit_codes.h"
#include "commands.h"

namespace tokenctl {
namespace {

int RunHelp(const CLI::App& app, const std::vector<std::string>& words) {
    const CLI::App* command = &app;
    std::string line = "tokenctl";
    for (const std::string& word : words) {
        const CLI::App* sub = nullptr;
        for (const CLI::App* candidate : command->get_subcommands({})) {
            if (candidate->get_name() == word && candidate->get_name() != "help") {
                sub = candidate;
            }
        }
        if (sub == nullptr) {
            throw CliError(ExitCode::kUsage,
                           "help: " + line + " has no command " +
                               (ShowableWord(word) ? "'" + word + "'" : "so named (not shown)") +
                               " (run 'tokenctl --help')");
        }
        command = sub;
        line += " " + word;
    }
    // The formatter itself: App::help would show the help of the help command, the one parsed.
    std::cout << command->get_formatter()->make_help(command, line, CLI::AppFormatMode::Normal);
    return 0;
}

}  // namespace

void AddHelpCommand(CLI::App& app, CommandTable& table) {
    auto words = std::make_shared<std::vector<std::string>>();
    auto* help = app.add_subcommand("help", "Show the help of tokenctl or of a command");
    // The words name commands to look up, not commands to run.
    help->fallthrough(false);
    help->add_option("command", *words, "The command (and its subcommand), e.g. passwd write")
        ->type_name("COMMAND");
    table.Add(help, [&app, words] { return RunHelp(app, *words); },
              {.reachesTokens = false, .awaitsAnswers = false});
}

}  // namespace tokenctl
