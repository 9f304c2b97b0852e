// SPDX-License-Identifier: MIT
// The one poll loop behind every USB/IP stream of the emulator: the stop signal, a server's
// listening socket (when there is one) and each connection (UsbipConnection) in one poll, so that
// nothing waits on one peer while another or a stop signal is ready.
//
// As a server (the way sshd guards its logins, with MaxStartups and LoginGraceTime): every
// connection that is waiting to be accepted is taken at once and read at once, so a client that
// sends its request as it connects (the usbip tools do) is answered whatever else is going on. A
// connection that has not sent its whole request yet is waiting, and has handshakeDeadline to
// finish it. A peer address may keep waitingPerPeer of them and all peers together waiting; past
// either bound a newcomer pushes out the oldest waiting connection (of that peer, or of all) once
// that one has been idle for idleAfter, and past waitingAtMost it pushes out the oldest at once.
// So connections left idle, or renewed as they expire, cannot keep new ones out, while a burst of
// clients that connect first and send a moment later (hundreds from one address) is not cut
// short. Refusing the newcomer instead, as the server did before, let sixteen idle connections
// shut everyone else out.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "usbip_connection.h"
#include "usbip_device.h"
#include "usbip_export.h"

namespace tokendev::emulator {

// What a server allows its clients.
struct ServerLimits {
    ConnectionLimits connection;
    std::size_t waiting = 128;
    std::size_t waitingPerPeer = 32;
    // Within the descriptors a process has by default (1024), with room for the rest.
    std::size_t waitingAtMost = 512;
    std::chrono::milliseconds idleAfter{1000};
    std::chrono::milliseconds handshakeDeadline{5000};
};

class UsbipLoop {
  public:
    using Log = std::function<void(const std::string&)>;
    // A new device for each import, in the state of a freshly plugged-in one.
    using DeviceFactory = std::function<std::unique_ptr<UsbTokenDevice>()>;
    enum class Outcome {
        kStopped,      // the stop descriptor became readable
        kStreamEnded,  // the stream given to Attach ended; streamEnd() says how
        kFailed,       // poll or the listening socket failed (the message is in error)
    };

    // Events (imports, releases, refusals, dropped clients) go to log when it is set; whatever a
    // peer sent is escaped in them.
    UsbipLoop(int stopFd, ServerLimits limits, Log log = {});

    // Serves TCP clients accepted on listenFd (a non-blocking listening socket): lists of record
    // while nobody holds the token, and imports of it, each driving a new device from makeDevice,
    // one client at a time.
    void Listen(int listenFd, DeviceFactory makeDevice, usbip::DeviceRecord record);
    // A stream that carries URBs for device from the start (vhci_hcd's end); the loop ends when
    // it does. The loop serves its own descriptor of fd.
    bool Attach(int fd, std::string peer, UsbTokenDevice& device, std::string& error);

    Outcome Run(std::string& error);
    // How the stream given to Attach ended, and its errno for kFailed.
    UsbipConnection::End streamEnd() const { return streamEnd_; }
    int streamError() const { return streamError_; }

  private:
    struct Client {
        UsbipConnection connection;
        std::string host;     // the peer's address without its port: what the per-peer bound counts
        bool holder = false;  // it has imported the token
        bool stream = false;  // the stream given to Attach
        bool dropped = false;
    };

    void Accept();
    void AnswerRequest(Client& client);
    // Makes a place for a new connection from host that is still waiting for its request.
    void MakeRoom(const std::string& host);
    // Drops the ended connections; false when the stream given to Attach was one of them.
    bool Sweep();
    void Note(const std::string& text) const;

    int stopFd_;
    ServerLimits limits_;
    Log log_;
    int listenFd_ = -1;
    DeviceFactory makeDevice_;
    usbip::DeviceRecord record_;
    std::unique_ptr<UsbTokenDevice> held_;  // the device of the client that holds the token
    std::vector<Client> clients_;           // in the order they came
    std::chrono::steady_clock::time_point acceptAgain_{};
    UsbipConnection::End streamEnd_ = UsbipConnection::End::kOpen;
    int streamError_ = 0;
};

// How serving a connection from the host ended.
enum class ConnectionEnd { kStopped, kClosed, kFailed };

// Serves the requests that arrive on fd (the device's end of a connection to vhci_hcd) until
// stopFd (a StopSignals descriptor) becomes readable (kStopped), the host shuts its end
// (kClosed: the port was detached from outside, as a token is pulled), or the connection fails or
// carries a request this device does not understand (kFailed, with the reason in error).
ConnectionEnd Serve(UsbTokenDevice& device, int fd, int stopFd, std::string& error);

}  // namespace tokendev::emulator
