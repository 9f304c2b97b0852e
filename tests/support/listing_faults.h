// SPDX-License-Identifier: MIT
// A decorator that breaks another platform's interface list: no list at all, or the member at a
// chosen index ending the list or having no usable path. Everything else reaches the platform as
// it is, so the walk's rules can be shown over any backend.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "forwarding_platform.h"

namespace tokendev::testing {

struct ListingFault {
    bool noList = false;                      // the list cannot be made
    std::optional<std::uint32_t> endsAt;      // this member cannot be read: the walk ends there
    std::optional<std::uint32_t> pathlessAt;  // this member is listed without a usable path
};

class ListingFaults final : public ForwardingPlatform {
  public:
    ListingFaults(Platform& inner, ListingFault fault) : ForwardingPlatform(inner), fault_(fault) {}

    std::unique_ptr<InterfaceList> ListInterfaces() override {
        if (fault_.noList)
            return nullptr;
        auto list = ForwardingPlatform::ListInterfaces();
        if (!list)
            return nullptr;
        return std::make_unique<FaultyList>(std::move(list), fault_);
    }

  private:
    class FaultyList final : public InterfaceList {
      public:
        FaultyList(std::unique_ptr<InterfaceList> inner, ListingFault fault)
            : inner_(std::move(inner)), fault_(fault) {}
        Listed Member(std::uint32_t index, std::string& path) override {
            if (fault_.endsAt == index)
                return Listed::kEnd;
            const Listed listed = inner_->Member(index, path);
            if (listed == Listed::kPath && fault_.pathlessAt == index)
                return Listed::kUnreadable;
            return listed;
        }

      private:
        std::unique_ptr<InterfaceList> inner_;
        ListingFault fault_;
    };

    ListingFault fault_;
};

}  // namespace tokendev::testing
