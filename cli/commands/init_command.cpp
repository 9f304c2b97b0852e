// SPDX-License-Identifier: MIT
// `init`: the window tool's initialisation, step for step and message for message, for one token,
// for every attached token (--all) or for every token as it is attached (--watch); the tokens of
// --all and --watch side by side (init_batch.h).
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <sstream>

#include "../arguments.h"
#include "../device_watch.h"
#include "../exit_codes.h"
#include "../interruption.h"
#include "../kept_tokens.h"
#include "../progress.h"
#include "../secrets.h"
#include "../status_text.h"
#include "../token_selection.h"
#include "../wait_notice.h"
#include "commands.h"
#include "init_batch.h"
#include "init_outcome.h"

namespace tokenctl {
namespace {

struct InitOptions {
    bool all = false;
    bool watch = false;
    std::optional<std::string> jobs;
};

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
    const InitOutcome outcome =
        Initialise(token, passwords, [&progress](const char* step) { progress.Step(step); });
    progress.Done();
    context.Emit(OutcomeJson(outcome), outcome.message + "\n");
    if (!outcome.ok()) {
        std::cerr << "tokenctl: init: " << FailureDetail(outcome) << '\n';
    }
    return static_cast<int>(outcome.exit);
}

// --all and --watch choose their tokens themselves.
void RefuseTokenChoice(const Context& context, const char* option, const char* what) {
    if (context.options.index || context.options.path || context.options.id) {
        throw CliError(ExitCode::kUsage,
                       std::string(option) + " initialises " + what + "; drop --index/--path/--id");
    }
}

// How many tokens run at once: --jobs, else the default; one at a time with --trace, whose
// lines would otherwise interleave beyond telling which token sent which report.
std::size_t JobsFor(const Context& context, const InitOptions& options) {
    if (!options.jobs) {
        return context.options.trace ? 1 : kDefaultJobs;
    }
    const long long jobs = ParseInteger(*options.jobs, 1, kMaxJobs, "--jobs");
    if (jobs > 1 && context.options.trace) {
        throw CliError(ExitCode::kUsage,
                       "--trace shows one token at a time; drop --jobs or give --jobs 1");
    }
    return static_cast<std::size_t>(jobs);
}

// ---- init --all

// The tokens attached now, each with its version and identity (asked side by side; the aux
// byte is not shown, so not asked).
struct Listed {
    TokenRef token;
    std::optional<int> version;
};

std::vector<Listed> ListTokens(std::size_t jobs) {
    const auto paths = ListDevicePaths();
    if (paths.empty()) {
        throw CliError(ExitCode::kNoToken, "no token found", StatusNoDevice);
    }
    const auto infos = RunSideBySide<TokenInfo>(paths, jobs, QueryVersionAndIdentity);
    std::vector<Listed> tokens;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        TokenRef token{static_cast<long>(i), paths[i], std::nullopt};
        if (infos[i].idFirst && infos[i].idSecond) {
            token.identity = TokenIdentity{*infos[i].idFirst, *infos[i].idSecond};
        }
        tokens.push_back({std::move(token), infos[i].version});
    }
    return tokens;
}

std::string FoundTable(const std::vector<Listed>& tokens) {
    std::ostringstream found;
    found << "found " << tokens.size() << (tokens.size() == 1 ? " token" : " tokens") << ":\n"
          << "INDEX  ID                 VERSION  PATH\n";
    for (const Listed& listed : tokens) {
        char row[64];
        std::snprintf(row, sizeof row, "%-5ld  %-17s  %-7s  ", *listed.token.index,
                      IdentityOrDash(listed.token.identity).c_str(),
                      listed.version ? std::to_string(*listed.version).c_str() : "-");
        found << row << listed.token.path << '\n';
    }
    return found.str();
}

// The list is part of the record on standard output; with --json that holds JSON lines only, so
// the list goes to the person at the terminal instead, and only when a confirmation is asked.
void ShowFoundAndConfirm(const Context& context, const std::vector<Listed>& tokens) {
    const std::string found = FoundTable(tokens);
    if (!context.options.json) {
        *context.out << found;
        context.out->flush();
    } else if (!context.options.yes) {
        std::cerr << found;
    }
    Confirm(tokens.size() == 1
                ? std::string("Initialise the one attached token? It is reset and gets the "
                              "factory passwords.")
                : "Initialise all " + std::to_string(tokens.size()) +
                      " attached tokens? Each is reset and gets the factory passwords.",
            context.options.yes);
}

