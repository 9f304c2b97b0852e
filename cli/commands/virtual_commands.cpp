// SPDX-License-Identifier: MIT
// `virtual create` and `virtual show`: state files of virtual tokens (the tokens the library sees
// when TOKENDEV_VIRTUAL names them). The passwords in a state file are never shown.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <state_file.h>

#include "../arguments.h"
#include "../exit_codes.h"
#include "../token_selection.h"
#include "commands.h"

namespace tokenctl {
namespace {

namespace soft_token = tokendev::soft_token;

constexpr std::size_t kMaxStateFile = 64 * 1024;

struct CreateOptions {
    std::string file;
    std::optional<std::string> version;
    std::optional<std::string> identity;
    std::optional<std::string> aux;
    std::optional<std::string> reportLength;
    bool refuseBlock = false;
    bool refuseReset = false;
    std::optional<std::string> refuseWriteAt;
    std::optional<std::string> loseReplyAt;
    bool force = false;
};

Json StateJson(const soft_token::TokenState& state) {
    return {{"version", state.version},
            {"id", {{"first", Hex32(state.idFirst)}, {"second", Hex32(state.idSecond)}}},
            {"aux", state.aux},
            {"reportLength", state.reportLength},
            {"faults",
             {{"refuseBlock", state.faults.refuseBlock},
              {"refuseReset", state.faults.refuseReset},
              {"refuseWriteAt", state.faults.refuseWriteAt},
              {"loseReplyAt", state.faults.loseReplyAt}}},
            {"commandCount", state.commandCount},
            {"writeCount", state.writeCount}};
}

std::string StateText(const std::string& file, const soft_token::TokenState& state) {
    std::ostringstream text;
    text << "file           " << file << '\n'
         << "version        " << state.version << '\n'
         << "id             " << Hex32(state.idFirst) << ' ' << Hex32(state.idSecond) << '\n'
         << "aux            " << static_cast<int>(state.aux) << '\n'
         << "report length  " << state.reportLength << '\n'
         << "faults         refuse-block=" << (state.faults.refuseBlock ? 1 : 0)
         << " refuse-reset=" << (state.faults.refuseReset ? 1 : 0)
         << " refuse-write-at=" << state.faults.refuseWriteAt
         << " lose-reply-at=" << state.faults.loseReplyAt << '\n'
         << "commands       " << state.commandCount << " (" << state.writeCount << " writes)\n";
    return text.str();
}

// An identity of its own for each new token, as real tokens have: the first half of the default
// identity and a random second half, so that --id tells tokens made one after the other apart.
void GiveOwnIdentity(soft_token::TokenState& state) {
    std::random_device random;
    std::uint32_t second = 0;
    while (second == 0) {
        second = static_cast<std::uint32_t>(random());
    }
    state.idSecond = second;
}

int RunCreate(const Context& context, const CreateOptions& options) {
    soft_token::TokenState state;
    GiveOwnIdentity(state);
    if (options.version) {
        state.version = static_cast<int>(ParseInteger(*options.version, 0, 255, "--version"));
    }
    if (options.identity) {
        std::tie(state.idFirst, state.idSecond) = ParseIdentity(*options.identity, "--id");
    }
    if (options.aux) {
        state.aux = static_cast<std::uint8_t>(ParseInteger(*options.aux, 0, 255, "--aux"));
    }
    if (options.reportLength) {
        state.reportLength = static_cast<int>(ParseInteger(
            *options.reportLength, 1, soft_token::kMaxReportLength, "--report-length"));
    }
    state.faults.refuseBlock = options.refuseBlock;
    state.faults.refuseReset = options.refuseReset;
    if (options.refuseWriteAt) {
        state.faults.refuseWriteAt = static_cast<std::uint32_t>(
            ParseInteger(*options.refuseWriteAt, 0, 4294967295LL, "--refuse-write-at"));
    }
    if (options.loseReplyAt) {
        state.faults.loseReplyAt = static_cast<std::uint32_t>(
            ParseInteger(*options.loseReplyAt, 0, 4294967295LL, "--lose-reply-at"));
    }

    struct stat info {};
#if defined(_WIN32)
    // Windows has no symbolic links in the C runtime's sense: stat sees the name itself.
    if (!options.force && ::stat(options.file.c_str(), &info) == 0) {
#else
    if (!options.force && ::lstat(options.file.c_str(), &info) == 0) {
#endif
        throw CliError(ExitCode::kUsage, options.file + " exists; pass --force to replace it");
    }
    if (!soft_token::StateFileToken(options.file).Store(state)) {
        throw CliError(ExitCode::kIoFailure, options.file + ": cannot write the state file");
    }
    context.Emit({{"ok", true}, {"file", options.file}, {"state", StateJson(state)}},
                 "created " + options.file + "\n" + StateText(options.file, state));
    return 0;
}

// The state file's text, at most kMaxStateFile + 1 bytes of it.
std::string ReadStateFile(const std::string& file) {
#if defined(_WIN32)
    const int fd = ::open(file.c_str(), O_RDONLY | O_BINARY);
#else
    // O_NONBLOCK: a FIFO must not hang the program before the regular-file check refuses it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
#endif
    if (fd < 0) {
        throw CliError(ExitCode::kIoFailure, file + ": " + std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw CliError(ExitCode::kUsage, file + " is not a regular file");
    }
    std::string text(kMaxStateFile + 1, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            throw CliError(ExitCode::kIoFailure, file + ": " + std::strerror(error));
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(used);
    return text;
}

int RunShow(const Context& context, const std::string& file) {
    const std::string text = ReadStateFile(file);
    const auto state = text.size() > kMaxStateFile ? std::nullopt : soft_token::ParseState(text);
    if (!state) {
        throw CliError(ExitCode::kUsage, file + " is not a valid virtual token state file");
    }
    context.Emit({{"ok", true}, {"file", file}, {"state", StateJson(*state)}},
                 StateText(file, *state));
    return 0;
}

}  // namespace

void AddVirtualCommands(CLI::App& app, Context& context, CommandTable& table) {
    auto* group = app.add_subcommand(
        "virtual", "Create or show virtual token state files (see TOKENDEV_VIRTUAL)");
    group->require_subcommand(1);

    auto create = std::make_shared<CreateOptions>();
    auto* createCmd = group->add_subcommand("create", "Create a virtual token's state file");
    createCmd->add_option("file", create->file, "State file to create")
        ->type_name("FILE")
        ->required();
    createCmd->add_option("--version", create->version, "Version the token reports (0..255)")
        ->type_name("UINT");
    createCmd
        ->add_option("--id", create->identity,
                     "Identity, e.g. \"544B0001 00000001\" (default: 544B0001 and a random second "
                     "half, one of its own for each token)")
        ->type_name("ID");
    createCmd->add_option("--aux", create->aux, "Aux byte (0..255)")->type_name("UINT");
    createCmd
        ->add_option("--report-length", create->reportLength,
                     "Feature report length, report number included")
        ->type_name("UINT");
    createCmd->add_flag("--refuse-block", create->refuseBlock, "Fault: refuse block commands");
    createCmd->add_flag("--refuse-reset", create->refuseReset, "Fault: refuse the reset");
    createCmd
        ->add_option("--refuse-write-at", create->refuseWriteAt,
                     "Fault: refuse the k-th write command (0 = never)")
        ->type_name("UINT");
    createCmd
        ->add_option("--lose-reply-at", create->loseReplyAt,
                     "Fault: lose the reply to the k-th command (0 = never)")
        ->type_name("UINT");
    createCmd->add_flag("--force", create->force, "Replace an existing file");
    table.Add(createCmd, [&context, create] { return RunCreate(context, *create); },
              {.reachesTokens = false, .awaitsAnswers = false});

    auto showFile = std::make_shared<std::string>();
    auto* showCmd = group->add_subcommand("show", "Show a virtual token's state (no passwords)");
    showCmd->add_option("file", *showFile, "State file")->type_name("FILE")->required();
    table.Add(showCmd, [&context, showFile] { return RunShow(context, *showFile); },
              {.reachesTokens = false, .awaitsAnswers = false});
}

}  // namespace tokenctl
