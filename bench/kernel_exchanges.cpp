// SPDX-License-Identifier: MIT
#include "kernel_exchanges.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "lean_bus.h"
#include "passwords_reset.h"
#include "queries.h"
#include "seam_tape.h"

namespace tokendev::bench {

// Runs the token's initialisation (version query, reset, both passwords) and replays it without
// the library as bare hidraw ioctls. RecordedReports runs a sequence of calls over a recorder on
// an in-memory bus and keeps only the feature reports sent, in order. RoundTrip sends one of them
// and reads the reply. ReportsOnNodeOpenInTurn sends a list on one open node. ReportsPerCall
// reopens the node at each public call's first report and can add the library's flock, dup and
// descriptor reads.
StatusCode Initialise(const char* path) {
    std::int32_t version = 0;
    StatusCode status = ::QueryVersion(&version, path);
    if (status == StatusOk)
        status = ::ResetDevice(path);
    if (status == StatusOk)
        status = ::SetWritePassword(kResetHalf, kResetHalf, kWriteFirst, kWriteSecond, path);
    if (status == StatusOk)
        status = ::SetReadPassword(kWriteFirst, kWriteSecond, kReadFirst, kReadSecond, path);
    return status;
}

// Runs the same four calls on a given platform without checking their status, so a recording
// captures every command even when one fails.
void InitialiseOver(Platform& platform, const char* path) {
    std::int32_t version = 0;
    tokendev::QueryVersion(platform, &version, path);
    tokendev::ResetDevice(platform, path);
    tokendev::SetWritePassword(platform, kResetHalf, kResetHalf, kWriteFirst, kWriteSecond, path);
    tokendev::SetReadPassword(platform, kWriteFirst, kWriteSecond, kReadFirst, kReadSecond, path);
}

Reports RecordedReports(const std::function<void(Platform&, const char*)>& calls) {
    LeanBus bus;
    const std::string path = bus.AddToken();
    SeamTape tape;
    SeamTapeRecorder recorder(bus, tape);
    calls(recorder, path.c_str());
    Reports reports;
    // Only set-feature calls are kept; RoundTrip does its own get after each one.
    for (const SeamCall& call : tape) {
        if (call.op == SeamCall::Op::SetFeature)
            reports.push_back(call.bytes);
    }
    return reports;
}

bool RoundTrip(int fd, std::span<const std::uint8_t> command) {
    std::array<std::uint8_t, kReportLength> out{};
    // A shorter command is zero-padded to kReportLength; a longer one is cut off at it.
    std::copy_n(command.begin(), std::min(command.size(), out.size()), out.begin());
    if (::ioctl(fd, HIDIOCSFEATURE(out.size()), out.data()) != static_cast<int>(out.size()))
        return false;
    std::array<std::uint8_t, kReportLength> in{};
    // The first byte names the report hidraw fetches, here report 1.
    in[0] = 1;
    return ::ioctl(fd, HIDIOCGFEATURE(in.size()), in.data()) == static_cast<int>(in.size());
}

bool ReadDescriptor(int fd) {
    int size = 0;
    // The size is checked against HID_MAX_DESCRIPTOR_SIZE before HIDIOCGRDESC, so the kernel's
    // copy fits the descriptor's buffer.
    if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) != 0 || size < 0 || size > HID_MAX_DESCRIPTOR_SIZE)
        return false;
    hidraw_report_descriptor descriptor;
    descriptor.size = static_cast<std::uint32_t>(size);
    return ::ioctl(fd, HIDIOCGRDESC, &descriptor) == 0;
}

bool ReportsOnNodeOpenInTurn(const std::string& node, const Reports& reports) {
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    bool ok = fd >= 0;
    for (std::size_t k = 0; ok && k < reports.size(); ++k)
        ok = RoundTrip(fd, reports[k]);
    if (fd >= 0)
        ::close(fd);
    return ok;
}

bool ReportsPerCall(const std::string& node, const Reports& reports,
                    std::span<const std::size_t> callStarts, BareOpens opens) {
    const bool asLibrary = opens == BareOpens::kAsTheLibrary;
    int fd = -1;
    // An empty report list yields false rather than an empty success.
    bool ok = !reports.empty();
    for (std::size_t k = 0; ok && k < reports.size(); ++k) {
        // With callStarts {0}, the node is opened once and all reports go through that descriptor.
        if (std::find(callStarts.begin(), callStarts.end(), k) != callStarts.end()) {
            if (fd >= 0)
                ::close(fd);  // the kernel drops the flock with the last descriptor
            fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
            ok = fd >= 0 && (!asLibrary || ::flock(fd, LOCK_EX) == 0);
        }
        // If report 0 is not a call start, no node is open yet and the run fails here.
        if (!ok || fd < 0) {
            ok = false;
            break;
        }
        if (asLibrary) {
            // Each command goes on a duplicate of the locked descriptor, after two descriptor
            // reads.
            const int command = ::dup(fd);
            ok = command >= 0 && ReadDescriptor(command) && ReadDescriptor(command) &&
                 RoundTrip(command, reports[k]);
            if (command >= 0)
                ::close(command);
        } else {
            ok = RoundTrip(fd, reports[k]);
        }
    }
    if (fd >= 0)
        ::close(fd);
    return ok;
}

}  // namespace tokendev::bench
