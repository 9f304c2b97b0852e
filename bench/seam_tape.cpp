// SPDX-License-Identifier: MIT
#include "seam_tape.h"

#include <array>
#include <cstring>

namespace tokendev::bench {

using Op = SeamCall::Op;

CompiledTape::CompiledTape(const SeamTape& tape) {
    calls_.reserve(tape.size());
    for (const SeamCall& call : tape) {
        Call compact{call.op, call.member, static_cast<std::uint32_t>(call.size),
                     0,       call.handle, call.result};
        switch (call.op) {
            case Op::OpenProbe:
            case Op::OpenForCommands:
            case Op::OpenLock:
            case Op::OpenTokenLock:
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
            case Op::OpenTokenLock:
                got = platform.OpenTokenLock(texts_[call.data].c_str());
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
