// SPDX-License-Identifier: MIT
// A platform that passes every call on to another one. Decorators that watch or record a
// backend's calls derive from it and override only the calls they look at; every other call,
// the lock calls included, reaches the backend as it is.
#pragma once

#include "platform.h"

namespace tokendev {

class ForwardingPlatform : public Platform {
  public:
    explicit ForwardingPlatform(Platform& inner) : inner_(inner) {}

    Handle OpenInterfaceList() override { return inner_.OpenInterfaceList(); }
    bool EnumInterface(Handle list, std::uint32_t member) override {
        return inner_.EnumInterface(list, member);
    }
    void QueryDetailSize(Handle list, std::uint32_t member, std::uint32_t& requiredSize) override {
        inner_.QueryDetailSize(list, member, requiredSize);
    }
    bool ReadDetail(Handle list, std::uint32_t member, std::span<std::byte> record) override {
        return inner_.ReadDetail(list, member, record);
    }
    void CloseInterfaceList(Handle list) override { inner_.CloseInterfaceList(list); }

    void* AllocateRecord(std::size_t bytes) override { return inner_.AllocateRecord(bytes); }
    void FreeRecord(void* record) override { inner_.FreeRecord(record); }

    Handle OpenProbe(const char* path) override { return inner_.OpenProbe(path); }
    Handle OpenForCommands(const char* path) override { return inner_.OpenForCommands(path); }
    void CloseDevice(Handle device) override { inner_.CloseDevice(device); }
    bool GetAttributes(Handle device, std::uint16_t& vendor, std::uint16_t& product) override {
        return inner_.GetAttributes(device, vendor, product);
    }
    Handle GetPreparsedData(Handle device) override { return inner_.GetPreparsedData(device); }
    std::uint32_t GetCaps(Handle preparsed, std::uint16_t& featureReportByteLength) override {
        return inner_.GetCaps(preparsed, featureReportByteLength);
    }
    void FreePreparsedData(Handle preparsed) override { inner_.FreePreparsedData(preparsed); }
    bool SetFeature(Handle device, std::span<const std::uint8_t> report) override {
        return inner_.SetFeature(device, report);
    }
    bool GetFeature(Handle device, std::span<std::uint8_t> report, std::size_t& received) override {
        return inner_.GetFeature(device, report, received);
    }

    Handle OpenLock(const char* name) override { return inner_.OpenLock(name); }
    bool LocksEachToken() const override { return inner_.LocksEachToken(); }
    Handle OpenTokenLock(const char* path) override { return inner_.OpenTokenLock(path); }
    bool WaitLock(Handle lock) override { return inner_.WaitLock(lock); }
    void ReleaseLock(Handle lock) override { inner_.ReleaseLock(lock); }
    void CloseLock(Handle lock) override { inner_.CloseLock(lock); }

  protected:
    Platform& inner() const { return inner_; }

  private:
    Platform& inner_;
};

}  // namespace tokendev
