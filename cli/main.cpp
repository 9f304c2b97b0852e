// SPDX-License-Identifier: MIT
// tokenctl: the command line for the 0x3689:0x8762 token: listing, diagnosis, memory, passwords,
// initialisation in numbers, virtual tokens and the token contract check.
#include <cstdio>
#include <cstdlib>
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
#if !defined(TOKENCTL_VIRTUAL_COMMANDS)
        if (std::string_view(argv[at]) == "virtual") {
            throw CliError(ExitCode::kNoVirtualTokens,
                           "this build has no virtual tokens, so no 'virtual' command (a "
                           "development build has them: CMake option TOKENDEV_VIRTUAL_TOKENS)");
        }
#endif
        throw CliError(ExitCode::kUsage,
                       (ShowableWord(argv[at])
                            ? std::string("unknown command '") + argv[at] + "'"
                            : "argument " + std::to_string(at) + " is no command (not shown)") +
                           " (run 'tokenctl --help')");
    }
}

int ReportError(const CliError& error, bool json) {
    std::cerr << "tokenctl: " << error.what() << '\n';
    const auto* partial = dynamic_cast<const PartialResultError*>(&error);
    if (partial != nullptr && !json) {
        std::cerr << partial->text();
    }
    if (json) {
        Json document = {{"ok", false}, {"error", ErrorJson(error)}};
        if (partial != nullptr) {
            document.update(partial->fields());
        }
        std::cout << DumpJson(document) << '\n';
    }
    return static_cast<int>(error.code());
}

constexpr long kMaxIndex = 1000000;

// The options every command takes, before or after it. --index is kept as text and parsed once
// the command line stands, so its message can follow tokenctl's rules for numbers.
void AddGlobalOptions(CLI::App& app, GlobalOptions& options, std::optional<std::string>& index) {
    app.add_flag("--json", options.json, "Print the result as one JSON document");
    app.add_flag("--progress", options.progress,
                 "Show progress on standard error (a terminal) also with --json");
    app.add_flag("--trace", options.trace,
                 "Print every report exchanged to standard error (passwords masked)");
    app.add_flag("-y,--yes", options.yes, "Do not ask before destructive commands");
    auto* byIndex =
        app.add_option("--index", index, "Use the N-th token (0 = first)")->type_name("UINT");
    auto* byPath = app.add_option("--path", options.path,
                                  "Use the attached token at this device path (see 'list')")
                       ->type_name("PATH");
    byPath->excludes(byIndex);
    app.add_option("--id", options.id,
                   "Use the token with this identity (\"XXXXXXXX XXXXXXXX\", see 'list')")
        ->type_name("ID")
        ->excludes(byIndex)
        ->excludes(byPath);
    // The password files may stand before the command too; each command that takes one shows it
    // in its own help, and any other command refuses it (RefuseStrayPasswordFiles).
    app.add_option("--password-file", options.passwordFile)->group("");
    app.add_option("--new-password-file", options.newPasswordFile)->group("");
}

void AddCommands(CLI::App& app, Context& context, CommandTable& table) {
    AddQueryCommands(app, context, table);
    AddMemoryCommands(app, context, table);
    AddMaintenanceCommands(app, context, table);
    AddInitCommand(app, context, table);
#if defined(TOKENCTL_VIRTUAL_COMMANDS)
    AddVirtualCommands(app, context, table);
#endif
    AddCheckCommand(app, context, table);
#if defined(__linux__)
    AddHoldCommand(app, context, table);
#endif
    AddHelpCommand(app, table);
}

// tokenctl --version: the program's version, its library's and whether that has virtual tokens.
int PrintVersion(const CLI::App& app, const CLI::CallForVersion& call, bool json) {
    if (!json) {
        return app.exit(call);
    }
    std::cout << DumpJson({{"ok", true},
                           {"program", "tokenctl"},
                           {"version", TOKENCTL_VERSION},
                           {"library", LibraryVersion()},
                           {"virtualTokens", LibraryHasVirtualTokens() != 0}})
              << '\n';
    return 0;
}

// Parses the command line. An exit code when it asked for help or the version (then printed);
// CliError(kUsage) for any fault, worded for the user.
std::optional<int> Parse(CLI::App& app, int argc, char** argv, bool json) {
    if (argc == 1) {
        // The program alone: what it takes, then the same error as for a missing command.
        std::cerr << app.help();
        throw MissingCommand(&app);
    }
    try {
        app.parse(argc, argv);
        return std::nullopt;
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return PrintVersion(app, e, json);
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
}

// A password file given before a command that takes no password would be ignored silently.
void RefuseStrayPasswordFiles(const CLI::App& command, const GlobalOptions& options) {
    const std::pair<const char*, bool> files[] = {
        {"--password-file", options.passwordFile.has_value()},
        {"--new-password-file", options.newPasswordFile.has_value()},
    };
    for (const auto& [name, given] : files) {
        if (given && command.get_option_no_throw(name) == nullptr) {
            throw CliError(ExitCode::kUsage, CommandLine(&command) + " takes no " + name +
                                                 " (run '" + CommandLine(&command) + " --help')");
        }
    }
}

// Runs the chosen command with what every command gets: the virtual-token refusal, the waiting
// note, the trace; a signal that was held back decides the exit code.
int RunCommand(const CommandTable::Entry& entry, Context& context,
               const std::optional<std::string>& indexText) {
    if (entry.traits.reachesTokens) {
        RefuseIgnoredVirtualTokens();
    }
    RefuseStrayPasswordFiles(*entry.command, context.options);
    if (indexText) {
        context.options.index = ParseCount(*indexText, kMaxIndex, "--index");
    }
    const auto patience = WaitNoticePatience(std::getenv(kWaitNoticeVariable));
    std::optional<WaitNotice> waiting;
    if (entry.traits.awaitsAnswers && patience) {
        waiting.emplace(stderr, *patience);
    }
    ReportTrace tracer(context.options.trace, stderr);
    context.tracer = &tracer;
    // Every token the command works on stays open read-only until it returns.
    const KeptTokens kept;
    const int code = entry.action();
    if (const int signal = PendingSignal(); signal != 0) {
        std::cerr << "tokenctl: " << InterruptedMessage(signal) << '\n';
        return ExitForSignal(signal);
    }
    return code;
}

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
        app.footer("Run 'tokenctl help COMMAND' for a command's options.\n" + ExitCodesHelp());
        std::optional<std::string> indexText;
        AddGlobalOptions(app, context.options, indexText);
        CommandTable table;
        AddCommands(app, context, table);

        if (const auto early = Parse(app, argc, argv, json)) {
            return *early;
        }
        const CommandTable::Entry* entry = table.Chosen();
        if (entry == nullptr) {
            throw CliError(ExitCode::kUsage, "no command given (run 'tokenctl --help')");
        }
        return RunCommand(*entry, context, indexText);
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
