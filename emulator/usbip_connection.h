// SPDX-License-Identifier: MIT
// One stream that carries USB/IP, whichever end it comes from (a TCP client of the server, or the
// kernel's end of a vhci socketpair): what has arrived, the device its URBs drive, and the replies
// not yet sent. It never blocks: the descriptor is non-blocking, reads take what has arrived, and
// replies that the peer does not take at once wait in a bounded queue. A peer that lets that
// queue pass its bound, or leaves more transfers pending than any real host does, is dropped, so
// that one peer's slowness costs only that peer.
//
// A TCP connection begins with one OP_REQ (the device list or an import), which the server
// answers; after an accepted import the same stream carries URBs. A vhci stream carries URBs
// from the start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "usbip_device.h"
#include "usbip_wire.h"

namespace tokendev::emulator {

// What a connection allows its peer.
struct ConnectionLimits {
    // Reply bytes waiting for a peer that reads slowly. A host reads every reply as it comes;
    // one reply is at most 48 + 65535 bytes, so this holds sixteen of the largest, on top of
    // what the kernel's socket buffers hold.
    std::size_t queuedBytes = std::size_t{1} << 20;
    // Submits left pending at once (interrupt-IN transfers, unanswered fetches). usbhid keeps one
    // interrupt-IN URB and one control URB in flight per device; hosts that queue transfers
    // (libusb programs, Windows' HID class driver) keep a few dozen at most. Each costs the
    // server memory until it is unlinked, so a peer past this bound is dropped.
    std::size_t pendingTransfers = 1024;
};

// An OP_REQ_DEVLIST or OP_REQ_IMPORT as it arrived.
struct OpRequest {
    std::uint16_t code = 0;
    std::string busid;  // OP_REQ_IMPORT: the raw bytes up to the first NUL (a peer's text)
};

class UsbipConnection {
  public:
    enum class Stage {
        kRequest,    // waiting for the OP_REQ (a TCP client before it is answered)
        kAttached,   // URBs to the device
        kLastReply,  // the last reply is going out; the connection ends once it has
    };
    // Why a connection ended.
    enum class End {
        kOpen,            // it has not
        kReplied,         // its last reply went out (a list, a refused import)
        kClosed,          // the peer closed its end between requests
        kTruncated,       // the peer closed its end inside a request
        kFailed,          // a read or write failed (error() names the errno)
        kMalformed,       // a URB header this device does not understand
        kNotOurProtocol,  // an OP_REQ of another version, or another request
        kQueueFull,       // the peer does not read its replies
        kTooManyPending,  // more than limits.pendingTransfers submits left pending
    };

    // Takes the stream (made non-blocking here); false from ok() when that fails. Starts in the
    // URB stage when device is given.
    UsbipConnection(UniqueFd fd, std::string peer, ConnectionLimits limits,
                    UsbTokenDevice* device = nullptr);
    UsbipConnection(UsbipConnection&&) noexcept = default;
    UsbipConnection& operator=(UsbipConnection&&) noexcept = default;

    bool ok() const { return ok_; }
    int fd() const { return fd_.get(); }
    const std::string& peer() const { return peer_; }
    Stage stage() const { return stage_; }
    End end() const { return end_; }
    int error() const { return error_; }
    std::chrono::steady_clock::time_point opened() const { return opened_; }
    std::size_t queued() const { return outbox_.size() - sent_; }

    // The poll events it waits for: input until it ends or sends its last reply, output while
    // replies wait.
    short events() const;
    // Handles what poll reported: sends what waits, then reads. In the URB stage each whole
    // request goes to the device (at most requests of them, so that one busy peer cannot hold up
    // the others or a stop) and its reply is sent or queued; in the request stage reading stops
    // at the end of the OP_REQ, which request() then holds.
    void Serve(short revents, std::size_t requests);
    // Requests have arrived that the last Serve left for the next one: serve again without
    // waiting for input.
    bool backlog() const { return backlog_; }

    // The OP_REQ once it has arrived whole (request stage only).
    const std::optional<OpRequest>& request() const { return request_; }
    // Answers the OP_REQ: with a device, URBs follow; without, the connection ends once reply
    // has gone out.
    void Answer(std::span<const std::uint8_t> reply, UsbTokenDevice* device);

  private:
    void ReadRequest();
    void ServeUrbs(std::size_t requests);
    // Sends or queues bytes; false once the connection has ended.
    bool Send(std::span<const std::uint8_t> bytes);
    void Flush();
    // Writes what the socket takes now without waiting; the count written. A failure ends the
    // connection.
    std::size_t Write(std::span<const std::uint8_t> bytes);
    void Finish(End end, int error = 0);
    // recv on the stream: bytes read, 0 at the end of the stream, -1 when nothing is there yet;
    // a failure ends the connection and returns -2.
    ssize_t Receive(std::span<std::uint8_t> into);

    UniqueFd fd_;
    std::string peer_;
    ConnectionLimits limits_;
    UsbTokenDevice* device_;
    bool ok_ = true;
    bool backlog_ = false;
    Stage stage_;
    End end_ = End::kOpen;
    int error_ = 0;
    std::chrono::steady_clock::time_point opened_;
    std::vector<std::uint8_t> received_;  // request stage: the OP_REQ so far
    std::optional<OpRequest> request_;
    usbip::RequestDecoder decoder_;     // URB stage
    std::vector<std::uint8_t> outbox_;  // bytes not yet taken by the peer, from sent_ on
    std::size_t sent_ = 0;
};

}  // namespace tokendev::emulator
