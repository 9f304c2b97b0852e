// SPDX-License-Identifier: MIT
// tokenctl: the command line for the 0x3689:0x8762 token: listing, diagnosis, memory, passwords,
// initialisation in numbers, virtual tokens and the token contract check.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "arguments.h"
#include "commands/commands.h"
#include "context.h"
#include "exit_codes.h"
#include "help_format.h"
#include "interruption.h"
#include "kept_tokens.h"
#include "process_privacy.h"
#include "report_trace.h"
#include "status_text.h"
#include "virtual_tokens.h"
#include "wait_notice.h"

#ifndef TOKENCTL_VERSION
#define TOKENCTL_VERSION "0.0.0"
#endif

namespace tokenctl {
namespace {

constexpr std::string_view kPasswordOptions[] = {
    "--password",     "--passwd",         "--pass",          "--pw", "--new-password",
    "--old-password", "--write-password", "--read-password", "-p",
};

// Options that take a file, not a password, though their names start like a password option.
constexpr std::string_view kFileOptions[] = {"--password-file", "--new-password-file"};

// The password option an argument is or starts with ("-p7D2A..." glued, "--pw=..."), if any.
std::optional<std::string_view> PasswordOption(std::string_view arg) {
    const std::string_view name = arg.substr(0, arg.find('='));
    for (const auto option : kFileOptions) {
        if (name == option) {
            return std::nullopt;
        }
    }
    for (const auto option : kPasswordOptions) {
        if (arg.substr(0, option.size()) == option) {
            return option;
        }
    }
    return std::nullopt;
}

// Passwords on the command line are visible to every user of the machine (ps, /proc) and land in
// shell histories, so an option that looks like one is refused with a pointer to the safe
// sources rather than a generic "unknown option". Only the option's own name is repeated: a
// value glued to it may be the password.
void RefusePasswordArguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            return;
        }
        if (const auto option = PasswordOption(arg)) {
            throw CliError(ExitCode::kUsage,
                           std::string(*option) +
                               ": passwords are never taken on the command line; use the "
                               "TOKENCTL_PASSWORD / TOKENCTL_NEW_PASSWORD environment "
                               "variables, --password-file / --new-password-file, or the "
                               "prompt");
        }
    }
}

// The positions (1 = the first argument after "tokenctl") of the arguments CLI11 left over.
std::vector<int> PositionsOf(const std::vector<std::string>& extras, int argc, char** argv) {
    std::vector<int> positions;
    int from = 1;
    for (const auto& extra : extras) {
        for (int i = from; i < argc; ++i) {
            if (extra == argv[i]) {
                positions.push_back(i);
                from = i + 1;
                break;
            }
        }
    }
    return positions;
}

// Names unexpected arguments by their position, and repeats them only when they are plain
// words.
std::string DescribeExtras(const std::vector<std::string>& extras, int argc, char** argv) {
    const auto positions = PositionsOf(extras, argc, argv);
    std::string message;
    for (std::size_t i = 0; i < extras.size(); ++i) {
        const std::string& extra = extras[i];
        std::string what;
        const std::string name = extra.substr(0, extra.find('='));
        const bool option = extra.size() > 1 && extra[0] == '-';
        if (option && ShowableWord(name.substr(name.find_first_not_of('-')))) {
            what = "option " + name;
        } else {
            what = i < positions.size() ? "argument " + std::to_string(positions[i])
                                        : std::string("an argument");
            if (option) {
                what += " (an option, not shown)";
            } else if (ShowableWord(extra)) {
                what += " '" + extra + "'";
            } else {
                what += " (not shown)";
            }
        }
        message += (message.empty() ? "" : ", ") + what;
    }
    return "unexpected " + message + " (run 'tokenctl --help' for the usage)";
}

// Global options that take a value, so the command can be found whatever stands before it.
constexpr std::string_view kValueOptions[] = {"--index", "--path", "--id"};

