// SPDX-License-Identifier: MIT
#include "emulator_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <thread>

#include "hidraw_node.h"
#include "usbip_server.h"

namespace tokendev::guest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A uhid device appears as a hidraw node within milliseconds, a USB/IP one after its enumeration
// (about 2 s); this is only a guard.
constexpr auto kNodeTimeout = 30s;
// Sleep between checks for a node to appear (WaitForNode) or, for a remote token, to disappear
// (Stop).
constexpr auto kPollInterval = 2ms;

}  // namespace

// The variable is read again on every call, so the constructor, Start and Stop each see its
// current value. Unset, empty or "uhid" gives kUhid. Any other unknown value fails the current
// test but still returns kUhid, so the caller goes on with the default.
Transport GuestTransport() {
    const char* name = std::getenv("TOKENDEV_GUEST_TRANSPORT");
    if (name == nullptr || std::string_view(name).empty() || std::string_view(name) == "uhid")
        return Transport::kUhid;
    if (std::string_view(name) == "usbip")
        return Transport::kUsbip;
    if (std::string_view(name) == "remote")
        return Transport::kRemote;
    ADD_FAILURE() << "TOKENDEV_GUEST_TRANSPORT is " << name << ", not uhid, usbip or remote";
    return Transport::kUhid;
}

// For example, port 5000 gives "usbip --tcp-port 5000"; callers append the subcommand.
std::string UsbipCommand(int port) {
    return "usbip --tcp-port " + std::to_string(port);
}

Emulator::Emulator(std::string stateFile, std::string uniq, int replyLength,
                   std::vector<std::string> options, int port) noexcept
    : stateFile_(std::move(stateFile)),
      uniq_(std::move(uniq)),
      replyLength_(replyLength),
      options_(std::move(options)),
      port_(GuestTransport() == Transport::kRemote ? port : 0) {}

Emulator::~Emulator() {
    // Stop's result is ignored here; this only makes sure no emulator outlives its test.
    if (pid_ > 0)
        Stop(SIGTERM);
}

// The state file is written before the spawn because the emulator is given it as its last
// argument. With usbip and replyLength 64 the command is: path --uniq U --usbip --reply-length 64,
// then options_, then the state file.
bool Emulator::Start(const soft_token::TokenState& state) {
    if (!soft_token::StateFileToken(stateFile_).Store(state)) {
        ADD_FAILURE() << "cannot write the state file " << stateFile_;
        return false;
    }
    std::vector<std::string> args = {TOKEN_EMULATOR_PATH, "--uniq", uniq_};
    if (GuestTransport() == Transport::kUsbip)
        args.push_back("--usbip");
    if (GuestTransport() == Transport::kRemote) {
        args.push_back("--listen");
        args.push_back("127.0.0.1:" + std::to_string(port_));
    }
    if (replyLength_ > 0) {
        args.push_back("--reply-length");
        args.push_back(std::to_string(replyLength_));
    }
    args.insert(args.end(), options_.begin(), options_.end());
    args.push_back(stateFile_);
    pid_ = SpawnProgram(std::move(args));
    if (pid_ <= 0) {
        // Any non-positive result is normalised to -1, so Stop and the destructor skip it.
        pid_ = -1;
        ADD_FAILURE() << "cannot start " << TOKEN_EMULATOR_PATH;
        return false;
    }
    // A remote emulator only serves TCP, so no hidraw node exists until usbip attach imports it.
    if (GuestTransport() == Transport::kRemote)
        return Attach();
    return WaitForNode();
}

