// SPDX-License-Identifier: MIT
#include "model_target.h"

namespace tokendev::emulator {

// Both calls forward unchanged to the in-process model, which never saves its state.
bool ModelTarget::SetFeature(std::span<const std::uint8_t> report) {
    return model_.SetFeature(report);
}

bool ModelTarget::GetFeature(std::span<std::uint8_t> report) {
    return model_.GetFeature(report);
}

}  // namespace tokendev::emulator
