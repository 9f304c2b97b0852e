// SPDX-License-Identifier: MIT
// `init`: the window tool's initialisation, step for step and message for message, for one token
// or (--all) for every attached token in turn.
#include <iostream>
#include <sstream>
#include <variant>

#include <password_settings.h>

#include "../device.h"
#include "../exit_codes.h"
#include "../secrets.h"
#include "../status_text.h"
#include "commands.h"

namespace tokenctl {
namespace {

namespace settings = tokendev::settings;

// The tool's messages, byte for byte.
constexpr char kVersionError[] = "返回版本号错误";
constexpr char kVersionTooOld[] =
    "只有版本号大于9的加密狗才能用软件初始化，小于9的只能寄回原厂用机器进行初始化。";
constexpr char kResetError[] = "初始化错误";
constexpr char kWritePasswordError[] = "设置写密码错误。";
constexpr char kReadPasswordError[] = "设置读密码错误。";
constexpr char kSuccess[] = "初始化成功。 ";

constexpr int kMinimumVersion = 9;

struct InitOutcome {
    std::optional<long> index;
    std::string path;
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

// QueryVersion, the version test, ResetDevice, SetWritePassword, SetReadPassword: stops at the
// first failure with that step's message; nothing is undone.
InitOutcome Initialise(std::optional<long> index, const std::string& path,
                       const settings::PasswordSettings& passwords) {
    InitOutcome outcome;
    outcome.index = index;
    outcome.path = path;
    const auto fail = [&](const char* step, StatusCode status, const char* message, ExitCode exit) {
        outcome.step = step;
        outcome.status = status;
        outcome.message = message;
        outcome.exit = exit;
        return outcome;
    };
    const char* p = path.c_str();

    std::int32_t version = 0;
    if (const StatusCode s = QueryVersion(&version, p); s != StatusOk) {
        return fail("QueryVersion", s, kVersionError, ExitForStatus(s));
    }
    outcome.version = version;
    if (version < kMinimumVersion) {
        return fail("version", StatusOk, kVersionTooOld, ExitCode::kRefused);
    }
    if (const StatusCode s = ResetDevice(p); s != StatusOk) {
        return fail("ResetDevice", s, kResetError, ExitForStatus(s));
    }
    const auto& reset = passwords.resetWrite;
    const auto& factoryWrite = passwords.factoryWrite;
    const auto& factoryRead = passwords.factoryRead;
    if (const StatusCode s =
            SetWritePassword(reset.first.c_str(), reset.second.c_str(), factoryWrite.first.c_str(),
                             factoryWrite.second.c_str(), p);
        s != StatusOk) {
        return fail("SetWritePassword", s, kWritePasswordError, ExitForStatus(s));
    }
    if (const StatusCode s =
            SetReadPassword(factoryRead.first.c_str(), factoryRead.second.c_str(),
                            factoryRead.first.c_str(), factoryRead.second.c_str(), p);
        s != StatusOk) {
        return fail("SetReadPassword", s, kReadPasswordError, ExitForStatus(s));
    }
    outcome.step = "done";
    outcome.message = kSuccess;
    return outcome;
}

Json OutcomeJson(const InitOutcome& outcome) {
    return {
        {"ok", outcome.ok()},
        {"index", outcome.index ? Json(*outcome.index) : Json(nullptr)},
        {"path", outcome.path},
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
               std::to_string(kMinimumVersion);
    }
    return outcome.step + ": " + StatusLabel(outcome.status) + ": " + StatusMeaning(outcome.status);
}

int RunInitOne(const Context& context) {
    const auto passwords = LoadSettings();
    const SelectedDevice device = SelectDevice(context.options);
    Confirm("Initialise " + device.path + "? It is reset and gets the factory passwords.",
            context.options.yes);
    const InitOutcome outcome = Initialise(device.index, device.path, passwords);
    Json doc = OutcomeJson(outcome);
    context.Emit(doc, outcome.message + "\n");
    if (!outcome.ok()) {
        std::cerr << "tokenctl: init: " << FailureDetail(outcome) << '\n';
    }
    return static_cast<int>(outcome.exit);
}

int RunInitAll(const Context& context) {
    if (context.options.index || context.options.path) {
        throw CliError(ExitCode::kUsage, "--all initialises every token; drop --index/--path");
    }
    const auto passwords = LoadSettings();
    const auto paths = ListDevicePaths();
    if (paths.empty()) {
        throw CliError(ExitCode::kNoToken, "no token found", StatusNoDevice);
    }
    Confirm("Initialise all " + std::to_string(paths.size()) +
                " attached tokens? Each is reset and gets the factory passwords.",
            context.options.yes);

    std::vector<InitOutcome> outcomes;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        outcomes.push_back(Initialise(static_cast<long>(i), paths[i], passwords));
    }

    Json results = Json::array();
    std::ostringstream text;
    text << "INDEX  VERSION  RESULT  STEP              STATUS                 PATH\n";
    int failed = 0;
    ExitCode exit = ExitCode::kOk;
    for (const auto& outcome : outcomes) {
        results.push_back(OutcomeJson(outcome));
        if (!outcome.ok()) {
            ++failed;
            if (exit == ExitCode::kOk) {
                exit = outcome.exit;
            }
        }
        char row[128];
        std::snprintf(row, sizeof row, "%-5ld  %-7s  %-6s  %-16s  %-21s  ", *outcome.index,
                      outcome.version ? std::to_string(*outcome.version).c_str() : "-",
                      outcome.ok() ? "ok" : "failed", outcome.step.c_str(),
                      outcome.step == "version" ? "-" : StatusName(outcome.status).c_str());
        text << row << outcome.path << '\n' << "       " << outcome.message << '\n';
    }
    const std::size_t succeeded = outcomes.size() - static_cast<std::size_t>(failed);
    text << succeeded << " of " << outcomes.size() << " tokens initialised\n";
    context.Emit(
        {{"ok", failed == 0}, {"initialised", succeeded}, {"failed", failed}, {"results", results}},
        text.str());
    return static_cast<int>(exit);
}

}  // namespace

void AddInitCommand(CLI::App& app, Context& context, CommandTable& table) {
    auto all = std::make_shared<bool>(false);
    auto* init = app.add_subcommand(
        "init",
        "Initialise like the window tool: version >= 9, reset, factory write and read passwords");
    init->add_flag("--all", *all, "Initialise every attached token, one after another");
    table.Add(init, [&context, all] { return *all ? RunInitAll(context) : RunInitOne(context); });
}

}  // namespace tokenctl
