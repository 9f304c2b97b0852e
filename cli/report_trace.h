// SPDX-License-Identifier: MIT
// Watches the reports the library exchanges, through its in-process trace hook: prints them to
// standard error for --trace and keeps their lengths for `check`.
//
// The library zeroes the eight password bytes of every command and says which they were. A
// single-byte write into a password field also carries a password byte as its value, and its
// reply may echo it; those bytes are masked here as well, so no password byte is ever shown.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>

namespace tokenctl {

struct ReportCounts {
    int reports = 0;           // reports seen in both directions
    int shortestOutgoing = 0;  // length of the shortest command report (0: none seen)
    int shortestIncoming = 0;  // length of the shortest reply report (0: none seen)
    // Reads the token answered with its success reply, so a run that failed part-way can say how
    // many of its bytes it holds.
    long byteReadsSent = 0;     // single-byte read commands sent
    long bytesReadByByte = 0;   // single-byte reads answered with data
    long bytesReadByBlock = 0;  // bytes of block reads answered with data
};

// Installs itself as the process's report observer for its lifetime. Only one may exist at once.
class ReportTrace {
  public:
    // print: write every report to out as one line.
    ReportTrace(bool print, std::FILE* out);
    ~ReportTrace();
    ReportTrace(const ReportTrace&) = delete;
    ReportTrace& operator=(const ReportTrace&) = delete;

    ReportCounts counts() const { return counts_; }

    // Shows "<done> of <total> bytes" on the terminal as the byte and block commands go out,
    // until EndProgress (the caller decides whether the terminal wants it).
    void StartProgress(long total);
    void EndProgress();

    void ResetCounts() { counts_ = {}; }

    // One report as the observer gets it; public for tests of the masking and the line format.
    // Returns the printed line (without newline).
    std::string Observe(std::int32_t direction, std::span<const std::uint8_t> report,
                        std::int32_t maskedFirst, std::int32_t maskedCount);

  private:
    void NoteProgress(std::span<const std::uint8_t> report);
    static void Callback(void* context, std::int32_t direction, const std::uint8_t* report,
                         std::int32_t length, std::int32_t maskedFirst, std::int32_t maskedCount);

    // The library calls the observer from every thread that exchanges reports (tokens side by
    // side): one report at a time.
    std::mutex mutex_;
    bool print_;
    std::FILE* out_;
    ReportCounts counts_;
    bool lastWasPasswordWrite_ = false;
    std::uint8_t lastCommand_ = 0;  // code of the command whose reply comes next
    long lastLength_ = 0;           // its length byte (block commands)
    long progressTotal_ = 0;        // 0: no progress shown
    long progressDone_ = 0;
    std::int64_t progressShownAt_ = 0;  // milliseconds, steady clock
};

}  // namespace tokenctl
