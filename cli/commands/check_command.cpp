// SPDX-License-Identifier: MIT
// `check`: does a token keep the contract the library and the tool rely on? One pass/fail row per
// property; whatever the check changes (a stretch of user memory, the write password) it puts
// back. Works the same against a real token, a virtual token and token-emulator.
#include <array>
#include <functional>
#include <sstream>
#include <variant>

#include <password_settings.h>

#include "../arguments.h"
#include "../exit_codes.h"
#include "../interruption.h"
#include "../progress.h"
#include "../report_trace.h"
#include "../secrets.h"
#include "../status_text.h"
#include "../token_selection.h"
#include "commands.h"

namespace tokenctl {
namespace {

// The span the memory properties use: it crosses a 16-byte page boundary and by default ends at
// the last user address, where off-by-one faults show.
constexpr long kSpan = 24;
constexpr long kDefaultAddress = 496 - kSpan;
constexpr int kMinReportLength = 22;

struct CheckOptions {
    std::optional<std::string> address;
    bool destructive = false;
};

// kRefused: the token refused the password the user gave, at its first use. That says the
// password is wrong, not that the token breaks the contract.
enum class Outcome { kPass, kFail, kNotRun, kRefused };

struct Row {
    std::string name;
    Outcome outcome = Outcome::kFail;
    std::string detail;

    bool pass() const { return outcome == Outcome::kPass; }
};

const char* Label(Outcome outcome) {
    switch (outcome) {
        case Outcome::kPass:
            return "PASS";
        case Outcome::kFail:
            return "FAIL";
        case Outcome::kNotRun:
            return "NOT RUN";
        case Outcome::kRefused:
            return "REFUSED";
    }
    return "FAIL";
}

const char* JsonResult(Outcome outcome) {
    switch (outcome) {
        case Outcome::kPass:
            return "pass";
        case Outcome::kFail:
            return "fail";
        case Outcome::kNotRun:
            return "not run";
        case Outcome::kRefused:
            return "refused";
    }
    return "fail";
}

using Bytes = std::vector<std::uint8_t>;

class Checker {
  public:
    Checker(const std::string& path, const Password& password, long address, ReportTrace* tracer)
        : path_(path),
          password_(password),
          address_(static_cast<std::int16_t>(address)),
          tracer_(tracer) {}

    const std::vector<Row>& rows() const { return rows_; }

    bool CheckQueries() {
        const TokenInfo info = QueryTokenInfo(path_);
        if (info.failure != StatusOk) {
            return Add("queries answer", Outcome::kFail,
                       info.failedQuery + ": " + StatusLabel(info.failure));
        }
        return Add("queries answer", Outcome::kPass,
                   "version " + std::to_string(*info.version) + ", id " + Hex32(*info.idFirst) +
                       " " + Hex32(*info.idSecond) + ", aux " + std::to_string(*info.aux));
    }

    // Reads what the span holds and proves that the password authorises a write (the span's
    // first byte written with its own value). False when the later properties cannot run.
    bool CheckAccess() {
        const char* name = "password accepted";
        original_.assign(kSpan, 0);
        const long readBefore = tracer_ != nullptr ? tracer_->counts().bytesReadByByte : -1;
        StatusCode s = ReadBytes(original_.data(), address_, kSpan, password_.first(),
                                 password_.second(), path_.c_str());
        if (s != StatusOk) {
            // Refused at the first byte: the password is wrong. Refused later, after the same
            // password read earlier bytes, the token judged it differently from byte to byte.
            const bool first =
                tracer_ != nullptr && tracer_->counts().bytesReadByByte == readBefore;
            if (s == StatusReadRefused && first) {
                passwordRefused_ = true;
                return Add(name, Outcome::kRefused,
                           "the token refused the password given at the first read (ReadBytes: " +
                               StatusLabel(s) + ")");
            }
            return Add(name, Outcome::kFail, "ReadBytes: " + StatusLabel(s));
        }
        s = WriteByte(original_[0], address_, password_.first(), password_.second(), path_.c_str());
        if (s == StatusWriteRefused) {
            // It reads but does not write: a read password, not the write password.
            passwordRefused_ = true;
            return Add(name, Outcome::kRefused,
                       "the password given reads, but the token refused it for a write "
                       "(WriteByte: " +
                           StatusLabel(s) + "); the check needs the write password");
        }
        if (s != StatusOk) {
            return Add(name, Outcome::kFail, "WriteByte: " + StatusLabel(s));
        }
        return Add(name, Outcome::kPass, "reads and writes are authorised");
    }

    bool passwordRefused() const { return passwordRefused_; }