// The position of the first argument that is no global option or its value, or 0.
int CommandPosition(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            return i + 1 < argc ? i + 1 : 0;
        }
        if (arg.empty() || arg[0] != '-') {
            return i;
        }
        for (const auto option : kValueOptions) {
            if (arg == option) {
                ++i;
            }
        }
    }
    return 0;
}

bool WantsJson(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            return false;
        }
        if (arg == "--json") {
            return true;
        }
    }
    return false;
}

// The command that was given (the application itself when none was): the one whose --help a
// message about it points to.
const CLI::App* DeepestParsed(const CLI::App& app) {
    const CLI::App* current = &app;
    for (bool deeper = true; deeper;) {
        deeper = false;
        for (const CLI::App* sub : current->get_subcommands({})) {
            if (sub->parsed()) {
                current = sub;
                deeper = true;
                break;
            }
        }
    }
    return current;
}

// "tokenctl passwd" for the passwd command.
std::string CommandLine(const CLI::App* command) {
    std::string line;
    for (const CLI::App* p = command; p != nullptr; p = p->get_parent()) {
        line = p->get_name() + (line.empty() ? "" : " ") + line;
    }
    return line;
}

// A command that takes a further command (passwd, virtual) or the program itself without one:
// which ones there are and where the help is.
CliError MissingCommand(const CLI::App* command) {
    std::string names;
    const auto subs = command->get_subcommands({});
    for (std::size_t i = 0; i < subs.size(); ++i) {
        names += (i == 0 ? "" : (i + 1 == subs.size() ? " or " : ", ")) + subs[i]->get_name();
    }
    const std::string line = CommandLine(command);
    const std::string where = command->get_parent() == nullptr ? "" : command->get_name() + ": ";
    return CliError(ExitCode::kUsage,
                    where + "a command is required: " + names + " (run '" + line + " --help')");
}

// CLI11 reports an unknown command only as a missing one; name it instead.
void RefuseUnknownCommand(CLI::App& app, int argc, char** argv) {
    const int at = CommandPosition(argc, argv);
    if (at <= 0) {
        return;
    }
    try {
        app.get_subcommand(argv[at]);
    } catch (const CLI::OptionNotFound&) {
        throw CliError(ExitCode::kUsage,
                       (ShowableWord(argv[at])
                            ? std::string("unknown command '") + argv[at] + "'"
                            : "argument " + std::to_string(at) + " is no command (not shown)") +
                           " (run 'tokenctl --help')");
    }
}

int ReportError(const CliError& error, bool json) {
    std::cerr << "tokenctl: " << error.what() << '\n';
    if (json) {
        Json detail = {{"exitCode", static_cast<int>(error.code())},
                       {"kind", ExitKind(error.code())},
                       {"message", error.what()}};
        if (error.status()) {
            detail["status"] = StatusName(*error.status());
            detail["code"] = *error.status();
        }
        Json document = {{"ok", false}, {"error", detail}};
        if (const auto* partial = dynamic_cast<const PartialResultError*>(&error)) {
            document.update(partial->fields());
        }
        std::cout << DumpJson(document) << '\n';
    }
    return static_cast<int>(error.code());
}

constexpr long kMaxIndex = 1000000;

