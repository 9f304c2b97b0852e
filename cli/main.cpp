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
#include "interruption.h"
#include "report_trace.h"
#include "status_text.h"

#ifndef TOKENCTL_VERSION
#define TOKENCTL_VERSION "0.0.0"
#endif

namespace tokenctl {
namespace {

constexpr std::string_view kPasswordOptions[] = {
    "--password",     "--passwd",         "--pass",          "--pw", "--new-password",
    "--old-password", "--write-password", "--read-password", "-p",
};

// Passwords on the command line are visible to every user of the machine (ps, /proc) and land in
// shell histories, so an option that looks like one is refused with a pointer to the safe
// sources rather than a generic "unknown option".
void RefusePasswordArguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            return;
        }
        const std::string_view name = arg.substr(0, arg.find('='));
        for (const auto option : kPasswordOptions) {
            if (name == option) {
                throw CliError(ExitCode::kUsage,
                               std::string(name) +
                                   ": passwords are never taken on the command line; use the "
                                   "TOKENCTL_PASSWORD / TOKENCTL_NEW_PASSWORD environment "
                                   "variables, --password-file / --new-password-file, or the "
                                   "prompt");
            }
        }
    }
}

// Names unexpected options but not unexpected values: a value in the wrong place may well be a
// password someone tried to pass, and it must not end up in a terminal log.
std::string DescribeExtras(const std::vector<std::string>& extras) {
    std::string options;
    std::size_t values = 0;
    for (const auto& extra : extras) {
        if (extra.size() > 1 && extra[0] == '-') {
            options += (options.empty() ? "" : " ") + extra.substr(0, extra.find('='));
        } else {
            ++values;
        }
    }
    std::string message = "unexpected arguments:";
    if (!options.empty()) {
        message += " " + options;
    }
    if (values > 0) {
        message += (options.empty() ? " " : " and ") + std::to_string(values) +
                   (values == 1 ? " value" : " values") +
                   " (not shown; passwords are never taken on the command line)";
    }
    return message + " (run 'tokenctl --help' for the usage)";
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
        std::cout << DumpJson({{"ok", false}, {"error", detail}}) << '\n';
    }
    return static_cast<int>(error.code());
}

constexpr long kMaxIndex = 1000000;

// For tests: TOKENCTL_TEST_SIGNAL_AT="K:N" makes the program send itself signal N right after its
// K-th write into a password field, so a test can interrupt at an exact write.
void ArmTestSignal(ReportTrace& tracer) {
    const char* value = std::getenv("TOKENCTL_TEST_SIGNAL_AT");
    if (value == nullptr) {
        return;
    }
    int write = 0;
    int signal = 0;
    if (std::sscanf(value, "%d:%d", &write, &signal) == 2 && write > 0 && signal > 0) {
        tracer.RaiseAtPasswordWrite(write, signal);
    }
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
        app.set_version_flag("--version", "tokenctl " TOKENCTL_VERSION);
        app.require_subcommand(1);
        app.fallthrough();
        auto& options = context.options;
        app.add_flag("--json", options.json, "Print the result as one JSON document");
        app.add_flag("--trace", options.trace,
                     "Print every report exchanged to standard error (passwords masked)");
        app.add_flag("-y,--yes", options.yes, "Do not ask before destructive commands");
        std::optional<std::string> indexText;
        auto* index = app.add_option("--index", indexText, "Use the N-th token (0 = first)");
        auto* path = app.add_option("--path", options.path,
                                    "Use the attached token at this device path (see 'list')");
        path->excludes(index);
        app.add_option("--id", options.id,
                       "Use the token with this identity (\"XXXXXXXX XXXXXXXX\", see 'list')")
            ->excludes(index)
            ->excludes(path);

        CommandTable table;
        AddQueryCommands(app, context, table);
        AddMemoryCommands(app, context, table);
        AddMaintenanceCommands(app, context, table);
        AddInitCommand(app, context, table);
        AddVirtualCommands(app, context, table);
        AddCheckCommand(app, context, table);

        try {
            app.parse(argc, argv);
        } catch (const CLI::CallForHelp& e) {
            return app.exit(e);
        } catch (const CLI::CallForAllHelp& e) {
            return app.exit(e);
        } catch (const CLI::CallForVersion& e) {
            return app.exit(e);
        } catch (const CLI::ExtrasError&) {
            throw CliError(ExitCode::kUsage, DescribeExtras(app.remaining(true)));
        } catch (const CLI::ParseError& e) {
            // CLI11 reports an unknown command only as a missing one; name it instead.
            if (argc > 1 && argv[1][0] != '-') {
                try {
                    app.get_subcommand(argv[1]);
                } catch (const CLI::OptionNotFound&) {
                    throw CliError(ExitCode::kUsage, std::string("unknown command '") + argv[1] +
                                                         "' (run 'tokenctl --help')");
                }
            }
            throw CliError(ExitCode::kUsage,
                           std::string(e.what()) + " (run 'tokenctl --help' for the usage)");
        }

        const Action* action = table.Chosen();
        if (action == nullptr) {
            throw CliError(ExitCode::kUsage, "no command given (run 'tokenctl --help')");
        }
        if (indexText) {
            // The value is never repeated: it could be a password given in the wrong place.
            options.index = ParseCount(*indexText, kMaxIndex, "--index");
        }
        ReportTrace tracer(options.trace, stderr);
        ArmTestSignal(tracer);
        context.tracer = &tracer;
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
    return tokenctl::Run(argc, argv);
}
