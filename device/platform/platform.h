// SPDX-License-Identifier: MIT
// The platform seam: what differs between systems, and nothing more. A backend lists the HID
// interfaces, tells a probed interface's identity, opens a token for commands as a device object
// and opens the lock of the kind it has.
//
// The discovery walk, the report exchange (zero-fill, report numbers, the short-reply rule), the
// command transaction and the device lock are written once above this interface (device/src).
// A backend object lives for one C call (one or more public operations); nothing it hands out
// outlives that call. Every object it hands out is RAII: destroying it frees what it holds. The
// seam lives with the backends: they include nothing of the library core, and the core includes
// the seam and the backends' factories, so the two folders depend one way only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tokendev {

// The name of the one lock guarding every token, where a platform has such a lock.
inline constexpr char kDeviceLockName[] = "ex_sim";

struct DeviceIdentity {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
};

// One member of the interface list, as the walk sees it.
enum class Listed {
    kPath,        // path holds the member's interface path
    kUnreadable,  // listed, but no usable path (e.g. a record without its NUL): skipped, not
                  // counted
    kEnd,         // past the last member, or the member could not be read: the walk ends
};

// The present HID interfaces, in the platform's order. Destroying it frees the platform's list.
class InterfaceList {
  public:
    virtual ~InterfaceList() = default;
    // Member index of the list; asked with index 0, 1, 2, ... in order. On kPath, path holds the
    // member's path (without a NUL of its own); otherwise path is unspecified.
    virtual Listed Member(std::uint32_t index, std::string& path) = 0;
};

// One open of a token for commands; destroying it closes it.
class Device {
  public:
    virtual ~Device() = default;
    // The longest feature report plus its report number, asked of the platform afresh at every
    // call; nullopt when it cannot be had.
    virtual std::optional<std::size_t> FeatureReportLength() = 0;
    // Sends one feature report; report[0] is its report number. Blocks until done.
    virtual bool SetFeature(std::span<const std::uint8_t> report) = 0;
    // Fetches one feature report into report; report[0] holds the requested report number on
    // entry, and the device's reply overwrites the buffer from byte 0. Blocks until done. On true,
    // received is how many leading bytes of report the device delivered (at most its size; a
    // token may answer with fewer bytes than the longest feature report). A backend whose
    // platform does not say how many bytes came says the whole buffer (see the Windows backend).
    // Who fills a short reply: the report exchange, and no backend. It zeroes the buffer before
    // the call, so the bytes past the reply are zeros whatever the platform leaves there, and it
    // takes only the first `received` of them as the token's: a command that needs a byte past
    // them fails. A backend writes only what the device delivered and never pads the rest.
    virtual bool GetFeature(std::span<std::uint8_t> report, std::size_t& received) = 0;
};

// The device lock: one slot, no owner thread, no re-entry. Destroying it releases it (when taken)
// and closes it.
class Lock {
  public:
    virtual ~Lock() = default;
    // Waits without time limit until the slot is free and takes it; false on failure.
    virtual bool Take() = 0;
};

struct LockOpening {
    enum class Result { kOpened, kNoToken, kFailed } result = Result::kFailed;
    std::unique_ptr<Lock> lock;  // set for kOpened
};

class Platform {
  public:
    virtual ~Platform() = default;

    // The list of present HID interfaces; nullptr when it cannot be had.
    virtual std::unique_ptr<InterfaceList> ListInterfaces() = 0;
    // Opens path with no access rights, reads vendor and product, closes; nullopt when the open or
    // the attributes fail.
    virtual std::optional<DeviceIdentity> Probe(const char* path) = 0;
    // Opens path for reading and writing, for one command; nullptr when it does not open.
    virtual std::unique_ptr<Device> OpenForCommands(const char* path) = 0;

    // A backend has one of two kinds of lock. One named lock guards every token at once (the
    // Windows semaphore "ex_sim", with its machine-wide twin behind it): LocksEachToken() is
    // false, and OpenLock gives that lock whatever tokenPath is (nullptr for the search). A lock
    // per token (the flock of a token's device node, or of a virtual token's lock file):
    // LocksEachToken() is true, and OpenLock gives the lock of the token at tokenPath, kNoToken
    // when the path does not open as a token.
    virtual bool LocksEachToken() const = 0;
    virtual LockOpening OpenLock(const char* tokenPath) = 0;
};

}  // namespace tokendev
