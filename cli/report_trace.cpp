// SPDX-License-Identifier: MIT
#include "report_trace.h"

#include <tokendev/trace.h>

#include "terminal.h"
#include "wait_notice.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace tokenctl {
namespace {

constexpr std::uint8_t kReadByteCommand = 0x10;
constexpr std::uint8_t kWriteByteCommand = 0x11;
constexpr std::uint8_t kReadBlockCommand = 0x12;
constexpr std::uint8_t kWriteBlockCommand = 0x13;
constexpr std::uint8_t kUpperHalfWriteSelector = 0x60;
constexpr std::uint8_t kPasswordFieldsLowByte = 0xF0;  // byte area 496..511 = upper half 0xF0..0xFF

// A single-byte write into either password field: its value byte is a password byte.
bool IsPasswordFieldWrite(std::span<const std::uint8_t> report) {
    // The size check makes report[4] safe to read; 00 11 60 F3 xx is a write of xx into byte 0xF3
    // of the upper half, so it matches.
    return report.size() > 4 && report[1] == kWriteByteCommand &&
           report[2] == kUpperHalfWriteSelector && report[3] >= kPasswordFieldsLowByte;
}

constexpr char kDigits[] = "0123456789abcdef";

// Zero means no report of that direction seen yet, so the first length always becomes the
// shortest.
void NoteShortest(int& shortest, int length) {
    if (shortest == 0 || length < shortest) {
        shortest = length;
    }
}

}  // namespace

ReportTrace::ReportTrace(bool print, std::FILE* out) : print_(print), out_(out) {
    // The library calls Callback with this object as context from now on, so the object must live
    // as long as reports are exchanged; the destructor takes the registration back.
    SetReportTrace(&ReportTrace::Callback, this);
}

ReportTrace::~ReportTrace() {
    SetReportTrace(nullptr, nullptr);
}

void ReportTrace::Callback(void* context, std::int32_t direction, const std::uint8_t* report,
                           std::int32_t length, std::int32_t maskedFirst,
                           std::int32_t maskedCount) {
    auto* self = static_cast<ReportTrace*>(context);
    if (self == nullptr || report == nullptr || length < 0) {
        return;
    }
    NoteTokenActivity();
    // Reports may come from several threads; the lock keeps the pairing of a reply with its
    // command and the counts consistent.
    const std::lock_guard<std::mutex> lock(self->mutex_);
    const std::string line = self->Observe(
        direction, std::span(report, static_cast<std::size_t>(length)), maskedFirst, maskedCount);
    // Every report is observed, so counts accrue even when nothing is printed.
    if (self->print_ && self->out_ != nullptr) {
        std::fprintf(self->out_, "%s\n", line.c_str());
        std::fflush(self->out_);
    }
    // Progress counts only outgoing commands, as they are sent, and only between StartProgress and
    // EndProgress.
    if (direction == TraceOutgoing && self->progressTotal_ > 0) {
        self->NoteProgress(std::span(report, static_cast<std::size_t>(length)));
    }
}

void ReportTrace::StartProgress(long total) {
    progressTotal_ = total;
    progressDone_ = 0;
    progressShownAt_ = 0;
}

void ReportTrace::EndProgress() {
    // The line is cleared only while progress was on; a zero total afterwards stops NoteProgress
    // being called.
    if (progressTotal_ > 0) {
        ShowProgressLine("");
    }
    progressTotal_ = 0;
}

void ReportTrace::NoteProgress(std::span<const std::uint8_t> report) {
    // Byte 4 holds a block command's length, so shorter reports cannot be counted.
    if (report.size() < 5) {
        return;
    }
    long bytes = 0;
    switch (report[1]) {
        case kReadByteCommand:
        case kWriteByteCommand:
            bytes = 1;
            break;
        case kReadBlockCommand:
        case kWriteBlockCommand:
            // A block read of 16 bytes adds 16 at once.
            bytes = report[4];
            break;
        default:
            return;
    }
    // A fallback after a failed block command starts over; the count stays within the total.
    progressDone_ = std::min(progressTotal_, progressDone_ + bytes);
    // A terminal far away need not redraw for every command: ten times a second is live enough.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    // Within 100 ms of the last redraw a count is skipped, but the final one is always drawn: at
    // 40 ms "120 of 495" waits, while "495 of 495" shows at once.
    if (progressShownAt_ != 0 && now - progressShownAt_ < 100 && progressDone_ < progressTotal_) {
        return;
    }
    progressShownAt_ = now;
    ShowProgressLine(std::to_string(progressDone_) + " of " + std::to_string(progressTotal_) +
                     " bytes");
}

std::string ReportTrace::Observe(std::int32_t direction, std::span<const std::uint8_t> report,
                                 std::int32_t maskedFirst, std::int32_t maskedCount) {
    const int length = static_cast<int>(report.size());
    ++counts_.reports;
    std::vector<bool> masked(report.size(), false);
    // Positions the library asks to mask that fall outside the report are dropped; the 64-bit sum
    // keeps a large maskedFirst plus i from overflowing.
    for (std::int32_t i = 0; i < maskedCount; ++i) {
        const std::int64_t at = static_cast<std::int64_t>(maskedFirst) + i;
        if (at >= 0 && at < length) {
            masked[static_cast<std::size_t>(at)] = true;
        }
    }
    const bool outgoing = direction == TraceOutgoing;
    if (outgoing) {
        NoteShortest(counts_.shortestOutgoing, length);
        // The command and its length are kept so the next incoming report can be judged as its
        // reply.
        lastCommand_ = length > 1 ? report[1] : 0;
        lastLength_ = length > 4 ? report[4] : 0;
        if (lastCommand_ == kReadByteCommand) {
            ++counts_.byteReadsSent;
        }
        lastWasPasswordWrite_ = IsPasswordFieldWrite(report);
        if (lastWasPasswordWrite_) {
            // Index 4 is the value byte, the password byte itself.
            masked[4] = true;
        }
    } else {
        NoteShortest(counts_.shortestIncoming, length);
        // The token's success replies: 'S' first for a byte read, 0 first for a block read;
        // a reply too short for the data asked for is no answer (the library refuses it).
        if (lastCommand_ == kReadByteCommand && length > 1 && report[0] == 0x53) {
            ++counts_.bytesReadByByte;
        } else if (lastCommand_ == kReadBlockCommand && length > lastLength_ && report[0] == 0x00) {
            counts_.bytesReadByBlock += lastLength_;
        }
        // Cleared so that a second reply to the same command is never counted again.
        lastCommand_ = 0;
        // Only reply byte 1 of a write matters; byte 0 could echo the password byte written.
        if (lastWasPasswordWrite_ && length > 0) {
            masked[0] = true;
        }
        lastWasPasswordWrite_ = false;
    }

    // A masked password write prints as "trace: send 5: 00 11 60 f3 **".
    std::string line = outgoing ? "trace: send " : "trace: recv ";
    line += std::to_string(length) + ":";
    for (std::size_t i = 0; i < report.size(); ++i) {
        line += ' ';
        if (masked[i]) {
            line += "**";
        } else {
            line += kDigits[report[i] >> 4];
            line += kDigits[report[i] & 0x0F];
        }
    }
    return line;
}

}  // namespace tokenctl
