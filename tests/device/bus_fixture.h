// SPDX-License-Identifier: MIT
// A virtual bus per test, checked afterwards: every resource closed, the lock free and never
// taken twice by one caller.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tokendev/tokendev.h"
#include "virtual_bus.h"

namespace tokendev::testing {

class BusTest : public ::testing::Test {
  protected:
    void TearDown() override {
        EXPECT_EQ(bus.open(), OpenCounts{}) << "a handle, record or lock was left open";
        EXPECT_FALSE(bus.LockHeld());
        EXPECT_FALSE(bus.ReentryDetected());
    }

    // The command frames sent, without the report number (byte 0 of each is the command code).
    std::vector<std::vector<std::uint8_t>> Frames() const {
        std::vector<std::vector<std::uint8_t>> frames;
        for (auto report : bus.SentReports()) {
            report.erase(report.begin());
            frames.push_back(report);
        }
        return frames;
    }

    VirtualBus bus;
};

// Standard passwords of a fresh virtual token.
inline constexpr const char* kResetHalf = "5B3E9C21";

inline std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> bytes;
    for (int v : values)
        bytes.push_back(static_cast<std::uint8_t>(v));
    return bytes;
}

}  // namespace tokendev::testing

namespace tokendev::testing {

// A token whose commands with the given numbers (counted from 1 over all commands it receives)
// are answered with a refusal instead of being carried out.
inline std::shared_ptr<soft_token::TokenModel> AddRefusingToken(VirtualBus& bus,
                                                                const std::string& path,
                                                                std::vector<int> refuse,
                                                                soft_token::TokenState state = {}) {
    struct Script {
        soft_token::TokenModel model;
        std::vector<int> refuse;
        int commands = 0;
        bool refusing = false;
    };
    auto script =
        std::make_shared<Script>(Script{soft_token::TokenModel(state), std::move(refuse)});
    BusInterface iface{.path = path, .reportLength = state.reportLength};
    iface.responder.onSet = [script](std::span<const std::uint8_t> report) {
        ++script->commands;
        script->refusing = std::find(script->refuse.begin(), script->refuse.end(),
                                     script->commands) != script->refuse.end();
        return script->refusing || script->model.SetFeature(report);
    };
    iface.responder.onGet = [script](std::span<std::uint8_t> report) {
        if (!script->refusing)
            return script->model.GetFeature(report);
        // A refusal in every command's terms: reply byte 0 is neither 'S' nor 0, byte 1 not 1.
        std::fill(report.begin(), report.end(), 0);
        report[0] = 0x01;
        return true;
    };
    bus.AddInterface(std::move(iface));
    return std::shared_ptr<soft_token::TokenModel>(script, &script->model);
}

}  // namespace tokendev::testing