bool Emulator::Attach() {
    // The server may not listen yet: usbip attach then fails at once, and is tried again.
    const std::string attach =
        UsbipCommand(port_) + " attach -r 127.0.0.1 -b " + emulator::kTokenBusId + " 2>&1";
    // run is kept outside the loop so the failure message carries the last attempt's output. Each
    // round first checks whether the server has died, so a crash fails at once instead of after
    // kNodeTimeout.
    const auto deadline = std::chrono::steady_clock::now() + kNodeTimeout;
    testing::CommandRun run;
    while (std::chrono::steady_clock::now() < deadline) {
        if (EndedAtStart())
            return false;
        run = RunCommand(attach);
        if (run.exitCode == 0)
            return WaitForNode();
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << attach << " kept failing: " << run.output;
    return false;
}

bool Emulator::EndedAtStart() {
    int status = 0;
    // waitpid with WNOHANG returns pid_ only once the child has ended. That call reaps it, so pid_
    // must become -1 and Stop never signals a reaped pid. A return of 0 (still running) or -1
    // yields false.
    if (waitpid(pid_, &status, WNOHANG) != pid_)
        return false;
    pid_ = -1;
    ADD_FAILURE() << "token-emulator ended at start, status " << status;
    return true;
}

bool Emulator::WaitForNode() {
    const auto deadline = std::chrono::steady_clock::now() + kNodeTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (EndedAtStart())
            return false;
        const std::string node = emulator::FindHidrawNodeWithUniq(uniq_);
        // A name from the lookup is taken only once that path exists.
        if (!node.empty() && fs::exists(node)) {
            node_ = node;
            return true;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    ADD_FAILURE() << "no hidraw node appeared for token-emulator " << uniq_;
    return false;
}

bool Emulator::Stop(int signal) {
    if (pid_ <= 0)
        return false;
    kill(pid_, signal);
    int status = 0;
    // Retried only on EINTR; pid_ is cleared whatever waitpid returned.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // Destroying the device removes its node before the emulator's destroy request returns; a
    // USB/IP emulator waits for its device to be gone before it exits. A remote one only closes
    // its connection: the client's kernel then drops the device, shortly after.
    const auto deadline = std::chrono::steady_clock::now() + kNodeTimeout;
    while (GuestTransport() == Transport::kRemote && !node_.empty() && fs::exists(node_) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kPollInterval);
    // An empty node_ counts as gone.
    const bool nodeGone = node_.empty() || !fs::exists(node_);
    // A process ended by a signal fails WIFEXITED; an exit of 0 with a remote node still present
    // after kNodeTimeout also gives false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && nodeGone;
}

soft_token::TokenState Emulator::State() const {
    const auto state = soft_token::ParseState(ReadFileText(stateFile_));
    if (!state)
        ADD_FAILURE() << "the state file " << stateFile_ << " does not load";
    // An unparsable file fails the test and yields a default TokenState.
    return state.value_or(soft_token::TokenState{});
}

void EmulatorTest::SetUp() {
    std::string pattern = (fs::temp_directory_path() / "guest-test-XXXXXX").string();
    // mkdtemp rewrites the Xs in pattern's own buffer; on failure ASSERT returns from SetUp.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
}

void EmulatorTest::TearDown() {
    // Clearing first runs each Emulator destructor, stopping the emulators before their state
    // files' folder is removed. The error_code overload keeps a removal failure from throwing.
    emulators_.clear();
    std::error_code error;
    fs::remove_all(folder_, error);
}

Emulator* EmulatorTest::StartEmulator(const soft_token::TokenState& state, int replyLength,
                                      std::vector<std::string> options) {
    // index also names the state file (token1.state for the second token) and picks the port
    // kUsbipPort + 1. The pid and clock in uniq keep serials distinct across processes and runs.
    const std::size_t index = emulators_.size();
    std::ostringstream uniq;
    uniq << "guest-" << getpid() << "-" << index << "-" << std::hex
         << std::chrono::steady_clock::now().time_since_epoch().count();
    // A remote token's port: usbipd's and the ones after it, one per token of the test.
    emulators_.push_back(std::make_unique<Emulator>(
        folder_ + "/token" + std::to_string(index) + ".state", uniq.str(), replyLength,
        std::move(options), static_cast<int>(emulator::kUsbipPort + index)));
    Emulator* emulator = emulators_.back().get();
    // A failed emulator stays in emulators_, so TearDown still stops it.
    return emulator->Start(state) ? emulator : nullptr;
}

std::size_t OpenFdCount() {
    // The directory descriptor that the iterator opens is counted too, but it is counted in every
    // call, so comparing two counts still holds.
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

std::optional<int> VhciPort(const std::string& node) {
    // The USB device's sysfs path ends in .../usbN/N-(port+1)/...
    std::error_code error;
    // On error canonical yields an empty path, the loop sees nothing, and the result is nullopt.
    const fs::path device =
        fs::canonical(fs::path("/sys/class/hidraw") / fs::path(node).filename() / "device", error);
    for (const auto& part : device) {
        const std::string name = part.string();
        const auto dash = name.find('-');
        // Finds the first part such as "3-2": it has a dash after its first character, and neither
        // '.' nor ':'. This gives 2 - 1 = 1. Interface parts such as "3-2:1.0" and "usb3" are
        // skipped.
        if (dash != std::string::npos && dash > 0 && name.find_first_of(".:") == std::string::npos)
            return std::stoi(name.substr(dash + 1)) - 1;
    }
    return std::nullopt;
}

int NodeNumber(const std::string& node) {
    // For "/dev/hidraw12" this parses "12" after the last non-digit; a string of only digits gives
    // npos + 1 = 0, the whole string.
    return std::atoi(node.c_str() + node.find_last_not_of("0123456789") + 1);
}

std::optional<int> WaitFor(pid_t pid, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

int Reap(pid_t pid, std::chrono::milliseconds timeout) {
    if (const auto status = WaitFor(pid, timeout))
        return *status;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The blocking waitpid reaps the killed child before 99 is returned.
    return 99;
}

pid_t HoldLock(const std::string& node, int ready) {
    // The parent gets the child's pid (or -1). The child never returns: flock blocks until the
    // lock is free, the child reports '1' or '0', then pauses until killed.
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
    if (::write(ready, &ok, 1) != 1)
        ::_exit(1);
    for (;;)
        ::pause();
}

bool HoldsLock(int ready, std::chrono::milliseconds timeout) {
    pollfd p{ready, POLLIN, 0};
    char c = 0;
    // Only a byte '1' read within timeout gives true; a timeout, a closed pipe or '0' gives false.
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::read(ready, &c, 1) == 1 &&
           c == '1';
}

}  // namespace tokendev::guest