    // Byte and block commands address the same user bytes, in both directions.
    void CheckAliasing() {
        const Bytes viaBlock = Pattern(0xA5);
        StatusCode s = WriteBlock(viaBlock.data(), address_, kSpan, password_.first(),
                                  password_.second(), path_.c_str());
        Bytes seen(kSpan, 0);
        if (s == StatusOk) {
            s = ReadBytes(seen.data(), address_, kSpan, password_.first(), password_.second(),
                          path_.c_str());
        }
        AddComparison("block write, byte read", s, viaBlock, seen);

        const Bytes viaBytes = Pattern(0x5A);
        s = WriteBytes(viaBytes.data(), address_, kSpan, password_.first(), password_.second(),
                       path_.c_str());
        seen.assign(kSpan, 0);
        if (s == StatusOk) {
            s = ReadBlock(seen.data(), address_, kSpan, password_.first(), password_.second(),
                          path_.c_str());
        }
        AddComparison("byte write, block read", s, viaBytes, seen);

        s = WriteBytes(original_.data(), address_, kSpan, password_.first(), password_.second(),
                       path_.c_str());
        seen.assign(kSpan, 0);
        if (s == StatusOk) {
            s = ReadBytes(seen.data(), address_, kSpan, password_.first(), password_.second(),
                          path_.c_str());
        }
        if (s != StatusOk) {
            Add("memory restored", Outcome::kFail, StatusLabel(s));
        } else {
            Add("memory restored", seen == original_ ? Outcome::kPass : Outcome::kFail,
                seen == original_ ? "the span holds what it held" : "the span reads back changed");
        }
    }

    // A byte written into the write-password field counts at once: the password is changed byte
    // by byte (each write authorised by the field as the previous writes left it) and back.
    void CheckPasswordCountsAtOnce() {
        Password::Bytes flipped = password_.bytes();
        for (auto& b : flipped) {
            b = static_cast<std::uint8_t>(b ^ 0xFF);
        }
        const Password changed(flipped);
        const char* name = "write password counts at once";
        StatusCode s = SetWritePassword(password_.first(), password_.second(), changed.first(),
                                        changed.second(), path_.c_str());
        if (s != StatusOk) {
            Add(name, Outcome::kFail, "SetWritePassword: " + StatusLabel(s));
            Recover(changed);
            return;
        }
        const StatusCode withNew =
            WriteByte(original_[0], address_, changed.first(), changed.second(), path_.c_str());
        const StatusCode withOld =
            WriteByte(original_[0], address_, password_.first(), password_.second(), path_.c_str());
        const StatusCode back =
            SetWritePassword(changed.first(), changed.second(), password_.first(),
                             password_.second(), path_.c_str());
        if (withNew != StatusOk) {
            Add(name, Outcome::kFail, "the new password was refused: " + StatusLabel(withNew));
        } else if (withOld == StatusOk) {
            Add(name, Outcome::kFail, "the old password was still accepted");
        } else if (back != StatusOk) {
            Add(name, Outcome::kFail, "changing it back failed: " + StatusLabel(back));
        } else {
            Add(name, Outcome::kPass,
                "changed byte by byte and back; the old password was refused meanwhile");
        }
        if (back != StatusOk) {
            Recover(changed);
        } else {
            Add("write password restored", Outcome::kPass, "the original write password is back");
        }
    }

    // A reset gives back the reset write password; the original is then set again.
    void CheckReset(const tokendev::settings::PasswordPair& resetPassword) {
        const char* name = "reset gives the reset write password";
        const StatusCode s = ResetDevice(path_.c_str());
        if (s != StatusOk) {
            Add(name, Outcome::kFail, "ResetDevice: " + StatusLabel(s));
            return;
        }
        const StatusCode back =
            SetWritePassword(resetPassword.first.c_str(), resetPassword.second.c_str(),
                             password_.first(), password_.second(), path_.c_str());
        if (back != StatusOk) {
            Add(name, Outcome::kFail,
                "the reset write password was refused: " + StatusLabel(back) +
                    "; the write password is now whatever the reset left");
            return;
        }
        Add(name, Outcome::kPass, "the reset write password authorised setting the original back");
    }

    void AddReportLength(const ReportCounts& counts) {
        const int shortest =
            counts.shortestOutgoing == 0
                ? counts.shortestIncoming
                : (counts.shortestIncoming == 0
                       ? counts.shortestOutgoing
                       : std::min(counts.shortestOutgoing, counts.shortestIncoming));
        if (counts.reports == 0) {
            Add("report length >= 22", Outcome::kFail, "no report was exchanged");
            return;
        }
        Add("report length >= 22", shortest >= kMinReportLength ? Outcome::kPass : Outcome::kFail,
            "shortest report " + std::to_string(shortest) + " bytes over " +
                std::to_string(counts.reports) + " reports");
    }

    void Skip(const std::string& name, const std::string& why) { Add(name, Outcome::kNotRun, why); }

