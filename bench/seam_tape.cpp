// SPDX-License-Identifier: MIT
#include "seam_tape.h"

#include <array>
#include <cstring>

namespace tokendev::bench {

using Op = SeamCall::Op;

SeamCall& RecordingPlatform::Add(Op op, Handle handle) {
    SeamCall& call = tape_.emplace_back();
    call.op = op;
    call.handle = handle;
    return call;
}

Handle RecordingPlatform::OpenInterfaceList() {
    SeamCall& call = Add(Op::OpenInterfaceList);
    return static_cast<Handle>(call.result = inner_.OpenInterfaceList());
}

bool RecordingPlatform::EnumInterface(Handle list, std::uint32_t member) {
    const bool ok = inner_.EnumInterface(list, member);
    SeamCall& call = Add(Op::EnumInterface, list);
    call.member = member;
    call.result = ok;
    return ok;
}

void RecordingPlatform::QueryDetailSize(Handle list, std::uint32_t member,
                                        std::uint32_t& requiredSize) {
    inner_.QueryDetailSize(list, member, requiredSize);
    SeamCall& call = Add(Op::QueryDetailSize, list);
    call.member = member;
    call.result = requiredSize;
}

bool RecordingPlatform::ReadDetail(Handle list, std::uint32_t member, std::span<std::byte> record) {
    const bool ok = inner_.ReadDetail(list, member, record);
    SeamCall& call = Add(Op::ReadDetail, list);
    call.member = member;
    call.size = record.size();
    call.result = ok;
    return ok;
}

void RecordingPlatform::CloseInterfaceList(Handle list) {
    inner_.CloseInterfaceList(list);
    Add(Op::CloseInterfaceList, list);
}

void* RecordingPlatform::AllocateRecord(std::size_t bytes) {
    void* record = inner_.AllocateRecord(bytes);
    SeamCall& call = Add(Op::AllocateRecord);
    call.size = bytes;
    call.result = record != nullptr;
    return record;
}

void RecordingPlatform::FreeRecord(void* record) {
    inner_.FreeRecord(record);
    Add(Op::FreeRecord);
}

Handle RecordingPlatform::OpenProbe(const char* path) {
    const Handle handle = inner_.OpenProbe(path);
    SeamCall& call = Add(Op::OpenProbe);
    call.path = path;
    call.result = handle;
    return handle;
}

Handle RecordingPlatform::OpenForCommands(const char* path) {
    const Handle handle = inner_.OpenForCommands(path);
    SeamCall& call = Add(Op::OpenForCommands);
    call.path = path;
    call.result = handle;
    return handle;
}

void RecordingPlatform::CloseDevice(Handle device) {
    inner_.CloseDevice(device);
    Add(Op::CloseDevice, device);
}

bool RecordingPlatform::GetAttributes(Handle device, std::uint16_t& vendor,
                                      std::uint16_t& product) {
    const bool ok = inner_.GetAttributes(device, vendor, product);
    Add(Op::GetAttributes, device).result = ok;
    return ok;
}

Handle RecordingPlatform::GetPreparsedData(Handle device) {
    const Handle preparsed = inner_.GetPreparsedData(device);
    Add(Op::GetPreparsedData, device).result = preparsed;
    return preparsed;
}

std::uint32_t RecordingPlatform::GetCaps(Handle preparsed, std::uint16_t& featureReportByteLength) {
    const std::uint32_t status = inner_.GetCaps(preparsed, featureReportByteLength);
    Add(Op::GetCaps, preparsed).result = status;
    return status;
}

void RecordingPlatform::FreePreparsedData(Handle preparsed) {
    inner_.FreePreparsedData(preparsed);
    Add(Op::FreePreparsedData, preparsed);
}

bool RecordingPlatform::SetFeature(Handle device, std::span<const std::uint8_t> report) {
    const bool ok = inner_.SetFeature(device, report);
    SeamCall& call = Add(Op::SetFeature, device);
    call.bytes.assign(report.begin(), report.end());
    call.size = report.size();
    call.result = ok;
    return ok;
}

bool RecordingPlatform::GetFeature(Handle device, std::span<std::uint8_t> report,
                                   std::size_t& received) {
    const std::uint8_t number = report.empty() ? 0 : report[0];
    const bool ok = inner_.GetFeature(device, report, received);
    SeamCall& call = Add(Op::GetFeature, device);
    call.bytes = {number};
    call.size = report.size();
    call.result = ok;
    return ok;
}

Handle RecordingPlatform::OpenLock(const char* name) {
    const Handle lock = inner_.OpenLock(name);
    SeamCall& call = Add(Op::OpenLock);
    call.path = name;
    call.result = lock;
    return lock;
}

bool RecordingPlatform::WaitLock(Handle lock) {
    const bool ok = inner_.WaitLock(lock);
    Add(Op::WaitLock, lock).result = ok;
    return ok;
}

void RecordingPlatform::ReleaseLock(Handle lock) {
    inner_.ReleaseLock(lock);
    Add(Op::ReleaseLock, lock);
}

void RecordingPlatform::CloseLock(Handle lock) {
    inner_.CloseLock(lock);
    Add(Op::CloseLock, lock);
}

CompiledTape::CompiledTape(const SeamTape& tape) {
    calls_.reserve(tape.size());
    for (const SeamCall& call : tape) {
        Call compact{call.op, call.member, static_cast<std::uint32_t>(call.size),
                     0,       call.handle, call.result};
        switch (call.op) {
            case Op::OpenProbe:
            case Op::OpenForCommands:
            case Op::OpenLock:
                compact.data = static_cast<std::uint32_t>(texts_.size());
                texts_.push_back(call.path);
                break;
            case Op::SetFeature:
            case Op::GetFeature:
                compact.data = static_cast<std::uint32_t>(reports_.size());
                reports_.push_back(call.bytes);
                break;
            default:
                break;
        }
        calls_.push_back(compact);
    }
}

std::size_t CompiledTape::Replay(Platform& platform) const {
    std::size_t mismatches = 0;
    void* record = nullptr;
    std::size_t recordSize = 0;
    std::array<std::uint8_t, 512> reply;
    for (const Call& call : calls_) {
        std::intptr_t got = call.result;
        switch (call.op) {
            case Op::OpenInterfaceList:
                got = platform.OpenInterfaceList();
                break;
            case Op::EnumInterface:
                got = platform.EnumInterface(call.handle, call.member);
                break;
            case Op::QueryDetailSize: {
                std::uint32_t size = 0;
                platform.QueryDetailSize(call.handle, call.member, size);
                got = size;
                break;
            }
            case Op::ReadDetail: {
                const auto cbSize = static_cast<std::uint32_t>(kDetailFixedPart);
                std::memcpy(record, &cbSize, sizeof cbSize);
                got = platform.ReadDetail(call.handle, call.member,
                                          {static_cast<std::byte*>(record), recordSize});
                break;
            }
            case Op::CloseInterfaceList:
                platform.CloseInterfaceList(call.handle);
                break;
            case Op::AllocateRecord:
                record = platform.AllocateRecord(call.size);
                recordSize = call.size;
                got = record != nullptr;
                break;
            case Op::FreeRecord:
                platform.FreeRecord(record);
                record = nullptr;
                break;
            case Op::OpenProbe:
                got = platform.OpenProbe(texts_[call.data].c_str());
                break;
            case Op::OpenForCommands:
                got = platform.OpenForCommands(texts_[call.data].c_str());
                break;
            case Op::CloseDevice:
                platform.CloseDevice(call.handle);
                break;
            case Op::GetAttributes: {
                std::uint16_t vendor = 0;
                std::uint16_t product = 0;
                got = platform.GetAttributes(call.handle, vendor, product);
                break;
            }
            case Op::GetPreparsedData:
                got = platform.GetPreparsedData(call.handle);
                break;
            case Op::GetCaps: {
                std::uint16_t length = 0;
                got = platform.GetCaps(call.handle, length);
                break;
            }
            case Op::FreePreparsedData:
                platform.FreePreparsedData(call.handle);
                break;
            case Op::SetFeature:
                got = platform.SetFeature(call.handle, reports_[call.data]);
                break;
            case Op::GetFeature: {
                reply[0] = reports_[call.data][0];
                std::size_t received = 0;
                got =
                    platform.GetFeature(call.handle, std::span(reply.data(), call.size), received);
                break;
            }
            case Op::OpenLock:
                got = platform.OpenLock(texts_[call.data].c_str());
                break;
            case Op::WaitLock:
                got = platform.WaitLock(call.handle);
                break;
            case Op::ReleaseLock:
                platform.ReleaseLock(call.handle);
                break;
            case Op::CloseLock:
                platform.CloseLock(call.handle);
                break;
        }
        mismatches += got != call.result;
    }
    return mismatches;
}

std::size_t CommandsOn(const SeamTape& tape) {
    std::size_t commands = 0;
    for (const SeamCall& call : tape)
        commands += call.op == Op::SetFeature;
    return commands;
}

}  // namespace tokendev::bench
