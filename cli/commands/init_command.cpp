// SPDX-License-Identifier: MIT
// `init`: the window tool's initialisation, step for step and message for message, for one token
// or (--all) for every attached token in turn.
#include <algorithm>
#include <ctime>
#include <iostream>
#include <optional>
#include <sstream>
#include <variant>

#include <initialisation.h>
#include <password_settings.h>

#include "../device_watch.h"
#include "../exit_codes.h"
#include "../interruption.h"
#include "../progress.h"
#include "../secrets.h"
#include "../status_text.h"
#include "../terminal.h"
#include "../token_selection.h"
#include "../wait_notice.h"
#include "commands.h"

namespace tokenctl {
namespace {

namespace initialisation = tokendev::initialisation;
namespace settings = tokendev::settings;

// A token of a batch: where it was found and what it is.
struct TokenRef {
    std::optional<long> index;
    std::string path;
    std::optional<TokenIdentity> identity;
};

// One token's initialisation as tokenctl reports it.
struct InitOutcome {
    std::optional<long> index;
    std::string path;
    std::optional<TokenIdentity> identity;
    std::optional<int> version;
    std::string step;  // the step that failed, or "done"
    StatusCode status = StatusOk;
    std::string message;
    ExitCode exit = ExitCode::kOk;

    bool ok() const { return exit == ExitCode::kOk; }
};

settings::PasswordSettings LoadSettings() {
    auto loaded = settings::LoadPasswordSettings();
    if (const auto* error = std::get_if<settings::SettingsError>(&loaded)) {
        throw CliError(ExitCode::kSettings, "password settings: " + error->Describe());
    }
    return std::get<settings::PasswordSettings>(std::move(loaded));
}

// Shows each step as it begins (when progress is given) and holds signals back from the reset
// on: cut there, a token would hold passwords nobody knows.
class InitHooks : public initialisation::Hooks {
  public:
    explicit InitHooks(StepProgress* progress) : progress_(progress) {}
    void StepBegins(initialisation::Step step) override {
        if (progress_ != nullptr) {
            progress_->Step(initialisation::StepName(step));
        }
    }
    void PasswordsInFlux() override { hold_.emplace(); }
    void PasswordsSettled() override { hold_.reset(); }

