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

#include "file_lock.h"
#include "state_file.h"
#include "token_descriptor.h"
#include "token_model.h"
#include "uhid_token.h"

namespace {

using tokendev::emulator::FeatureTarget;
using tokendev::token::ClaimedFile;
using tokendev::token::FormatState;
using tokendev::token::LockedFile;
using tokendev::token::ParseState;
using tokendev::token::TokenModel;
using tokendev::token::TokenState;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr std::string_view kUsage =
    "Usage: token-emulator [--uniq TEXT] [--reply-length N] [--id VVVV:PPPP] [STATE_FILE]\n"
    "\n"
    "Creates a 3689:8762 security token as a USB HID device through /dev/uhid and answers its\n"
    "feature reports until it receives SIGTERM or SIGINT.\n"
    "\n"
    "  STATE_FILE        the token's state file, created with the defaults when missing, owned\n"
    "                    by this emulator for its whole run and kept up to date after every\n"
    "                    command; without one the token starts from the defaults and lives in\n"
    "                    memory only\n"
    "  --uniq TEXT       the device's serial number (HID_UNIQ), to tell several tokens apart\n"
    "  --reply-length N  make the reply report (number 1) N bytes long, report number included\n"
    "                    (2 up to the token's report length, which the command report keeps)\n"
    "  --id VVVV:PPPP    present other USB vendor and product numbers (4 hexadecimal digits\n"
    "                    each), a HID device that programs must not take for a token\n"
    "  --help            show this text\n";

// The token held in memory and saved to its state file after every transfer that changed it,
// before the transfer is answered: the file always holds the token as the host last saw it, and
// is replaced atomically, never left half-written. The emulator claims the file for its whole
// run: a second emulator refuses it, and the library's virtual backend sees no token in it, so
// nothing else writes a state that the next save would throw away.
class StateFileTarget final : public FeatureTarget {
  public:
    // Claims and loads the token, creating a missing file with the defaults first; nullptr after
    // printing why not.
    static std::unique_ptr<StateFileTarget> Open(const std::string& path) {
        auto target = std::make_unique<StateFileTarget>();
        for (int round = 0; round < 3; ++round) {
            switch (target->file_.Claim(path)) {
                case ClaimedFile::Status::kClaimed:
                    return target->Load(path) ? std::move(target) : nullptr;
                case ClaimedFile::Status::kTaken:
                    std::fprintf(stderr,
                                 "token-emulator: the state file %s is in use by another "
                                 "token-emulator\n",
                                 path.c_str());
                    return nullptr;
                case ClaimedFile::Status::kMissing:
                    if (LockedFile::CreateIfMissing(path, FormatState(TokenState{})) ==
                        LockedFile::Created::kFailed) {
                        std::fprintf(stderr,
                                     "token-emulator: cannot create the state file %s: %s\n",
                                     path.c_str(), std::strerror(errno));
                        return nullptr;
                    }
                    continue;
                case ClaimedFile::Status::kFailed:
                    break;
            }
            break;
        }
        std::fprintf(stderr, "token-emulator: cannot open the state file %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return nullptr;
    }
    bool SetFeature(std::span<const std::uint8_t> report) override {
        return Apply([&] { return model_.SetFeature(report); });
    }
    bool GetFeature(std::span<std::uint8_t> report) override {
        return Apply([&] { return model_.GetFeature(report); });
    }
    int ReportLength() const { return model_.state().reportLength; }

  private:
    ClaimedFile file_;
    TokenModel model_;

    bool Load(const std::string& path) {
        const auto text = file_.Read(tokendev::token::kMaxStateFileBytes);
        const auto state = text ? ParseState(*text) : std::nullopt;
        if (!state) {
            std::fprintf(stderr, "token-emulator: %s is not a valid state file\n", path.c_str());
            return false;
        }
        model_.state() = *state;
        return true;
    }

    // Runs one transfer; if the change cannot be saved, the token stays as it was and the
    // transfer fails.
    template <typename Step>
    bool Apply(Step step) {
        const TokenState before = model_.state();
        const bool result = step();
        if (model_.state() == before)
            return result;
        if (!file_.Replace(FormatState(model_.state()))) {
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
    std::optional<int> replyLength;
    std::uint16_t vendor = 0x3689;
    std::uint16_t product = 0x8762;
};

// A decimal number of at most 4 digits; nullopt for anything else.
std::optional<int> ParseLength(std::string_view text) {
    if (text.empty() || text.size() > 4)
        return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// "VVVV:PPPP", exactly four hexadecimal digits each; false for anything else.
bool ParseUsbId(std::string_view text, std::uint16_t& vendor, std::uint16_t& product) {
    if (text.size() != 9 || text[4] != ':')
        return false;
    const auto hex = [](std::string_view digits, std::uint16_t& out) {
        unsigned value = 0;
        for (const char c : digits) {
            const int digit = (c >= '0' && c <= '9')   ? c - '0'
                              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                       : -1;
            if (digit < 0)
                return false;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        out = static_cast<std::uint16_t>(value);
        return true;
    };
    return hex(text.substr(0, 4), vendor) && hex(text.substr(5, 4), product);
}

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
        if (arg == "--uniq" || arg == "--reply-length" || arg == "--id") {
            if (i + 1 == argc) {
                std::fprintf(stderr, "token-emulator: %s needs a value\n", argv[i]);
                exitCode = kExitUsage;
                return std::nullopt;
            }
            if (arg == "--uniq") {
                options.uniq = argv[++i];
                continue;
            }
            if (arg == "--id") {
                if (!ParseUsbId(argv[++i], options.vendor, options.product)) {
                    std::fprintf(stderr,
                                 "token-emulator: --id needs VVVV:PPPP in hexadecimal, not %s\n",
                                 argv[i]);
                    exitCode = kExitUsage;
                    return std::nullopt;
                }
                continue;
            }
            options.replyLength = ParseLength(argv[++i]);
            if (!options.replyLength) {
                std::fprintf(stderr, "token-emulator: --reply-length needs a number, not %s\n",
                             argv[i]);
                exitCode = kExitUsage;
                return std::nullopt;
            }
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

int Serve(tokendev::emulator::UhidDevice& device, FeatureTarget& target, int replyLength,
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
        if ((fds[0].revents & POLLIN) && !device.ServeOne(target, replyLength)) {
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
        if (!fileTarget)
            return kExitFailure;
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

    const int replyLength = options->replyLength.value_or(reportLength);
    if (replyLength < 2 || replyLength > reportLength) {
        std::fprintf(stderr,
                     "token-emulator: --reply-length %d is outside 2..%d (the report length)\n",
                     replyLength, reportLength);
        return kExitUsage;
    }

    const int stopFd = StopSignals();
    if (stopFd < 0) {
        std::fprintf(stderr, "token-emulator: signals: %s\n", std::strerror(errno));
        return kExitFailure;
    }

    tokendev::emulator::DeviceIdentity identity;
    identity.uniq = options->uniq;
    identity.vendor = options->vendor;
    identity.product = options->product;
    std::string error;
    auto device = tokendev::emulator::UhidDevice::Create(
        "/dev/uhid", identity, tokendev::emulator::TokenReportDescriptor(reportLength, replyLength),
        error);
    if (!device) {
        std::fprintf(stderr, "token-emulator: %s\n", error.c_str());
        close(stopFd);
        return kExitFailure;
    }
    const int result = Serve(*device, *target, replyLength, stopFd);
    close(stopFd);
    return result;  // the device is destroyed as it goes out of scope
}
