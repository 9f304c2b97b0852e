// SPDX-License-Identifier: MIT
// token-emulator processes for tests that run against the real kernel HID stack.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run_command.h"
#include "state_file.h"
#include "token_model.h"

namespace tokendev::guest {

// How the suite's tokens reach the kernel, from TOKENDEV_GUEST_TRANSPORT: "uhid" (the default:
// HID core and hidraw only), "usbip" (a USB device on vhci_hcd: usbcore and usbhid too) or
// "remote" (the emulator as a USB/IP server on loopback TCP, attached with the usbip client
// tools as a token in a dongle server is).
enum class Transport { kUhid, kUsbip, kRemote };
Transport GuestTransport();
// True for the transports where the token is a USB device on a vhci_hcd port.
inline bool OnVhciPort() {
    return GuestTransport() != Transport::kUhid;
}

// The usbip client tool's command line for a remote token served on port ("usbip --tcp-port N").
std::string UsbipCommand(int port);

// One running token-emulator with its own state file and its hidraw node.
class Emulator {
  public:
    // replyLength: token-emulator's --reply-length (0: the reply report is as long as the
    // command report); options: more of its options (the fault options).
    // port: the TCP port for a remote token.
    Emulator(std::string stateFile, std::string uniq, int replyLength = 0,
             std::vector<std::string> options = {}, int port = 0) noexcept;
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;
    ~Emulator();

    // Writes state into the state file, starts the emulator and waits for its hidraw node.
    // Fails the test (and returns false) when the node does not appear.
    [[nodiscard]] bool Start(const soft_token::TokenState& state);
    // Sends signal and waits for the process; true when it exited with status 0 and its node is
    // gone.
    bool Stop(int signal = SIGTERM);

    const std::string& node() const { return node_; }
    // The TCP port a remote token is served on (0 for the other transports).
    int port() const { return port_; }
    // Attaches a remote token with usbip attach and waits for its hidraw node (Start does this
    // once); false after failing the test.
    [[nodiscard]] bool Attach();
    const std::string& stateFile() const { return stateFile_; }
    // The token as its state file holds it now (read past the emulator's claim: it replaces
    // the file atomically, so the read sees one whole save).
    soft_token::TokenState State() const;

  private:
    // Waits for the hidraw node with the emulator's serial; false after failing the test.
    bool WaitForNode();
    // True (after failing the test) when the emulator has already ended.
    bool EndedAtStart();

    std::string stateFile_;
    std::string uniq_;
    int replyLength_;
    std::vector<std::string> options_;
    std::string node_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Gives each test a private folder for state files and stops every emulator it started.
class EmulatorTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts one more emulator holding state; nullptr (the test has failed) if it does not come up.
    Emulator* StartEmulator(const soft_token::TokenState& state = {}, int replyLength = 0,
                            std::vector<std::string> options = {});

  private:
    std::string folder_;
    std::vector<std::unique_ptr<Emulator>> emulators_;
};

using tokendev::testing::OutputFiles;
using tokendev::testing::ReadFileText;
using tokendev::testing::RunCommand;
using tokendev::testing::SpawnProgram;

// The number of open file descriptors of this process.
std::size_t OpenFdCount();

// The vhci port a hidraw node's USB device sits on (as usbip port and usbip detach -p number
// them); nullopt for a node that is not on one.
std::optional<int> VhciPort(const std::string& node);

// hidrawN's N.
int NodeNumber(const std::string& node);

// The exit status of pid within timeout (128 + N when signal N ended it), or nullopt while it
// still runs.
std::optional<int> WaitFor(pid_t pid, std::chrono::milliseconds timeout);

// Waits for pid, killing it after timeout; its exit status, 99 when it had to be killed.
int Reap(pid_t pid, std::chrono::milliseconds timeout);

// A child that holds the lock of the token at node as a public operation does (the node's
// flock), until killed; it writes '1' to ready once it holds the lock, '0' when it could not.
pid_t HoldLock(const std::string& node, int ready);

// True when the child of HoldLock wrote to ready, within timeout, that it holds the lock.
bool HoldsLock(int ready, std::chrono::milliseconds timeout);

}  // namespace tokendev::guest