  private:
    bool Add(const std::string& name, Outcome outcome, const std::string& detail) {
        rows_.push_back({name, outcome, detail});
        return outcome == Outcome::kPass;
    }

    Bytes Pattern(std::uint8_t seed) const {
        Bytes pattern(kSpan);
        for (long i = 0; i < kSpan; ++i) {
            // Differs from what was there in every byte.
            pattern[i] = static_cast<std::uint8_t>(original_[i] ^ seed ^ (i * 7));
            if (pattern[i] == original_[i]) {
                pattern[i] = static_cast<std::uint8_t>(~original_[i]);
            }
        }
        return pattern;
    }

    void AddComparison(const std::string& name, StatusCode status, const Bytes& wanted,
                       const Bytes& seen) {
        if (status != StatusOk) {
            Add(name, Outcome::kFail, StatusLabel(status));
            return;
        }
        for (long i = 0; i < kSpan; ++i) {
            if (wanted[i] != seen[i]) {
                Add(name, Outcome::kFail,
                    "address " + std::to_string(address_ + i) + " reads back " +
                        HexString(std::span(&seen[i], 1)) + ", not " +
                        HexString(std::span(&wanted[i], 1)));
                return;
            }
        }
        Add(name, Outcome::kPass, std::to_string(kSpan) + " bytes at " + std::to_string(address_));
    }

    // After a change that stopped part-way the field holds the changed bytes 0..k-1 and the
    // original ones from k on, for some k; try each until one authorises setting the original.
    // A wrong guess is refused at its first byte and changes nothing.
    void Recover(const Password& changed) {
        const auto original = password_.bytes();
        const auto target = changed.bytes();
        for (int k = 0; k <= 8; ++k) {
            Password::Bytes mixed = original;
            for (int i = 0; i < k; ++i) {
                mixed[i] = target[i];
            }
            const Password guess(mixed);
            if (SetWritePassword(guess.first(), guess.second(), password_.first(),
                                 password_.second(), path_.c_str()) == StatusOk) {
                Add("write password restored", Outcome::kPass,
                    "the original write password is back");
                return;
            }
        }
        Add("write password restored", Outcome::kFail,
            "could not set the original write password back; reset the token");
    }

    std::string path_;
    Password password_;
    std::int16_t address_;
    ReportTrace* tracer_;
    bool passwordRefused_ = false;
    Bytes original_;
    std::vector<Row> rows_;
};

long CheckAddress(const CheckOptions& options) {
    return options.address ? ParseInteger(*options.address, 0, kDefaultAddress, "--address")
                           : kDefaultAddress;
}

// The reset write password of the settings, for --destructive; before any token is touched.
std::optional<tokendev::settings::PasswordPair> ResetPassword(const CheckOptions& options) {
    if (!options.destructive) {
        return std::nullopt;
    }
    auto loaded = tokendev::settings::LoadPasswordSettings();
    if (const auto* error = std::get_if<tokendev::settings::SettingsError>(&loaded)) {
        throw CliError(ExitCode::kSettings, "password settings: " + error->Describe());
    }
    return std::get<tokendev::settings::PasswordSettings>(loaded).resetWrite;
}

// The properties that change the token, in order. Each runs whole, restore included, whatever
// signal comes; a signal stops the run before the next one.
void CheckChanges(Checker& checker,
                  const std::optional<tokendev::settings::PasswordPair>& resetPassword,
                  StepProgress& progress) {
    std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"memory", [&] { checker.CheckAliasing(); }},
        {"write password", [&] { checker.CheckPasswordCountsAtOnce(); }},
    };
    if (resetPassword) {
        steps.emplace_back("reset", [&] { checker.CheckReset(*resetPassword); });
    }
    for (const auto& [name, step] : steps) {
        if (PendingSignal() != 0) {
            return;
        }
        progress.Step(name);
        const SignalHold hold;
        step();
    }
}

// The rows that cannot run once the token does not answer or the password is not accepted.
void SkipChanges(Checker& checker, bool answers, bool destructive) {
    const std::string why = !answers                    ? "not run: the token does not answer"
                            : checker.passwordRefused() ? "not run: the password was refused"
                                                        : "not run: the password was not accepted";
    if (!answers) {
        checker.Skip("password accepted", why);
    }
    for (const char* name : {"block write, byte read", "byte write, block read", "memory restored",
                             "write password counts at once", "write password restored"}) {
        checker.Skip(name, why);
    }
    if (destructive) {
        checker.Skip("reset gives the reset write password", why);
    }
}