  private:
    StepProgress* progress_;
    std::optional<SignalHold> hold_;
};

// The initialisation of one token; stops at the first failure with that step's message.
InitOutcome Initialise(const TokenRef& token, const settings::PasswordSettings& passwords,
                       StepProgress* progress = nullptr) {
    InitHooks hooks(progress);
    const initialisation::Outcome result =
        initialisation::Initialise(passwords, token.path.c_str(), hooks);
    return {.index = token.index,
            .path = token.path,
            .identity = token.identity,
            .version = result.version,
            .step = initialisation::StepName(result.step),
            .status = result.status,
            .message = std::string(result.message),
            .exit = ExitForInitialisation(result)};
}

Json OutcomeJson(const InitOutcome& outcome) {
    return {
        {"ok", outcome.ok()},
        {"index", outcome.index ? Json(*outcome.index) : Json(nullptr)},
        {"path", outcome.path},
        {"id", IdentityJson(outcome.identity)},
        {"version", outcome.version ? Json(*outcome.version) : Json(nullptr)},
        {"step", outcome.step},
        // The version refusal is tokenctl's own judgement, not a library status.
        {"status", outcome.step == "version" ? Json(nullptr) : Json(StatusName(outcome.status))},
        {"code", outcome.step == "version" ? Json(nullptr) : Json(outcome.status)},
        {"exitCode", static_cast<int>(outcome.exit)},
        {"message", outcome.message}};
}

std::string FailureDetail(const InitOutcome& outcome) {
    if (outcome.step == "version") {
        return "version " + std::to_string(outcome.version.value_or(0)) + " is below " +
               std::to_string(initialisation::kFirstInitialisableVersion);
    }
    if (outcome.step == "ResetDevice" && outcome.status == StatusWriteRefused) {
        // No password is involved in a reset.
        return outcome.step + ": " + StatusLabel(outcome.status) + ": the token refused the reset";
    }
    if (outcome.step == "QueryVersion" && outcome.status == StatusSendFailed) {
        // For a query the library gives this code also when the reply never came.
        return outcome.step + ": " + StatusLabel(outcome.status) +
               ": no reply came, or the command did not reach the token";
    }
    return outcome.step + ": " + StatusLabel(outcome.status) + ": " + StatusMeaning(outcome.status);
}

std::string IdentityOrDash(const std::optional<TokenIdentity>& identity) {
    return identity ? IdentityText(*identity) : "-";
}

int RunInitOne(const Context& context) {
    const auto passwords = LoadSettings();
    const SelectedDevice device = SelectDevice(context.options);
    TokenRef token{device.index, device.path, device.identity};
    if (!token.identity) {
        token.identity = QueryIdentity(token.path);
    }
    Confirm("Initialise the token " + IdentityOrDash(token.identity) + " at " + device.path +
                "? It is reset and gets the factory passwords.",
            context.options.yes);
    const StopPoints stops;
    StepProgress progress(context.ShowsProgress(), "init: ", 4);
    const InitOutcome outcome = Initialise(token, passwords, &progress);
    progress.Done();
    Json doc = OutcomeJson(outcome);
    context.Emit(doc, outcome.message + "\n");
    if (!outcome.ok()) {
        std::cerr << "tokenctl: init: " << FailureDetail(outcome) << '\n';
    }
    return static_cast<int>(outcome.exit);
}

constexpr char kResultHeader[] =
    "INDEX  ID                 VERSION  RESULT  STEP              STATUS                 PATH\n";

// One row of results, printed and flushed as soon as its token is done: an interrupted batch
// leaves the record of what was done.
void EmitOutcome(const Context& context, const InitOutcome& outcome) {
    if (context.options.json) {
        Json line = {{"record", "token"}};
        line.update(OutcomeJson(outcome));
        *context.out << DumpJsonLine(line) << '\n';
    } else {
        char row[160];
        std::snprintf(row, sizeof row, "%-5s  %-17s  %-7s  %-6s  %-16s  %-21s  ",
                      outcome.index ? std::to_string(*outcome.index).c_str() : "-",
                      IdentityOrDash(outcome.identity).c_str(),
                      outcome.version ? std::to_string(*outcome.version).c_str() : "-",
                      outcome.ok() ? "ok" : "failed", outcome.step.c_str(),
                      outcome.step == "version" ? "-" : StatusName(outcome.status).c_str());
        *context.out << row << outcome.path << '\n' << "       " << outcome.message << '\n';
    }
    context.out->flush();
}

// Adds an outcome to a batch's counts and its exit code.
void Count(const InitOutcome& outcome, std::size_t& succeeded, std::size_t& failed,
           ExitCode& exit) {
    if (outcome.ok()) {
        ++succeeded;
    } else {
        ++failed;
    }
    exit = BatchExit(exit, outcome.exit);
}

int RunInitAll(const Context& context) {
    if (context.options.index || context.options.path || context.options.id) {
        throw CliError(ExitCode::kUsage, "--all initialises every token; drop --index/--path/--id");
    }
    const auto passwords = LoadSettings();
    const auto paths = ListDevicePaths();
    if (paths.empty()) {
        throw CliError(ExitCode::kNoToken, "no token found", StatusNoDevice);
    }
    std::vector<TokenRef> tokens;
    std::ostringstream found;
    found << "found " << paths.size() << (paths.size() == 1 ? " token" : " tokens") << ":\n"
          << "INDEX  ID                 VERSION  PATH\n";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const TokenInfo info = QueryTokenInfo(paths[i]);
        TokenRef token{static_cast<long>(i), paths[i], std::nullopt};
        if (info.idFirst && info.idSecond) {
            token.identity = TokenIdentity{*info.idFirst, *info.idSecond};
        }
        char row[64];
        std::snprintf(row, sizeof row, "%-5zu  %-17s  %-7s  ", i,
                      IdentityOrDash(token.identity).c_str(),
                      info.version ? std::to_string(*info.version).c_str() : "-");
        found << row << paths[i] << '\n';
        tokens.push_back(std::move(token));
    }
    // The list is part of the record on standard output; with --json that holds JSON lines only,
    // so the list goes to the person at the terminal instead.
    if (!context.options.json) {
        *context.out << found.str();
        context.out->flush();
    } else if (!context.options.yes) {
        std::cerr << found.str();
    }
    Confirm("Initialise all " + std::to_string(paths.size()) +
                " attached tokens? Each is reset and gets the factory passwords.",
            context.options.yes);

