// SPDX-License-Identifier: MIT
// The listing and heap half of the seam for every platform whose HID interfaces are a list of
// paths: all but the Windows backend, which has SetupAPI itself.
//
// A list is a snapshot of the paths taken when it is opened, as SetupAPI's device information set
// is. Detail records are answered as SetupAPI answers them: the size query gives the fixed part,
// the path and its NUL, and the detail query insists on the caller's cbSize and on room for the
// whole path, so every platform refuses the records the Windows backend refuses. Records come
// from the C heap.
//
// A platform that injects faults answers the two hooks below. The lists are unguarded unless the
// platform hands over a mutex, which each listing call then holds, hooks and ListPaths included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"

namespace tokendev {

class PathListPlatform : public Platform {
  public:
    // A snapshot of what ListPaths gives; kInvalidHandle when it fails.
    Handle OpenInterfaceList() override;
    // True for each member of the snapshot.
    bool EnumInterface(Handle list, std::uint32_t member) override;
    // The fixed part, the path and its NUL, never less than the fixed part.
    void QueryDetailSize(Handle list, std::uint32_t member, std::uint32_t& requiredSize) override;
    // Refuses a cbSize other than the fixed part and a record too small for the whole path.
    bool ReadDetail(Handle list, std::uint32_t member, std::span<std::byte> record) override;
    void CloseInterfaceList(Handle list) override;

    // malloc and free.
    void* AllocateRecord(std::size_t bytes) override;
    void FreeRecord(void* record) override;

  protected:
    explicit PathListPlatform(std::mutex* guard = nullptr) : guard_(guard) {}

    // For platforms that check the library's use of their lists:
    // the member's path in an open list; nullptr for a handle that is no open list or a member
    // past its end.
    const std::string* ListedPath(Handle list, std::uint32_t member) const;
    // Whether list is a list opened and not yet closed, and how many such lists there are.
    bool IsOpenList(Handle list) const;
    std::size_t OpenLists() const;

    // The present interfaces' paths, in listing order, into paths (empty on entry); false when
    // they cannot be listed.
    virtual bool ListPaths(std::vector<std::string>& paths) = 0;

    // Asked first by each listing call, with the list and member it was given (kInvalidHandle
    // and 0 for the open, 0 for the close); true makes the call fail, and the size query then
    // reports nothing. The close cannot fail: it asks only so that a platform can check the list.
    enum class ListingCall { Open, Enum, QuerySize, ReadDetail, Close };
    virtual bool ListingFails(ListingCall /*call*/, Handle /*list*/, std::uint32_t /*member*/) {
        return false;
    }
    // A size the size query reports for member instead of the true one; nullopt for the truth.
    virtual std::optional<std::uint32_t> MisreportedDetailSize(std::uint32_t /*member*/) {
        return std::nullopt;
    }

  private:
    // A list's handle and paths; a closed list keeps its storage under kInvalidHandle.
    using List = std::pair<Handle, std::vector<std::string>>;
    const List* Find(Handle list) const;

    // A search holds one list at a time; a vector is the cheapest table for that.
    std::vector<List> lists_;
    std::mutex* guard_;  // nullptr: the platform is not shared by threads
};

}  // namespace tokendev
