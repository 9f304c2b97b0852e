// SPDX-License-Identifier: MIT
// token-emulator: a 3689:8762 token as a real kernel HID device, through /dev/uhid.
//
// Every program on the machine then sees a hidraw token. The token's memory lives in a state file
// (the virtual token's format, so a token can move between the two) or, without one, in memory.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state_file.h"
#include "token_descriptor.h"
#include "token_model.h"
#include "uhid_token.h"

namespace {

using tokendev::emulator::FeatureTarget;
using tokendev::token::StateFileToken;
using tokendev::token::TokenModel;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kUsage =
    "Usage: token-emulator [--uniq TEXT] [STATE_FILE]\n"
    "\n"
    "Creates a 3689:8762 security token as a USB HID device through /dev/uhid and answers its\n"
    "feature reports until it receives SIGTERM or SIGINT.\n"
    "\n"
    "  STATE_FILE   the token's state file, created with the defaults when missing and kept up\n"
    "               to date after every command; without one the token starts from the\n"
    "               defaults and lives in memory only\n"
    "  --uniq TEXT  the device's serial number (HID_UNIQ), to tell several tokens apart\n"
    "  --help       show this text\n";

// The token held in memory and saved to its state file after every transfer that changed it,
// before the transfer is answered: the file always holds the token as the host last saw it, and
// is replaced atomically, never left half-written. While the emulator runs it owns the file.
class StateFileTarget final : public FeatureTarget {
  public:
    // Loads the token, creating a missing file with the defaults; nullopt when the file cannot
    // be read or is corrupt.
    static std::unique_ptr<StateFileTarget> Open(std::string path) {
        StateFileToken file(std::move(path));
        auto state = file.Load();
        if (!state)
            return nullptr;
        return std::make_unique<StateFileTarget>(std::move(file), *state);
    }
    StateFileTarget(StateFileToken file, const tokendev::token::TokenState& state)
        : file_(std::move(file)), model_(state) {}
    bool SetFeature(std::span<const std::uint8_t> report) override {
        return Apply([&] { return model_.SetFeature(report); });
    }
    bool GetFeature(std::span<std::uint8_t> report) override {
        return Apply([&] { return model_.GetFeature(report); });
    }
    int ReportLength() const { return model_.state().reportLength; }

  private:
    StateFileToken file_;
    TokenModel model_;

    // Runs one transfer; if the change cannot be saved, the token stays as it was and the
    // transfer fails.
    template <typename Step>
    bool Apply(Step step) {
        const tokendev::token::TokenState before = model_.state();
        const bool result = step();
        if (model_.state() == before)
            return result;
        if (!file_.Store(model_.state())) {
            model_.state() = before;
            return false;
        }
        return result;
    }
};

class MemoryTarget final : public FeatureTarget {
  public:
    bool SetFeature(std::span<const std::uint8_t> report) override {
        return model_.SetFeature(report);
    }
    bool GetFeature(std::span<std::uint8_t> report) override { return model_.GetFeature(report); }
    int ReportLength() const { return model_.state().reportLength; }

  private:
    TokenModel model_;
};

struct Options {
    std::optional<std::string> stateFile;
    std::string uniq;
};

// nullopt after printing help (exit code in exitCode) or a usage error.
std::optional<Options> ParseOptions(int argc, char** argv, int& exitCode) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage.data(), stdout);
            exitCode = 0;
            return std::nullopt;
        }
        if (arg == "--uniq") {
            if (i + 1 == argc) {
                std::fputs("token-emulator: --uniq needs a value\n", stderr);
                exitCode = kExitUsage;
                return std::nullopt;
            }
            options.uniq = argv[++i];
        } else if (arg.starts_with("--uniq=")) {
            options.uniq = std::string(arg.substr(7));
        } else if (arg.starts_with("-") && arg != "-") {
            std::fprintf(stderr, "token-emulator: unknown option %s\n%s", argv[i], kUsage.data());
            exitCode = kExitUsage;
            return std::nullopt;
        } else if (options.stateFile) {
            std::fprintf(stderr, "token-emulator: more than one state file\n%s", kUsage.data());
            exitCode = kExitUsage;
            return std::nullopt;
        } else {
            options.stateFile = std::string(arg);
        }
    }
    return options;
}

// A signalfd for SIGTERM and SIGINT, which are blocked from now on so that they only end the
// serving loop between two transfers.
int StopSignals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    if (sigprocmask(SIG_BLOCK, &stops, nullptr) != 0)
        return -1;
    return signalfd(-1, &stops, SFD_CLOEXEC);
}

int Serve(tokendev::emulator::UhidDevice& device, FeatureTarget& target, int reportLength,
          int stopFd) {
    for (;;) {
        pollfd fds[2] = {{device.fd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "token-emulator: poll: %s\n", std::strerror(errno));
            return kExitFailure;
        }
        if (fds[1].revents & POLLIN)
            return 0;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            std::fputs("token-emulator: the uhid device failed\n", stderr);
            return kExitFailure;
        }
        if ((fds[0].revents & POLLIN) && !device.ServeOne(target, reportLength)) {
            std::fprintf(stderr, "token-emulator: uhid: %s\n", std::strerror(errno));
            return kExitFailure;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int exitCode = 0;
    const auto options = ParseOptions(argc, argv, exitCode);
    if (!options)
        return exitCode;

    std::unique_ptr<FeatureTarget> target;
    int reportLength = 0;
    if (options->stateFile) {
        auto fileTarget = StateFileTarget::Open(*options->stateFile);
        if (!fileTarget) {
            std::fprintf(stderr, "token-emulator: cannot read the state file %s\n",
                         options->stateFile->c_str());
            return kExitFailure;
        }
        reportLength = fileTarget->ReportLength();
        target = std::move(fileTarget);
    } else {
        auto memoryTarget = std::make_unique<MemoryTarget>();
        reportLength = memoryTarget->ReportLength();
        target = std::move(memoryTarget);
    }
    // One payload byte at least; at most what one uhid transfer carries.
    if (reportLength < 2 || reportLength > UHID_DATA_MAX) {
        std::fprintf(stderr, "token-emulator: unusable report length %d\n", reportLength);
        return kExitFailure;
    }

    const int stopFd = StopSignals();
    if (stopFd < 0) {
        std::fprintf(stderr, "token-emulator: signals: %s\n", std::strerror(errno));
        return kExitFailure;
    }

    tokendev::emulator::DeviceIdentity identity;
    identity.uniq = options->uniq;
    std::string error;
    auto device = tokendev::emulator::UhidDevice::Create(
        "/dev/uhid", identity, tokendev::emulator::TokenReportDescriptor(reportLength), error);
    if (!device) {
        std::fprintf(stderr, "token-emulator: %s\n", error.c_str());
        close(stopFd);
        return kExitFailure;
    }
    const int result = Serve(*device, *target, reportLength, stopFd);
    close(stopFd);
    return result;  // the device is destroyed as it goes out of scope
}