    const StopPoints stops;
    if (!context.options.json) {
        *context.out << kResultHeader;
    }
    std::size_t succeeded = 0;
    std::size_t failed = 0;
    ExitCode exit = ExitCode::kOk;
    const bool progress = context.ShowsProgress();
    for (const TokenRef& token : tokens) {
        if (PendingSignal() != 0) {
            break;
        }
        if (progress) {
            ShowProgressLine("token " + std::to_string(*token.index + 1) + " of " +
                             std::to_string(tokens.size()));
        }
        const InitOutcome outcome = Initialise(token, passwords);
        if (progress) {
            ShowProgressLine("");
        }
        EmitOutcome(context, outcome);
        Count(outcome, succeeded, failed, exit);
    }
    const std::size_t notRun = tokens.size() - succeeded - failed;
    const int signal = PendingSignal();
    if (context.options.json) {
        *context.out << DumpJsonLine({{"record", "summary"},
                                      {"ok", failed == 0 && notRun == 0},
                                      {"tokens", tokens.size()},
                                      {"initialised", succeeded},
                                      {"failed", failed},
                                      {"notRun", notRun},
                                      {"interrupted",
                                       signal != 0 ? Json(SignalName(signal)) : Json(nullptr)}})
                     << '\n';
    } else {
        *context.out << succeeded << " of " << tokens.size() << " tokens initialised";
        if (failed > 0) {
            *context.out << ", " << failed << " failed";
        }
        if (signal != 0) {
            *context.out << "; interrupted by " << SignalName(signal) << ", " << notRun
                         << (notRun == 1 ? " token" : " tokens") << " not started";
        }
        *context.out << '\n';
    }
    context.out->flush();
    return static_cast<int>(exit);
}

// "2026-12-16T18:20:01Z": when a token of a watch was done.
std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
#if defined(_WIN32)
    gmtime_s(&parts, &now);
#else
    gmtime_r(&now, &parts);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// A production line: every token attached (and those attached already) is initialised once while
// it stays attached, until a signal ends the watch. The signal is the normal end: the token in
// progress is finished, then the summary is printed.
int RunInitWatch(const Context& context) {
    if (context.options.index || context.options.path || context.options.id) {
        throw CliError(ExitCode::kUsage,
                       "--watch initialises every token attached; drop --index/--path/--id");
    }
    const auto passwords = LoadSettings();
    Confirm(
        "Initialise every token attached now and from now on, until Ctrl+C? Each is reset and "
        "gets the factory passwords.",
        context.options.yes);

    const StopPoints stops;
    DeviceWatch watch;
    std::cerr << "tokenctl: watching for tokens (" << watch.source()
              << " events); Ctrl+C ends the watch\n";
    std::vector<std::string> done;  // paths initialised (or refused) while they stay attached
    std::size_t succeeded = 0;
    std::size_t failed = 0;
    ExitCode exit = ExitCode::kOk;
    while (PendingSignal() == 0) {
        std::vector<std::string> paths;
        try {
            paths = ListDevicePaths();
        } catch (const CliError&) {
            paths.clear();  // a search that failed is tried again on the next change
        }
        std::erase_if(done, [&](const std::string& path) {
            return std::find(paths.begin(), paths.end(), path) == paths.end();
        });
        for (const auto& path : paths) {
            if (PendingSignal() != 0) {
                break;
            }
            if (std::find(done.begin(), done.end(), path) != done.end()) {
                continue;
            }
            const TokenRef token{std::nullopt, path, QueryIdentity(path)};
            const InitOutcome outcome = Initialise(token, passwords);
            done.push_back(path);
            Count(outcome, succeeded, failed, exit);
            const std::string time = UtcNow();
            if (context.options.json) {
                Json line = {{"record", "token"}, {"time", time}};
                line.update(OutcomeJson(outcome));
                *context.out << DumpJsonLine(line) << '\n';
            } else {
                char row[96];
                std::snprintf(row, sizeof row, "%s  %-17s  %-7s  %-6s  ", time.c_str(),
                              IdentityOrDash(outcome.identity).c_str(),
                              outcome.version ? std::to_string(*outcome.version).c_str() : "-",
                              outcome.ok() ? "ok" : "failed");
                *context.out << row << outcome.message << "  " << outcome.path << '\n';
                if (!outcome.ok()) {
                    std::cerr << "tokenctl: init: " << outcome.path << ": "
                              << FailureDetail(outcome) << '\n';
                }
            }
            context.out->flush();
        }
        if (PendingSignal() != 0) {
            break;
        }
        const DeviceWatch::Change change = [&] {
            const NotWaitingForToken attaching;
            return watch.Wait();
        }();
        for (const auto& node : change.detached) {
            std::erase(done, node);
        }
    }
    const int signal = TakePendingSignal();
    if (context.options.json) {
        *context.out << DumpJsonLine({{"record", "summary"},
                                      {"ok", failed == 0},
                                      {"tokens", succeeded + failed},
                                      {"initialised", succeeded},
                                      {"failed", failed},
                                      {"endedBy", SignalName(signal)}})
                     << '\n';
    } else {
        *context.out << succeeded << (succeeded == 1 ? " token" : " tokens") << " initialised, "
                     << failed << " failed; the watch ended by " << SignalName(signal) << '\n';
    }
    context.out->flush();
    return static_cast<int>(exit);
}

}  // namespace

void AddInitCommand(CLI::App& app, Context& context, CommandTable& table) {
    auto all = std::make_shared<bool>(false);
    auto watch = std::make_shared<bool>(false);
    auto* init = app.add_subcommand(
        "init",
        "Initialise like the window tool: version >= 9, reset, factory write and read passwords");
    init->add_flag("--all", *all,
                   "List every attached token, ask once, then initialise each in turn, one line "
                   "per token as it is done. Ctrl+C lets the token in progress finish, then stops "
                   "(exit 130)");
    init->add_flag("--watch", *watch,
                   "Production line: initialise each token as it is attached (and those attached "
                   "already), one line per token, until Ctrl+C; then a summary")
        ->excludes("--all");
    table.Add(init, [&context, all, watch] {
        if (*watch) {
            return RunInitWatch(context);
        }
        return *all ? RunInitAll(context) : RunInitOne(context);
    });
}

}  // namespace tokenctl
