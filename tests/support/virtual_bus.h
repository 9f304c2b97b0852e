// SPDX-License-Identifier: MIT
// A scriptable virtual HID bus under the platform seam, for tests.
//
// Interfaces stand in a chosen listing order: tokens backed by a TokenModel, other devices, or
// devices answered by a test's own function. Every seam operation can be made to fail. The bus
// counts every handle, preparsed block, heap record and lock handle opened and closed, tracks who
// holds the lock, and records every report on the wire with its exact bytes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "path_list_platform.h"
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
    int reportLength = soft_token::kDefaultReportLength;  // what GetCaps reports
    bool probeOpens = true;
    bool commandOpens = true;
    bool attributesReadable = true;
    // Reported detail size instead of the real one (e.g. smaller than the fixed part).
    std::optional<std::uint32_t> detailSize;
    bool detailFails = false;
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
    bool listFails = false;
    bool enumFails = false;
    bool allocationFails = false;
    bool preparsedFails = false;
    bool capsFails = false;
    int sendFailsAt = 0;   // fail the k-th set-feature (1-based; 0 = never; -1 = always)
    int fetchFailsAt = 0;  // fail the k-th get-feature (1-based; 0 = never; -1 = always)
    bool lockCreateFails = false;
    bool lockWaitFails = false;
    int commandOpenFailsAt =
        0;  // fail the k-th open for commands (1-based; 0 = never; -1 = always)
};

// Resources opened and not yet closed, by kind.
struct OpenCounts {
    int lists = 0;
    int records = 0;
    int probes = 0;
    int commandHandles = 0;
    int preparsed = 0;
    int lockHandles = 0;
    bool operator==(const OpenCounts&) const = default;
};

class VirtualBus final : public PathListPlatform {
  public:
    VirtualBus() : PathListPlatform(&mutex_) {}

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
    // Listing (the base's, under the bus's mutex): listFails, enumFails, and each interface's
    // detailSize and detailFails.
    // Records: allocationFails. Each is filled with 0xCD, as heap memory is not zeroed.
    void* AllocateRecord(std::size_t bytes) override;
    void FreeRecord(void* record) override;
    // Opening: probeOpens, commandOpens, commandOpenFailsAt, attributesReadable.
    Handle OpenProbe(const char* path) override;
    Handle OpenForCommands(const char* path) override;
    void CloseDevice(Handle device) override;
    bool GetAttributes(Handle device, std::uint16_t& vendor, std::uint16_t& product) override;
    // The report length: preparsedFails, capsFails, and the interface's reportLength.
    Handle GetPreparsedData(Handle device) override;
    std::uint32_t GetCaps(Handle preparsed, std::uint16_t& featureReportByteLength) override;
    void FreePreparsedData(Handle preparsed) override;
    // Transfers, kept on the wire: sendFailsAt, fetchFailsAt, the responder and replyLength.
    bool SetFeature(Handle device, std::span<const std::uint8_t> report) override;
    bool GetFeature(Handle device, std::span<std::uint8_t> report, std::size_t& received) override;
    // The lock "ex_sim": lockCreateFails, lockWaitFails; one holder, a re-entry recorded.
    Handle OpenLock(const char* name) override;
    bool WaitLock(Handle lock) override;
    void ReleaseLock(Handle lock) override;
    void CloseLock(Handle lock) override;

  private:
    struct OpenDevice {
        std::string path;
        bool probe;
    };
    const BusInterface* Find(const std::string& path) const;
    // The interface a transfer on device reaches, the transfer counted in count; nullptr when
    // the device is not open, its interface has gone, or failsAt fails this transfer.
    const BusInterface* TransferTarget(Handle device, int& count, int failsAt);
    bool ListPaths(std::vector<std::string>& paths) override;
    bool ListingFails(ListingCall call, Handle list, std::uint32_t member) override;
    std::optional<std::uint32_t> MisreportedDetailSize(std::uint32_t member) override;

    mutable std::mutex mutex_;
    std::condition_variable lockFreed_;
    std::vector<BusInterface> interfaces_;
    std::vector<std::shared_ptr<soft_token::TokenModel>> models_;
    std::vector<WireRecord> wire_;
    std::vector<std::string> openedForCommands_;
    std::map<Handle, OpenDevice> devices_;
    std::map<Handle, std::string> preparsed_;  // preparsed block -> interface path
    std::set<Handle> lockHandles_;
    std::map<void*, std::unique_ptr<std::byte[]>> records_;
    Handle nextHandle_ = 100;
    int sends_ = 0;
    int fetches_ = 0;
    int commandOpens_ = 0;
    std::optional<std::thread::id> lockHolder_;
    int lockAcquisitions_ = 0;
    bool reentry_ = false;
};

}  // namespace tokendev::testing