int Run(int argc, char** argv) {
    const bool json = WantsJson(argc, argv);
    const SignalHandlers signals;
    try {
        RefusePasswordArguments(argc, argv);

        Context context;
        context.out = &std::cout;

        CLI::App app{
            "tokenctl: list, inspect, read, write, initialise and check 3689:8762 USB tokens.\n"
            "Passwords come from TOKENCTL_PASSWORD / TOKENCTL_NEW_PASSWORD (\"XXXXXXXX "
            "XXXXXXXX\"), --password-file / --new-password-file (mode 0600), or a prompt.",
            "tokenctl"};
        // Before any command is added: each inherits it, and so shows the shared options too.
        app.formatter(std::make_shared<HelpFormatter>());
        app.set_version_flag("--version", "tokenctl " TOKENCTL_VERSION);
        app.require_subcommand(1);
        app.fallthrough();
        auto& options = context.options;
        app.add_flag("--json", options.json, "Print the result as one JSON document");
        app.add_flag("--trace", options.trace,
                     "Print every report exchanged to standard error (passwords masked)");
        app.add_flag("-y,--yes", options.yes, "Do not ask before destructive commands");
        std::optional<std::string> indexText;
        auto* index = app.add_option("--index", indexText, "Use the N-th token (0 = first)")
                          ->type_name("UINT");
        auto* path = app.add_option("--path", options.path,
                                    "Use the attached token at this device path (see 'list')")
                         ->type_name("PATH");
        path->excludes(index);
        app.add_option("--id", options.id,
                       "Use the token with this identity (\"XXXXXXXX XXXXXXXX\", see 'list')")
            ->type_name("ID")
            ->excludes(index)
            ->excludes(path);

        CommandTable table;
        AddQueryCommands(app, context, table);
        AddMemoryCommands(app, context, table);
        AddMaintenanceCommands(app, context, table);
        AddInitCommand(app, context, table);
        AddVirtualCommands(app, context, table);
        AddCheckCommand(app, context, table);
#if defined(__linux__)
        AddHoldCommand(app, context, table);
#endif

        if (argc == 1) {
            // The program alone: what it takes, then the same error as for a missing command.
            std::cerr << app.help();
            throw MissingCommand(&app);
        }
        try {
            app.parse(argc, argv);
        } catch (const CLI::CallForHelp& e) {
            return app.exit(e);
        } catch (const CLI::CallForAllHelp& e) {
            return app.exit(e);
        } catch (const CLI::CallForVersion& e) {
            return app.exit(e);
        } catch (const CLI::ExtrasError&) {
            throw CliError(ExitCode::kUsage, DescribeExtras(app.remaining(true), argc, argv));
        } catch (const CLI::RequiredError& e) {
            RefuseUnknownCommand(app, argc, argv);
            const CLI::App* command = DeepestParsed(app);
            if (!command->get_subcommands({}).empty() &&
                std::string_view(e.what()).starts_with("A subcommand is required")) {
                throw MissingCommand(command);
            }
            throw CliError(ExitCode::kUsage,
                           std::string(e.what()) + " (run '" + CommandLine(command) + " --help')");
        } catch (const CLI::ParseError& e) {
            RefuseUnknownCommand(app, argc, argv);
            throw CliError(ExitCode::kUsage,
                           std::string(e.what()) + " (run 'tokenctl --help' for the usage)");
        }

        const Action* action = table.Chosen();
        if (action == nullptr) {
            throw CliError(ExitCode::kUsage, "no command given (run 'tokenctl --help')");
        }
        if (const auto note = IgnoredVirtualTokensNote()) {
            std::cerr << "tokenctl: " << *note << '\n';
        }
        if (indexText) {
            options.index = ParseCount(*indexText, kMaxIndex, "--index");
        }
        // hold waits for the token to go, not for an answer: no note, and no watcher waking it.
#if defined(__linux__)
        const bool awaitsAnswers = !app.got_subcommand("hold");
#else
        const bool awaitsAnswers = true;
#endif
        std::optional<WaitNotice> waiting;
        if (awaitsAnswers) {
            waiting.emplace(stderr);
        }
        ReportTrace tracer(options.trace, stderr);
        context.tracer = &tracer;
        // Every token the command works on stays open read-only until it returns.
        const KeptTokens kept;
        const int code = (*action)();
        if (const int signal = PendingSignal(); signal != 0) {
            std::cerr << "tokenctl: interrupted by " << SignalName(signal)
                      << "; the run of commands in progress was finished first, nothing after it "
                         "was started\n";
            return ExitForSignal(signal);
        }
        return code;
    } catch (const CliError& error) {
        return ReportError(error, json);
    } catch (const std::exception& error) {
        return ReportError(CliError(ExitCode::kInternal, error.what()), json);
    }
}

}  // namespace
}  // namespace tokenctl

int main(int argc, char** argv) {
    // Before any password is read, from a prompt, the environment or a file.
    tokendev::privacy::HideProcessMemory();
    return tokenctl::Run(argc, argv);
}
