// SPDX-License-Identifier: MIT
#include "report_exchange.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>

#include "common/token_protocol.h"
#include "tokendev/trace.h"
#include "trace_masking.h"

namespace tokendev {
namespace {

// The report trace is the library's one process-wide setting: off unless an in-process caller
// installs an observer.
struct TraceObserver {
    std::atomic<ReportTraceFn> fn{nullptr};
    std::atomic<void*> context{nullptr};
};

TraceObserver& Observer() {
    static TraceObserver observer;
    return observer;
}

void Trace(std::int32_t direction, std::span<const std::uint8_t> report) {
    const ReportTraceFn fn = Observer().fn.load(std::memory_order_acquire);
    if (fn == nullptr)
        return;
    const auto [copy, maskedFirst, maskedCount] = MaskForTrace(direction, report);
    // The observer only watches: whatever it does, the transfer it saw has happened.
    try {
        fn(Observer().context.load(std::memory_order_acquire), direction, copy.data(),
           static_cast<std::int32_t>(report.size()), maskedFirst, maskedCount);
    } catch (...) {
    }
}

// The device's feature report length, asked afresh, or 0 when it cannot be had or does not fit
// the report buffer.
std::size_t FeatureReportLength(Device& device) {
    const std::optional<std::size_t> length = device.FeatureReportLength();
    if (!length || *length > kReportBufferSize)
        return 0;
    return *length;
}

}  // namespace

bool SendCommandReport(Device& device, std::span<const std::uint8_t> frame, std::int32_t length,
                       std::int32_t needed) {
    const std::size_t reportLength = FeatureReportLength(device);
    if (reportLength == 0)
        return false;
    // A report that would cut off a byte the command is made of would be a different command
    // (or none): the token would act on a frame nobody sent.
    if (static_cast<std::size_t>(std::max<std::int32_t>(needed, 0)) > reportLength - 1)
        return false;

    // Only the bytes that go out are cleared: the whole buffer would cost more than the rest of
    // the exchange's own work.
    std::array<std::uint8_t, kReportBufferSize> report;
    std::fill_n(report.begin(), reportLength, std::uint8_t{0});
    report[0] = protocol::kCommandReport;
    const auto frameBytes = std::clamp<std::size_t>(
        static_cast<std::size_t>(std::max<std::int32_t>(length, 0)), 0,
        std::min(frame.size() > 0 ? frame.size() - 1 : 0, reportLength - 1));
    std::copy_n(frame.begin() + 1, frameBytes, report.begin() + 1);

    const std::span<const std::uint8_t> sent(report.data(), reportLength);
    const bool ok = device.SetFeature(sent);
    if (ok)
        Trace(TraceOutgoing, sent);
    return ok;
}

bool ReceiveReplyReport(Device& device, std::span<std::uint8_t> reply, std::int32_t count) {
    const std::size_t reportLength = FeatureReportLength(device);
    if (reportLength == 0)
        return false;

    const auto n = std::min({static_cast<std::size_t>(std::max<std::int32_t>(count, 0)),
                             reply.size(), kReportBufferSize});
    // The one place a short reply is filled (see Device::GetFeature): a backend leaves the
    // bytes past what the device delivered as they are.
    std::array<std::uint8_t, kReportBufferSize> report;
    std::fill_n(report.begin(), reportLength, std::uint8_t{0});
    report[0] = protocol::kReplyReport;
    std::size_t received = 0;
    if (!device.GetFeature(std::span(report.data(), reportLength), received))
        return false;
    received = std::min(received, reportLength);
    Trace(TraceIncoming, std::span<const std::uint8_t>(report.data(), received));
    // A reply that stops before a byte the command reads is no answer: the missing bytes are not
    // the token's, whatever the buffer holds there.
    if (received < n)
        return false;

    std::copy_n(report.begin(), n, reply.begin());
    return true;
}

}  // namespace tokendev

extern "C" void SetReportTrace(ReportTraceFn observer, void* context) {
    auto& o = tokendev::Observer();
    o.context.store(context, std::memory_order_release);
    o.fn.store(observer, std::memory_order_release);
}
