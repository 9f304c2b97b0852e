// SPDX-License-Identifier: MIT
// A platform that passes every call on to another one. Decorators that watch, record or break a
// backend's calls derive from it and override only the calls they look at; every other call, the
// lock calls included, reaches the backend as it is.
#pragma once

#include <memory>
#include <optional>

#include "platform.h"

namespace tokendev {

class ForwardingPlatform : public Platform {
  public:
    explicit ForwardingPlatform(Platform& inner) : inner_(inner) {}

    std::unique_ptr<InterfaceList> ListInterfaces() override { return inner_.ListInterfaces(); }
    std::optional<DeviceIdentity> Probe(const char* path) override { return inner_.Probe(path); }
    std::unique_ptr<Device> OpenForCommands(const char* path) override {
        return inner_.OpenForCommands(path);
    }
    bool LocksEachToken() const override { return inner_.LocksEachToken(); }
    LockOpening OpenLock(const char* tokenPath) override { return inner_.OpenLock(tokenPath); }

  protected:
    Platform& inner() const { return inner_; }

  private:
    Platform& inner_;
};

}  // namespace tokendev
