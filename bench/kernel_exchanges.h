// SPDX-License-Identifier: MIT
// The token's exchanges for the kernel benchmarks, the library's way and bare: the tool's
// initialisation through the public functions, the command reports the library sends (recorded
// over the zero-latency bus) and those reports sent as bare ioctl round trips on a hidraw node.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform.h"
#include "token_model.h"
#include "tokendev/tokendev.h"

namespace tokendev::bench {

// token-emulator's feature report length (report number included).
inline constexpr std::size_t kReportLength = soft_token::kDefaultReportLength;

// The tool's factory passwords, set on a token whose reset has just restored the reset write
// password, so the initialisation can be repeated for ever and every run starts from the same
// token.
inline constexpr char kResetHalf[] = "5B3E9C21";
inline constexpr char kWriteFirst[] = "11223344";
inline constexpr char kWriteSecond[] = "55667788";
inline constexpr char kReadFirst[] = "8899AABB";
inline constexpr char kReadSecond[] = "CCDDEEFF";

// The initialisation as the tool runs it (version, reset, both passwords: 18 commands) through
// the public C functions; the first status that is not StatusOk.
StatusCode Initialise(const char* path);
// The same calls through the library's internal functions over platform.
void InitialiseOver(Platform& platform, const char* path);

using Reports = std::vector<std::vector<std::uint8_t>>;
// The command reports that calls sends, taken from the library itself over the zero-latency bus
// with a token of the emulator's report length.
Reports RecordedReports(const std::function<void(Platform&, const char*)>& calls);

// One set-feature and one get-feature on an open node; false when either fails.
bool RoundTrip(int fd, std::span<const std::uint8_t> command);
// Reads the node's report descriptor, as a backend must to learn the feature report length.
bool ReadDescriptor(int fd);
// The reports as bare round trips on the node opened for this turn only (so its first open is a
// first open, as the library's is) and closed after the last; false when any fails.
bool ReportsOnNodeOpenInTurn(const std::string& node, const Reports& reports);

// Where each of the initialisation's four public calls (version, reset, write password, read
// password) starts among its 18 command reports.
inline constexpr std::array<std::size_t, 4> kInitialisationCallStarts = {0, 1, 2, 10};

// How a bare side opens the node for its reports.
enum class BareOpens {
    kOncePerCall,   // one descriptor per public call, every report of the call a round trip on it
    kAsTheLibrary,  // that, an flock on it, and per report a dup, two descriptor reads, a close
};
// The reports with bare system calls, the node opened once per public call (callStarts: the
// index of each call's first report), as many first opens as the library makes; false when any
// system call fails.
bool ReportsPerCall(const std::string& node, const Reports& reports,
                    std::span<const std::size_t> callStarts, BareOpens opens);

}  // namespace tokendev::bench
