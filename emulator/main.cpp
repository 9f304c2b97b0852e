// SPDX-License-Identifier: MIT
// token-emulator: a 3689:8762 token as a real kernel HID device, through /dev/uhid or, with
// --usbip, as a USB device on the kernel's USB/IP virtual host controller (usbcore and usbhid
// then stand between the host's programs and the token, as with a real token).
//
// Every program on the machine then sees a hidraw token. The token's memory lives in a state file
// (the virtual token's format, so a token can move between the two) or, without one, in memory.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command_line.h"
#include "model_target.h"
#include "serve_loop.h"
#include "state_file_target.h"
#include "token_descriptor.h"
#include "uhid_token.h"
#include "usbip_device.h"
#include "usbip_loop.h"
#include "usbip_server.h"
#include "usbip_vhci.h"

namespace {

namespace emulator = tokendev::emulator;
using emulator::kExitFailure;

void PrintMessage(const std::string& text) {
    std::fprintf(stderr, "token-emulator: %s\n", text.c_str());
}

int ServeRemote(const emulator::ListenAddress& address, emulator::FeatureTarget& target,
                const emulator::DeviceIdentity& identity,
                const std::vector<std::uint8_t>& descriptor, int replyLength,
                const emulator::ReplyFaults& faults, int stopFd, std::string& error) {
    auto server = emulator::UsbipServer::Listen(address, error);
    if (!server)
        return kExitFailure;
    std::fprintf(stderr, "token-emulator: listening on %s for USB/IP clients (bus id %s)\n",
                 server->name().c_str(), emulator::kTokenBusId);
    const auto makeDevice = [&] {
        return std::make_unique<emulator::UsbTokenDevice>(target, identity, descriptor, replyLength,
                                                          faults);
    };
    return server->Serve(makeDevice, stopFd, error, PrintMessage) ? 0 : kExitFailure;
}

// The port is detached again as the attachment goes out of scope.
int ServeVhci(emulator::UsbTokenDevice& device, int stopFd, std::string& error) {
    auto attachment = emulator::VhciAttachment::Attach(emulator::kVhciDirectory, error);
    if (!attachment)
        return kExitFailure;
    switch (emulator::Serve(device, attachment->fd(), stopFd, error)) {
        case emulator::ConnectionEnd::kStopped:
            return 0;
        case emulator::ConnectionEnd::kClosed:
            std::fprintf(stderr, "token-emulator: port %d of vhci_hcd was detached\n",
                         attachment->port());
            return 0;
        case emulator::ConnectionEnd::kFailed:
            break;
    }
    return kExitFailure;
}

// The device is destroyed again as it goes out of scope.
int ServeUhid(emulator::FeatureTarget& target, const emulator::DeviceIdentity& identity,
              const std::vector<std::uint8_t>& descriptor, int replyLength,
              const emulator::ReplyFaults& faults, int stopFd, std::string& error) {
    auto device = emulator::UhidDevice::Create("/dev/uhid", identity, descriptor, error);
    if (!device)
        return kExitFailure;
    return emulator::Serve(*device, target, replyLength, faults, stopFd, error) ? 0 : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const auto parsed = emulator::ParseCommandLine(args);
    if (const auto* exit = std::get_if<emulator::Exit>(&parsed)) {
        std::fputs(exit->out.c_str(), stdout);
        std::fputs(exit->err.c_str(), stderr);
        return exit->code;
    }
    const auto& options = std::get<emulator::Options>(parsed);

    std::string error;
    std::unique_ptr<emulator::FeatureTarget> target;
    int reportLength = 0;
    if (options.stateFile) {
        auto fileTarget = emulator::StateFileTarget::Open(*options.stateFile, error);
        if (!fileTarget) {
            PrintMessage(error);
            return kExitFailure;
        }
        reportLength = fileTarget->model().state().reportLength;
        target = std::move(fileTarget);
    } else {
        auto memoryTarget = std::make_unique<emulator::ModelTarget>();
        reportLength = memoryTarget->model().state().reportLength;
        target = std::move(memoryTarget);
    }
    // One payload byte at least; at most what one uhid transfer carries.
    if (reportLength < 2 || reportLength > UHID_DATA_MAX) {
        std::fprintf(stderr, "token-emulator: unusable report length %d\n", reportLength);
        return kExitFailure;
    }
    const auto reply = emulator::ReplyLengthFor(options, reportLength);
    if (const auto* exit = std::get_if<emulator::Exit>(&reply)) {
        std::fputs(exit->err.c_str(), stderr);
        return exit->code;
    }
    const int replyLength = std::get<int>(reply);

    // A message to a closed pipe (a log reader that went away) must not end the token.
    signal(SIGPIPE, SIG_IGN);
    const emulator::StopSignals stop;
    const int stopFd = stop.fd();
    if (stopFd < 0) {
        std::fprintf(stderr, "token-emulator: signals: %s\n", std::strerror(errno));
        return kExitFailure;
    }

    emulator::DeviceIdentity identity;
    identity.uniq = options.uniq;
    identity.vendor = options.vendor;
    identity.product = options.product;
    auto descriptor = emulator::TokenReportDescriptor(reportLength, replyLength);
    int result = kExitFailure;
    if (options.listen) {
        result = ServeRemote(*options.listen, *target, identity, descriptor, replyLength,
                             options.faults, stopFd, error);
    } else if (options.usbip) {
        emulator::UsbTokenDevice device(*target, identity, std::move(descriptor), replyLength,
                                        options.faults);
        result = ServeVhci(device, stopFd, error);
    } else {
        result =
            ServeUhid(*target, identity, descriptor, replyLength, options.faults, stopFd, error);
    }
    if (!error.empty())
        PrintMessage(error);
    return result;
}
