// SPDX-License-Identifier: MIT
// token-emulator: a 3689:8762 token as a real kernel HID device, through /dev/uhid or, with
// --usbip, as a USB device on the kernel's USB/IP virtual host controller (usbcore and usbhid
// then stand between the host's programs and the token, as with a real token).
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
#include <vector>

#include "file_lock.h"
#include "reply_faults.h"
#include "state_file.h"
#include "token_descriptor.h"
#include "token_model.h"
#include "uhid_token.h"
#include "usbip_device.h"
#include "usbip_server.h"
#include "usbip_vhci.h"
#include "usbip_wire.h"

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
    "Usage: token-emulator [--usbip | --listen ADDRESS[:PORT]] [--uniq TEXT] [--reply-length N]\n"
    "                      [--id VVVV:PPPP] [--short-reply N] [--stall | --no-answer]\n"
    "                      [STATE_FILE]\n"
    "\n"
    "Creates a 3689:8762 security token as a USB HID device through /dev/uhid (or, with\n"
    "--usbip, on the USB/IP virtual host controller; with --listen, exported to USB/IP\n"
    "clients over TCP) and answers its feature reports until it receives SIGTERM or SIGINT.\n"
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
    "  --usbip           attach the token as a full-speed USB device to vhci_hcd (needs root\n"
    "                    and the vhci-hcd module); it is detached again when the emulator ends\n"
    "  --listen ADDRESS[:PORT]\n"
    "                    serve the token as a USB/IP server (as usbipd does) on ADDRESS, port\n"
    "                    3240 unless given ([ADDRESS] for IPv6); a client attaches it with\n"
    "                    'usbip attach -r ADDRESS -b 1-1', one client at a time. No root\n"
    "                    needed; USB/IP has no authentication or encryption\n"
    "  --short-reply N   answer every fetch of a reply with only its first N bytes (0 up to the\n"
    "                    reply report's length)\n"
    "  --stall           fail every fetch of a reply (a STALL with --usbip, an error through\n"
    "                    uhid); commands are still carried out\n"
    "  --no-answer       never answer a fetch of a reply: the kernel gives up after its timeout\n"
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
    bool usbip = false;
    std::optional<tokendev::emulator::ListenAddress> listen;
    tokendev::emulator::ReplyFaults faults;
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
        if (arg == "--usbip") {
            options.usbip = true;
        } else if (arg == "--stall") {
            options.faults.stall = true;
        } else if (arg == "--no-answer") {
            options.faults.noAnswer = true;
        } else if (arg == "--uniq" || arg == "--reply-length" || arg == "--short-reply" ||
                   arg == "--id" || arg == "--listen") {
            if (i + 1 == argc) {
                std::fprintf(stderr, "token-emulator: %s needs a value\n", argv[i]);
                exitCode = kExitUsage;
                return std::nullopt;
            }
            if (arg == "--uniq") {
                options.uniq = argv[++i];
                continue;
            }
            if (arg == "--listen") {
                options.listen = tokendev::emulator::ParseListenAddress(argv[++i]);
                if (!options.listen) {
                    std::fprintf(stderr,
                                 "token-emulator: --listen needs ADDRESS[:PORT] (an IPv6 address "
                                 "in brackets), not %s\n",
                                 argv[i]);
                    exitCode = kExitUsage;
                    return std::nullopt;
                }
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
            const auto length = ParseLength(argv[++i]);
            if (!length) {
                std::fprintf(stderr, "token-emulator: %s needs a number, not %s\n", argv[i - 1],
                             argv[i]);
                exitCode = kExitUsage;
                return std::nullopt;
            }
            (arg == "--reply-length" ? options.replyLength : options.faults.shortReply) = length;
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
    if (options.usbip && options.listen) {
        std::fputs("token-emulator: --usbip and --listen exclude each other\n", stderr);
        exitCode = kExitUsage;
        return std::nullopt;
    }
    if (options.faults.stall && options.faults.noAnswer) {
        std::fputs("token-emulator: --stall and --no-answer exclude each other\n", stderr);
        exitCode = kExitUsage;
        return std::nullopt;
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

// Waits for the device file or a stop signal; false after printing why when poll fails.
enum class Wake { kDevice, kStop, kFailed, kGone };
Wake WaitFor(int fd, int stopFd) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "token-emulator: poll: %s\n", std::strerror(errno));
            return Wake::kFailed;
        }
        if (fds[1].revents & POLLIN)
            return Wake::kStop;
        if (fds[0].revents & POLLIN)
            return Wake::kDevice;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            return Wake::kGone;
    }
}

int ServeUhid(tokendev::emulator::UhidDevice& device, FeatureTarget& target, int replyLength,
              const tokendev::emulator::ReplyFaults& faults, int stopFd) {
    for (;;) {
        switch (WaitFor(device.fd(), stopFd)) {
            case Wake::kStop:
                return 0;
            case Wake::kFailed:
                return kExitFailure;
            case Wake::kGone:
                std::fputs("token-emulator: the uhid device failed\n", stderr);
                return kExitFailure;
            case Wake::kDevice:
                if (!device.ServeOne(target, replyLength, faults)) {
                    std::fprintf(stderr, "token-emulator: uhid: %s\n", std::strerror(errno));
                    return kExitFailure;
                }
                break;
        }
    }
}

