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
// A platform that injects faults overrides a call, decides, and calls the base for the rest. The
// class keeps its lists unguarded: a platform shared by threads guards the calls itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"

namespace tokendev {

class PathListPlatform : public Platform {
  public:
    // Opens a list of what ListPaths gives; kInvalidHandle when it fails.
    Handle OpenInterfaceList() override;
    bool EnumInterface(Handle list, std::uint32_t member) override;
    void QueryDetailSize(Handle list, std::uint32_t member, std::uint32_t& requiredSize) override;
    bool ReadDetail(Handle list, std::uint32_t member, std::span<std::byte> record) override;
    void CloseInterfaceList(Handle list) override;

    void* AllocateRecord(std::size_t bytes) override;
    void FreeRecord(void* record) override;

    // The member's path in an open list; nullptr for a handle that is no open list or a member
    // past its end.
    const std::string* ListedPath(Handle list, std::uint32_t member) const;
    // Whether list is a list opened and not yet closed, and how many such lists there are.
    bool IsOpenList(Handle list) const;
    std::size_t OpenLists() const { return lists_.size(); }

  protected:
    // The present interfaces' paths, in listing order, into paths (empty on entry); false when
    // they cannot be listed.
    virtual bool ListPaths(std::vector<std::string>& paths) = 0;

  private:
    using List = std::pair<Handle, std::vector<std::string>>;
    const List* Find(Handle list) const;

    // A search holds one list at a time; a vector is the cheapest table for that.
    std::vector<List> lists_;
};

}  // namespace tokendev
