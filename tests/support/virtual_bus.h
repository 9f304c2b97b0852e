// SPDX-License-Identifier: MIT
// A scriptable virtual HID bus under the platform seam, for tests.
//
// Interfaces stand in a chosen listing order: tokens backed by a TokenModel, other devices, or
// devices answered by a test's own function. Every seam operation can be made to fail, and any
// member of the list can be made to end the list or to have no usable path. The bus counts the
// lists, devices and locks it hands out and that are still alive, tracks who holds the lock, and
// records every report on the wire with its exact bytes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "token_model.h"

namespace tokendev::testing {

// A device's answer to one transfer: set (the report as sent) or get (buffer to fill, report
// number in byte 0). Returns false to fail the transfer.
struct Responder {
    std::function<bool(std::span<const std::uint8_t>)> onSet;
    std::function<bool(std::span<std::uint8_t>)> onGet;
};

struct BusInterface {
    std::string path;
    std::uint16_t vendor = 0x3689;
    std::uint16_t product = 0x8762;
    int reportLength = soft_token::kDefaultReportLength;  // what FeatureReportLength reports
    bool probeOpens = true;
    bool commandOpens = true;
    bool attributesReadable = true;
    // What the list says of this member instead of its path: kEnd (the member cannot be read,
    // which ends the walk) or kUnreadable (no usable path); nullopt: its path.
    std::optional<Listed> listed;
    // How many bytes each reply delivers, as a token that answers short would (nullopt: the
    // whole report). The bytes past them are overwritten with 0xA5, so that a reader that takes
    // them for the token's sees noise rather than plausible zeros.
    std::optional<std::size_t> replyLength;
    Responder responder;
};

struct WireRecord {
    enum class Direction { Set, Get } direction;
    std::string path;
    std::vector<std::uint8_t> bytes;  // for Get: what came back
    std::thread::id thread;           // who made the transfer
};

// Failure switches for operations that are not tied to one interface.
struct BusFaults {
    bool listFails = false;          // no list can be made
    bool reportLengthFails = false;  // no device can tell its feature report length
    int sendFailsAt = 0;             // fail the k-th set-feature (1-based; 0 = never; -1 = always)
    int fetchFailsAt = 0;            // fail the k-th get-feature (1-based; 0 = never; -1 = always)
    bool lockCreateFails = false;
    bool lockWaitFails = false;
    int commandOpenFailsAt =
        0;  // fail the k-th open for commands (1-based; 0 = never; -1 = always)
};

// Resources opened and not yet closed, by kind.
struct OpenCounts {
    int lists = 0;
    int devices = 0;
    int locks = 0;
    bool operator==(const OpenCounts&) const = default;
};

class VirtualBus final : public Platform {
  public:
    // Adds a token backed by model (shared, so the test can look at it) and returns the model.
    std::shared_ptr<soft_token::TokenModel> AddToken(const std::string& path,
                                                     soft_token::TokenState state = {});
    // Adds any interface.
    BusInterface& AddInterface(BusInterface iface);
    BusInterface& Interface(std::size_t index) { return interfaces_.at(index); }
    std::size_t InterfaceCount() const { return interfaces_.size(); }
    void RemoveInterface(const std::string& path);

    BusFaults faults;

    // Observations.
    OpenCounts open() const;
    int Probes() const;  // probes made so far
    bool LockHeld() const;
    int LockAcquisitions() const;
    bool ReentryDetected() const;
    std::vector<WireRecord> Wire() const;
    std::vector<std::vector<std::uint8_t>> SentReports() const;  // Set records only
    std::vector<std::string> OpenedForCommands() const;          // paths, in order
    void ClearWire();
    int Sends() const;
    // Called (under no bus lock) right after each set-feature, e.g. to let a test interleave.
    std::function<void()> afterSend;

    // --- Platform, with the faults that reach each call ---
    // Listing: listFails, and each interface's listed; a snapshot of the interfaces.
    std::unique_ptr<InterfaceList> ListInterfaces() override;
    // Probing: probeOpens, attributesReadable.
    std::optional<DeviceIdentity> Probe(const char* path) override;
    // Opening: commandOpens, commandOpenFailsAt. The device's report length: reportLengthFails
    // and the interface's reportLength; its transfers, kept on the wire: sendFailsAt,
    // fetchFailsAt, the responder and replyLength.
    std::unique_ptr<Device> OpenForCommands(const char* path) override;
    // The one named lock: lockCreateFails, lockWaitFails; one holder, a re-entry recorded.
    bool LocksEachToken() const override { return false; }
    LockOpening OpenLock(const char* tokenPath) override;

  private:
    class List;
    class BusDevice;
    class BusLock;

    const BusInterface* Find(const std::string& path) const;
    // The interface a transfer to path reaches, the transfer counted in count; nullptr when its
    // interface has gone or failsAt fails this transfer.
    const BusInterface* TransferTarget(const std::string& path, int& count, int failsAt);
    std::optional<std::size_t> ReportLength(const std::string& path);
    bool Set(const std::string& path, std::span<const std::uint8_t> report);
    bool Get(const std::string& path, std::span<std::uint8_t> report, std::size_t& received);
    bool TakeLock();
    void ReleaseLock();
    void Closed(int OpenCounts::*kind);

    mutable std::mutex mutex_;
    std::condition_variable lockFreed_;
    std::vector<BusInterface> interfaces_;
    std::vector<std::shared_ptr<soft_token::TokenModel>> models_;
    std::vector<WireRecord> wire_;
    std::vector<std::string> openedForCommands_;
    OpenCounts open_;
    int probes_ = 0;
    int sends_ = 0;
    int fetches_ = 0;
    int commandOpens_ = 0;
    std::optional<std::thread::id> lockHolder_;
    int lockAcquisitions_ = 0;
    bool reentry_ = false;
};

}  // namespace tokendev::testing
