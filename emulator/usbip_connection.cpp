// SPDX-License-Identifier: MIT
#include "usbip_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "usbip_export.h"

namespace tokendev::emulator {
namespace {

// Bytes still missing from the OP_REQ that has begun in received.
std::size_t Missing(const std::vector<std::uint8_t>& received) {
    if (received.size() < usbip::kOpHeaderSize)
        return usbip::kOpHeaderSize - received.size();
    const auto header = usbip::DecodeOpHeader(std::span(received).first<usbip::kOpHeaderSize>());
    if (header.code == usbip::kOpReqImport)
        return usbip::kImportRequestSize - received.size();
    return 0;
}

}  // namespace

UsbipConnection::UsbipConnection(UniqueFd fd, std::string peer, ConnectionLimits limits,
                                 UsbTokenDevice* device)
    : fd_(std::move(fd)),
      peer_(std::move(peer)),
      limits_(limits),
      device_(device),
      stage_(device ? Stage::kAttached : Stage::kRequest),
      opened_(std::chrono::steady_clock::now()) {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        ok_ = false;
        Finish(End::kFailed, errno);
    }
}

short UsbipConnection::events() const {
    if (end_ != End::kOpen)
        return 0;
    short events = stage_ == Stage::kLastReply ? 0 : POLLIN;
    if (queued() > 0)
        events |= POLLOUT;
    return events;
}

void UsbipConnection::Serve(short revents, std::size_t requests) {
    if (end_ != End::kOpen)
        return;
    // An error or hang-up with replies waiting is found by the next send.
    if ((revents & (POLLOUT | POLLERR | POLLHUP)) && queued() > 0)
        Flush();
    // A hang-up or an error is read as the end of the stream, or as the error, like any other.
    const bool input = (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (end_ == End::kOpen && stage_ == Stage::kRequest && input)
        ReadRequest();
    else if (end_ == End::kOpen && stage_ == Stage::kAttached && (input || backlog_))
        ServeUrbs(requests);
    if (end_ == End::kOpen && stage_ == Stage::kLastReply && queued() == 0)
        Finish(End::kReplied);
}

void UsbipConnection::Answer(std::span<const std::uint8_t> reply, UsbTokenDevice* device) {
    request_.reset();
    received_.clear();
    stage_ = device ? Stage::kAttached : Stage::kLastReply;
    device_ = device;
    if (Send(reply) && stage_ == Stage::kLastReply && queued() == 0)
        Finish(End::kReplied);
}

ssize_t UsbipConnection::Receive(std::span<std::uint8_t> into) {
    for (;;) {
        const ssize_t got = ::recv(fd_.get(), into.data(), into.size(), 0);
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return -1;
        Finish(End::kFailed, errno);
        return -2;
    }
}

void UsbipConnection::ReadRequest() {
    // Only the OP_REQ's own bytes: whatever follows an import is the first URB.
    std::array<std::uint8_t, usbip::kImportRequestSize> buffer;
    while (!request_) {
        const ssize_t got = Receive(std::span(buffer).first(Missing(received_)));
        if (got < 0)
            return;
        if (got == 0) {
            Finish(received_.empty() ? End::kClosed : End::kTruncated);
            return;
        }
        received_.insert(received_.end(), buffer.begin(), buffer.begin() + got);
        if (received_.size() < usbip::kOpHeaderSize)
            continue;
        const auto header =
            usbip::DecodeOpHeader(std::span(received_).first<usbip::kOpHeaderSize>());
        // usbipd closes the connection on another version or request.
        if (header.version != usbip::kProtocolVersion ||
            (header.code != usbip::kOpReqDevlist && header.code != usbip::kOpReqImport)) {
            Finish(End::kNotOurProtocol);
            return;
        }
        if (Missing(received_) > 0)
            continue;
        OpRequest request{header.code, {}};
        if (header.code == usbip::kOpReqImport)
            request.busid = usbip::DecodeBusId(
                std::span(received_).subspan(usbip::kOpHeaderSize).first<usbip::kBusIdSize>());
        request_ = std::move(request);
    }
}

void UsbipConnection::ServeUrbs(std::size_t requests) {
    std::array<std::uint8_t, 16384> buffer;
    backlog_ = false;
    for (;;) {
        // What has arrived first, then more from the stream.
        for (;;) {
            if (requests == 0) {
                backlog_ = true;  // the rest waits for the next round
                return;
            }
            usbip::Request request;
            const auto next = decoder_.Next(request);
            if (next == usbip::RequestDecoder::Result::kNeedMore)
                break;
            if (next == usbip::RequestDecoder::Result::kMalformed) {
                Finish(End::kMalformed);
                return;
            }
            --requests;
            const auto reply = device_->Handle(request);
            if (device_->pendingCount() > limits_.pendingTransfers) {
                Finish(End::kTooManyPending);
                return;
            }
            if (!reply.empty() && !Send(reply))
                return;
        }
        const ssize_t got = Receive(buffer);
        if (got < 0)
            return;
        if (got == 0) {
            Finish(decoder_.buffered() > 0 ? End::kTruncated : End::kClosed);
            return;
        }
        decoder_.Feed(std::span(buffer).first(static_cast<std::size_t>(got)));
    }
}

bool UsbipConnection::Send(std::span<const std::uint8_t> bytes) {
    if (queued() == 0) {
        // Nothing waits: straight to the socket, and only the rest is queued.
        outbox_.clear();
        sent_ = 0;
        bytes = bytes.subspan(Write(bytes));
        if (end_ != End::kOpen)
            return false;
    }
    if (queued() + bytes.size() > limits_.queuedBytes) {
        Finish(End::kQueueFull);
        return false;
    }
    outbox_.insert(outbox_.end(), bytes.begin(), bytes.end());
    return true;
}

std::size_t UsbipConnection::Write(std::span<const std::uint8_t> bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        // MSG_NOSIGNAL: a peer that went away is a failed write, not a SIGPIPE.
        const ssize_t n =
            ::send(fd_.get(), bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n < 0) {
            Finish(End::kFailed, errno);
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    return written;
}

void UsbipConnection::Flush() {
    const std::size_t written = Write(std::span(outbox_).subspan(sent_, queued()));
    if (end_ != End::kOpen)
        return;  // the queue went with the connection
    sent_ += written;
    // Keep the queue from growing at the front: what has been sent goes once it is the larger
    // part.
    if (sent_ > 0 && sent_ * 2 >= outbox_.size()) {
        outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(sent_));
        sent_ = 0;
    }
}

void UsbipConnection::Finish(End end, int error) {
    if (end_ != End::kOpen)
        return;
    end_ = end;
    error_ = error;
    backlog_ = false;
    // What the peer will never take goes now, not when the connection is dropped.
    outbox_ = {};
    sent_ = 0;
}

}  // namespace tokendev::emulator
