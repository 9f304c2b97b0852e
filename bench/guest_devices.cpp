// SPDX-License-Identifier: MIT
#include "guest_devices.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hidraw_node.h"
#include "run_command.h"
#include "token_descriptor.h"

namespace tokendev::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A USB/IP device's node comes after its enumeration, about 2 s.
constexpr auto kNodeTimeout = 30s;

// Waits until the device with this serial has its node; "" on time-out.
std::string WaitForNode(const std::string& uniq) {
    const auto deadline = std::chrono::steady_clock::now() + kNodeTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string node = emulator::FindHidrawNodeWithUniq(uniq);
        if (!node.empty() && fs::exists(node))
            return node;
        std::this_thread::sleep_for(2ms);
    }
    return "";
}

}  // namespace

EmulatedToken::EmulatedToken(std::string uniq, bool usbip) : uniq_(std::move(uniq)) {
    std::vector<std::string> args = {TOKEN_EMULATOR_PATH, "--uniq", uniq_};
    if (usbip)
        args.push_back("--usbip");
    pid_ = testing::SpawnProgram(std::move(args));
    if (pid_ > 0)
        node_ = WaitForNode(uniq_);
}

EmulatedToken::~EmulatedToken() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

bool GuestListing::Arrange(int count) {
    if (count == this->count() && token_ && !token_->node().empty())
        return true;
    // The token goes first, so that its number is free for the others and it comes back last.
    token_.reset();
    while (static_cast<int>(others_.size()) > count - 1)
        others_.pop_back();
    const auto descriptor = emulator::TokenReportDescriptor(9, 9);
    while (static_cast<int>(others_.size()) < count - 1) {
        emulator::DeviceIdentity identity;
        identity.name = "benchmark other device";
        identity.vendor = 0x046D;
        identity.product = 0xC31C;
        identity.uniq = "bench-other-" + std::to_string(others_.size());
        std::string error;
        auto device = emulator::UhidDevice::Create("/dev/uhid", identity, descriptor, error);
        if (!device)
            return false;
        others_.push_back(std::move(*device));
        if (WaitForNode(identity.uniq).empty())
            return false;
    }
    // Each listing's serials are its own: the node is found by them.
    token_.emplace(
        std::string(usbip_ ? "bench-usb-token-" : "bench-token-") + std::to_string(++restarts_),
        usbip_);
    return !token_->node().empty();
}

const std::string& GuestListing::tokenNode() const {
    static const std::string none;
    return token_ ? token_->node() : none;
}

int HidrawNodeCount() {
    std::error_code error;
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/sys/class/hidraw", error)) {
        (void)entry;
        ++count;
    }
    return count;
}

}  // namespace tokendev::bench