// The kernel shut the connection: the port was detached from outside, as a token is pulled.
int Detached(int port) {
    std::fprintf(stderr, "token-emulator: port %d of vhci_hcd was detached\n", port);
    return 0;
}

int ServeUsbip(tokendev::emulator::VhciAttachment& attachment,
               tokendev::emulator::UsbTokenDevice& device, int stopFd) {
    namespace usbip = tokendev::emulator::usbip;
    for (;;) {
        switch (WaitFor(attachment.fd(), stopFd)) {
            case Wake::kStop:
                return 0;
            case Wake::kFailed:
                return kExitFailure;
            case Wake::kGone:
            case Wake::kDevice:
                break;
        }
        usbip::Request request;
        switch (usbip::ReadRequest(attachment.fd(), request)) {
            case usbip::ReadStatus::kRequest:
                break;
            case usbip::ReadStatus::kClosed:
                return Detached(attachment.port());
            case usbip::ReadStatus::kMalformed:
                std::fputs("token-emulator: usbip: a request this device does not understand\n",
                           stderr);
                return kExitFailure;
            case usbip::ReadStatus::kFailed:
                if (errno == ECONNRESET)
                    return Detached(attachment.port());
                std::fprintf(stderr, "token-emulator: usbip: %s\n", std::strerror(errno));
                return kExitFailure;
        }
        const auto reply = device.Handle(request);
        if (!reply.empty() && !usbip::WriteAll(attachment.fd(), reply)) {
            // The kernel shuts its end when the port is detached, maybe while a reply is on its
            // way.
            if (errno == EPIPE || errno == ECONNRESET)
                return Detached(attachment.port());
            std::fprintf(stderr, "token-emulator: usbip: %s\n", std::strerror(errno));
            return kExitFailure;
        }
    }
}

int ServeRemote(const tokendev::emulator::ListenAddress& address, FeatureTarget& target,
                const tokendev::emulator::DeviceIdentity& identity,
                const std::vector<std::uint8_t>& descriptor, int replyLength,
                const tokendev::emulator::ReplyFaults& faults, int stopFd, std::string& error) {
    auto server = tokendev::emulator::UsbipServer::Listen(address, error);
    if (!server)
        return kExitFailure;
    std::fprintf(stderr, "token-emulator: listening on %s for USB/IP clients (bus id %s)\n",
                 server->name().c_str(), tokendev::emulator::kTokenBusId);
    const auto makeDevice = [&] {
        return std::make_unique<tokendev::emulator::UsbTokenDevice>(target, identity, descriptor,
                                                                    replyLength, faults);
    };
    const auto log = [](const std::string& text) {
        std::fprintf(stderr, "token-emulator: %s\n", text.c_str());
    };
    return server->Serve(makeDevice, stopFd, error, log) ? 0 : kExitFailure;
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
    if (options->faults.shortReply && *options->faults.shortReply > replyLength) {
        std::fprintf(stderr,
                     "token-emulator: --short-reply %d is outside 0..%d (the reply length)\n",
                     *options->faults.shortReply, replyLength);
        return kExitUsage;
    }

    // A message to a closed pipe (a log reader that went away) must not end the token.
    signal(SIGPIPE, SIG_IGN);
    const int stopFd = StopSignals();
    if (stopFd < 0) {
        std::fprintf(stderr, "token-emulator: signals: %s\n", std::strerror(errno));
        return kExitFailure;
    }

    tokendev::emulator::DeviceIdentity identity;
    identity.uniq = options->uniq;
    identity.vendor = options->vendor;
    identity.product = options->product;
    auto descriptor = tokendev::emulator::TokenReportDescriptor(reportLength, replyLength);
    std::string error;
    int result = kExitFailure;
    if (options->listen) {
        result = ServeRemote(*options->listen, *target, identity, descriptor, replyLength,
                             options->faults, stopFd, error);
    } else if (options->usbip) {
        tokendev::emulator::UsbTokenDevice device(*target, identity, std::move(descriptor),
                                                  replyLength, options->faults);
        auto attachment =
            tokendev::emulator::VhciAttachment::Attach(tokendev::emulator::kVhciDirectory, error);
        if (attachment)
            result = ServeUsbip(*attachment, device, stopFd);
        // the port is detached as the attachment goes out of scope
    } else {
        auto device =
            tokendev::emulator::UhidDevice::Create("/dev/uhid", identity, descriptor, error);
        if (device)
            result = ServeUhid(*device, *target, replyLength, options->faults, stopFd);
        // the device is destroyed as it goes out of scope
    }
    if (!error.empty())
        std::fprintf(stderr, "token-emulator: %s\n", error.c_str());
    close(stopFd);
    return result;
}