constexpr char kResultHeader[] =
    "INDEX  ID                 VERSION  RESULT  STEP              STATUS                 PATH\n";

// One row of results, printed and flushed as soon as its token is done: an interrupted batch
// leaves the record of what was done.
void EmitBatchRow(const Context& context, const InitOutcome& outcome) {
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

std::string Tokens(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " token" : " tokens");
}

void EmitAllSummary(const Context& context, const BatchTally& tally, std::size_t tokens,
                    int signal) {
    if (context.options.json) {
        *context.out << DumpJsonLine(SummaryJson(tally, tokens, signal)) << '\n';
    } else {
        *context.out << tally.initialised << " of " << Tokens(tokens) << " initialised";
        if (tally.failed > 0) {
            *context.out << ", " << tally.failed << " failed";
        }
        if (signal != 0) {
            *context.out << "; interrupted by " << SignalName(signal) << ", "
                         << Tokens(tally.notRun) << " not started";
        }
        *context.out << '\n';
    }
    context.out->flush();
}

// Starts the listed tokens in listing order as room comes free, until a signal; the tokens not
// started by then are not run.
void RunListed(InitBatch& batch, const std::vector<Listed>& tokens) {
    std::size_t next = 0;
    while (next < tokens.size() || batch.inFlight() > 0) {
        while (next < tokens.size() && batch.CanStart() && PendingSignal() == 0) {
            batch.Start(tokens[next++].token);
        }
        if (PendingSignal() != 0 && batch.inFlight() == 0) {
            break;
        }
        batch.Collect(std::chrono::milliseconds(100));
    }
    batch.tally().notRun = tokens.size() - next;
}

int RunInitAll(const Context& context, const InitOptions& options) {
    RefuseTokenChoice(context, "--all", "every token");
    const std::size_t jobs = JobsFor(context, options);
    const auto passwords = LoadSettings();
    const std::vector<Listed> tokens = ListTokens(jobs);
    ShowFoundAndConfirm(context, tokens);

    const StopPoints stops;
    if (!context.options.json) {
        *context.out << kResultHeader;
    }
    BatchTally tally;
    {
        InitBatch batch(passwords, jobs, context.ShowsProgress(), tokens.size(),
                        [&context](const InitOutcome& outcome) { EmitBatchRow(context, outcome); });
        RunListed(batch, tokens);
        tally = batch.tally();
    }
    EmitAllSummary(context, tally, tokens.size(), PendingSignal());
    return static_cast<int>(tally.exit);
}

// ---- init --watch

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

void EmitWatchRow(const Context& context, const InitOutcome& outcome) {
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
            std::cerr << "tokenctl: init: " << outcome.path << ": " << FailureDetail(outcome)
                      << '\n';
        }
    }
    context.out->flush();
}

void EmitWatchSummary(const Context& context, const BatchTally& tally, int signal) {
    if (context.options.json) {
        *context.out << DumpJsonLine(SummaryJson(tally, tally.done() + tally.notRun, signal))
                     << '\n';
    } else {
        *context.out << Tokens(tally.initialised) << " initialised, " << tally.failed << " failed";
        if (tally.notRun > 0) {
            *context.out << ", " << Tokens(tally.notRun) << " not started";
        }
        *context.out << "; the watch ended by " << SignalName(signal) << '\n';
    }
    context.out->flush();
}

// The tokens of a watch: each is initialised once while it stays attached (and again once it was
// pulled and plugged in again); a token that fails is not tried again while it stays attached.
class WatchedTokens {
  public:
    // A new search: tokens no longer listed are forgotten, new ones wait for their turn.
    void Listed(const std::vector<std::string>& paths) {
        std::erase_if(seen_, [&](const std::string& path) {
            const bool gone = std::find(paths.begin(), paths.end(), path) == paths.end();
            if (gone) {
                ReleaseToken(path);
            }
            return gone;
        });
        std::erase_if(waiting_, [&](const std::string& path) {
            return std::find(paths.begin(), paths.end(), path) == paths.end();
        });
        for (const auto& path : paths) {
            if (std::find(seen_.begin(), seen_.end(), path) == seen_.end()) {
                seen_.push_back(path);
                waiting_.push_back(path);
            }
        }
    }
    void Detached(const std::string& path) {
        std::erase(seen_, path);
        std::erase(waiting_, path);
        ReleaseToken(path);
    }
    bool AnyWaiting() const { return !waiting_.empty(); }
    std::string TakeNext() {
        std::string path = waiting_.front();
        waiting_.erase(waiting_.begin());
        return path;
    }
    std::size_t waiting() const { return waiting_.size(); }