// Runs every property in order; returns the signal that stopped the check, or 0.
int CheckProperties(const Context& context, Checker& checker,
                    const std::optional<tokendev::settings::PasswordPair>& resetPassword) {
    // From here a signal stops the check between properties.
    const StopPoints stops;
    // About 300 commands: seconds on a real token, so the terminal shows which part runs.
    StepProgress progress(context.ShowsProgress(), "check: ", resetPassword ? 5 : 4);
    progress.Step("queries");
    const bool answers = checker.CheckQueries();
    if (answers && PendingSignal() == 0) {
        progress.Step("password");
    }
    const bool access = answers && PendingSignal() == 0 && checker.CheckAccess();
    if (access) {
        CheckChanges(checker, resetPassword, progress);
    } else if (PendingSignal() == 0) {
        SkipChanges(checker, answers, resetPassword.has_value());
    }
    const int interrupted = PendingSignal();
    progress.Done();
    if (context.tracer != nullptr && interrupted == 0) {
        checker.AddReportLength(context.tracer->counts());
    }
    return interrupted;
}

// The verdict: its last line, and the error when there is one.
struct Verdict {
    std::string line;
    std::optional<CliError> error;
};

Verdict Judge(const Checker& checker, int interrupted) {
    bool allPass = true;
    std::string failing;
    for (const Row& row : checker.rows()) {
        allPass = allPass && row.pass();
        if (row.outcome == Outcome::kFail) {
            failing += (failing.empty() ? "" : ", ") + row.name;
        }
    }
    if (interrupted != 0) {
        return {"interrupted by " + SignalName(interrupted) +
                    " before every property was checked; what the check changed is back as it "
                    "was",
                std::nullopt};
    }
    if (checker.passwordRefused()) {
        // The refusal's exit code, as any command the token refused.
        const std::string why =
            "the password is wrong: the token refused it, so the contract was not checked";
        return {why + " (give the token's write password)", CliError(ExitCode::kRefused, why)};
    }
    if (!allPass) {
        return {"the token breaks the contract",
                CliError(ExitCode::kCheckFailed, "the token breaks the contract: " + failing)};
    }
    return {"the token keeps the contract", std::nullopt};
}

void EmitReport(const Context& context, const Checker& checker, const std::string& path,
                long address, bool destructive, int interrupted, const Verdict& verdict) {
    Json properties = Json::array();
    std::ostringstream text;
    for (const Row& row : checker.rows()) {
        properties.push_back({{"name", row.name},
                              {"pass", row.pass()},
                              {"result", JsonResult(row.outcome)},
                              {"detail", row.detail}});
        char line[64];
        std::snprintf(line, sizeof line, "%-7s  %-36s", Label(row.outcome), row.name.c_str());
        text << line << (row.detail.empty() ? "" : "  ") << row.detail << '\n';
    }
    text << verdict.line << '\n';
    Json doc = {{"ok", !verdict.error && interrupted == 0},
                {"path", path},
                {"address", address},
                {"destructive", destructive},
                {"properties", properties}};
    if (checker.passwordRefused()) {
        doc["passwordRefused"] = true;
    }
    if (interrupted != 0) {
        MarkInterrupted(doc, interrupted);
    } else if (verdict.error) {
        doc["error"] = ErrorJson(*verdict.error);
    }
    context.Emit(doc, text.str());
}

int RunCheck(const Context& context, const CheckOptions& options) {
    const long address = CheckAddress(options);
    const auto resetPassword = ResetPassword(options);
    const SelectedDevice device = SelectDevice(context.options);
    const Password password =
        ObtainPassword({"write password", kPasswordVariable, context.options.passwordFile});
    if (options.destructive) {
        Confirm("Reset " + device.path + " as part of the check?", context.options.yes);
    }
    if (context.tracer != nullptr) {
        context.tracer->ResetCounts();
    }
    Checker checker(device.path, password, address, context.tracer);
    const int interrupted = CheckProperties(context, checker, resetPassword);
    const Verdict verdict = Judge(checker, interrupted);
    EmitReport(context, checker, device.path, address, options.destructive, interrupted, verdict);
    return static_cast<int>(verdict.error ? verdict.error->code() : ExitCode::kOk);
}

}  // namespace

void AddCheckCommand(CLI::App& app, Context& context, CommandTable& table) {
    auto options = std::make_shared<CheckOptions>();
    auto* check = app.add_subcommand(
        "check",
        "Verify that the token keeps the token contract (pass/fail per property). For a moment it "
        "changes the write password and the 24 user bytes at --address (472..495) and puts both "
        "back; Ctrl+C waits until they are back, then stops the check (exit 130)");
    check
        ->add_option("--address", options->address,
                     "First of the 24 user bytes the memory properties use (default 472)")
        ->type_name("UINT");
    check->add_flag("--destructive", options->destructive,
                    "Also reset the token and check that the reset write password works");
    check
        ->add_option("--password-file", context.options.passwordFile,
                     "Read the write password from FILE (mode 0600)")
        ->type_name("FILE");
    table.Add(check, [&context, options] { return RunCheck(context, *options); });
}

}  // namespace tokenctl
