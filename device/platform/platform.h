// SPDX-License-Identifier: MIT
// The platform seam: the few HID, listing, heap and lock services the library needs.
//
// The discovery walk, the report exchange, the command transaction and the device lock are written
// once above this interface; a backend only forwards each call to its platform (Windows
// SetupAPI/HID, Linux hidraw, the virtual token, or the scriptable test bus) and stays thin.
// A backend object lives for one C call (one or more public operations); nothing it holds outlives
// that call. The seam lives with the backends: they include nothing of the library core, and the
// core (device/src) includes the seam and the backends' factories, so the two folders depend one
// way only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tokendev {

// An opaque handle of the platform: a device, a probe, an interface list, a preparsed-data block
// or a lock. Backends map their own handles onto it.
using Handle = std::intptr_t;
inline constexpr Handle kInvalidHandle = -1;
// OpenTokenLock's answer for a path that does not open.
inline constexpr Handle kTokenAbsent = -2;

// HidP_GetCaps's success code; any other result is a failure.
inline constexpr std::uint32_t kHidpStatusSuccess = 0x00110000;

// The interface detail record is a 32-bit cbSize followed by the NUL-terminated path, as in
// SetupAPI's SP_DEVICE_INTERFACE_DETAIL_DATA_A. Its fixed part is 5 bytes in a 32-bit build
// (8 in a 64-bit Windows build); the path always starts right after cbSize.
#if defined(_WIN64)
inline constexpr std::size_t kDetailFixedPart = 8;
#else
inline constexpr std::size_t kDetailFixedPart = 5;
#endif
inline constexpr std::size_t kDetailPathOffset = 4;

class Platform {
  public:
    virtual ~Platform() = default;

    // --- Listing: one list of present HID interfaces per search ---

    // Creates the list of present HID interfaces; kInvalidHandle on failure.
    virtual Handle OpenInterfaceList() = 0;
    // True when the list has a member with this index; false at its end or on any failure.
    virtual bool EnumInterface(Handle list, std::uint32_t member) = 0;
    // The size query: writes into requiredSize the number of bytes the member's detail record
    // needs (fixed part, path and NUL) when the platform reports one, and leaves it as it was
    // otherwise. Its success is not reported.
    virtual void QueryDetailSize(Handle list, std::uint32_t member,
                                 std::uint32_t& requiredSize) = 0;
    // The detail query: fills record (whose cbSize the caller has set) with the member's path.
    // Never writes outside record. False on failure.
    virtual bool ReadDetail(Handle list, std::uint32_t member, std::span<std::byte> record) = 0;
    virtual void CloseInterfaceList(Handle list) = 0;

    // --- The heap that detail records come from ---

    // Returns bytes of uninitialised memory, or nullptr on failure.
    virtual void* AllocateRecord(std::size_t bytes) = 0;
    virtual void FreeRecord(void* record) = 0;

    // --- Devices ---

    // Opens path with no access rights, only to ask for its attributes; kInvalidHandle on failure.
    virtual Handle OpenProbe(const char* path) = 0;
    // Opens path for reading and writing, for one command; kInvalidHandle on failure.
    virtual Handle OpenForCommands(const char* path) = 0;
    virtual void CloseDevice(Handle device) = 0;
    // Vendor and product numbers of an open interface; false on failure.
    virtual bool GetAttributes(Handle device, std::uint16_t& vendor, std::uint16_t& product) = 0;
    // The interface's preparsed report data; kInvalidHandle on failure.
    virtual Handle GetPreparsedData(Handle device) = 0;
    // Writes FeatureReportByteLength (longest feature report plus its report number) and returns
    // the HIDP status; only kHidpStatusSuccess is success.
    virtual std::uint32_t GetCaps(Handle preparsed, std::uint16_t& featureReportByteLength) = 0;
    virtual void FreePreparsedData(Handle preparsed) = 0;
    // Sends one feature report; report[0] is its report number. Blocks until done.
    virtual bool SetFeature(Handle device, std::span<const std::uint8_t> report) = 0;
    // Fetches one feature report into report; report[0] holds the requested report number on
    // entry, and the device's reply overwrites the buffer from byte 0. Blocks until done. On true,
    // received is how many leading bytes of report the device delivered (at most its size; a
    // token may answer with fewer bytes than the longest feature report). A backend whose
    // platform does not say how many bytes came says the whole buffer (see the Windows backend).
    // Who fills a short reply: the report exchange, and no backend. It zeroes the buffer before
    // the call, so the bytes past the reply are zeros whatever the platform leaves there, and it
    // takes only the first `received` of them as the token's: a command that needs a byte past
    // them fails. A backend writes only what the device delivered and never pads the rest.
    virtual bool GetFeature(Handle device, std::span<std::uint8_t> report,
                            std::size_t& received) = 0;

    // --- The device lock ---
    //
    // A backend has one of two kinds. A named lock guards every token at once (the Windows
    // semaphore, with its machine-wide twin behind the same four calls: the Windows backend's
    // session_then_global_lock.h): OpenLock. A token lock guards one token (the flock of its device
    // node, or of a virtual token's lock file): LocksEachToken() is true and OpenTokenLock opens
    // the lock of the token at a path. Either way one slot, no owner thread, no re-entry.

    // Opens the lock of this name, creating it with one free slot if it does not exist.
    virtual Handle OpenLock(const char* name) = 0;
    // True when each token has a lock of its own, taken with OpenTokenLock.
    virtual bool LocksEachToken() const { return false; }
    // Opens the lock of the token at path. kTokenAbsent when path does not open as a token;
    // kInvalidHandle when it opens but cannot be locked.
    virtual Handle OpenTokenLock(const char* /*path*/) { return kInvalidHandle; }
    // Waits without time limit until the slot is free and takes it; false on failure.
    virtual bool WaitLock(Handle lock) = 0;
    virtual void ReleaseLock(Handle lock) = 0;
    // Ends the handle's use. A token lock's backend may keep the open node until the backend
    // itself goes (the end of the C call), so the node's next open in that call is not a first.
    virtual void CloseLock(Handle lock) = 0;
};

}  // namespace tokendev