  private:
    std::vector<std::string> seen_;     // attached, and started (or waiting to be)
    std::vector<std::string> waiting_;  // attached, not started yet
};

std::vector<std::string> SearchTokens() {
    try {
        return ListDevicePaths();
    } catch (const CliError&) {
        return {};  // a search that failed is tried again on the next change
    }
}

void RunWatch(InitBatch& batch, DeviceWatch& watch) {
    WatchedTokens tokens;
    bool search = true;
    while (PendingSignal() == 0) {
        if (search) {
            tokens.Listed(SearchTokens());
        }
        batch.Collect(std::chrono::milliseconds(0));
        while (tokens.AnyWaiting() && batch.CanStart()) {
            batch.Start({std::nullopt, tokens.TakeNext(), std::nullopt});
        }
        // Tokens in flight (and so those waiting for room) are looked at again within a tenth of
        // a second; else only news of the devices (or a signal) ends the wait.
        const DeviceWatch::Change change = [&] {
            const NotWaitingForToken attaching;
            return watch.Wait(batch.inFlight() > 0 ? std::chrono::milliseconds(100)
                                                   : DeviceWatch::kUntilNews);
        }();
        for (const auto& node : change.detached) {
            tokens.Detached(node);
        }
        search = change.any;
    }
    while (batch.inFlight() > 0) {
        batch.Collect(std::chrono::milliseconds(100));
    }
    batch.tally().notRun = tokens.waiting();
}

// A production line: every token attached (and those attached already) is initialised, until a
// signal ends the watch. The signal is the normal end: the tokens in flight are finished, then
// the summary is printed.
int RunInitWatch(const Context& context, const InitOptions& options) {
    RefuseTokenChoice(context, "--watch", "every token attached");
    const std::size_t jobs = JobsFor(context, options);
    const auto passwords = LoadSettings();
    Confirm(
        "Initialise every token attached now and from now on, until Ctrl+C? Each is reset and "
        "gets the factory passwords.",
        context.options.yes);

    const StopPoints stops;
    DeviceWatch watch;
    std::cerr << "tokenctl: watching for tokens (" << watch.source()
              << " events); Ctrl+C ends the watch\n";
    BatchTally tally;
    {
        InitBatch batch(passwords, jobs, context.ShowsProgress(), 0,
                        [&context](const InitOutcome& outcome) { EmitWatchRow(context, outcome); });
        RunWatch(batch, watch);
        tally = batch.tally();
    }
    EmitWatchSummary(context, tally, TakePendingSignal());
    return static_cast<int>(tally.exit);
}

}  // namespace

void AddInitCommand(CLI::App& app, Context& context, CommandTable& table) {
    auto options = std::make_shared<InitOptions>();
    auto* init = app.add_subcommand(
        "init",
        "Initialise like the window tool: version >= 9, reset, factory write and read passwords");
    auto* all = init->add_flag(
        "--all", options->all,
        "List every attached token, ask once, then initialise them side by side (see --jobs), "
        "one record per token as it is done. Ctrl+C lets the tokens in flight finish, then "
        "stops (exit 130)");
    init->add_flag("--watch", options->watch,
                   "Production line: initialise each token as it is attached (and those attached "
                   "already), side by side (see --jobs), one record per token, until Ctrl+C; "
                   "then a summary")
        ->excludes(all);
    init->add_option("--jobs", options->jobs,
                     "With --all or --watch: initialise up to N tokens at once (default " +
                         std::to_string(kDefaultJobs) +
                         "; 1 = one after the other; 1 with --trace)")
        ->type_name("N");
    table.Add(init, [&context, options] {
        if (options->jobs && !options->all && !options->watch) {
            throw CliError(ExitCode::kUsage, "--jobs goes with --all or --watch");
        }
        if (options->watch) {
            return RunInitWatch(context, *options);
        }
        return options->all ? RunInitAll(context, *options) : RunInitOne(context);
    });
}

}  // namespace tokenctl
