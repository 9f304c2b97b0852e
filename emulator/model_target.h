// SPDX-License-Identifier: MIT
// The token model as the device's feature target: the token's memory in this process only.
#pragma once

#include <cstdint>
#include <span>

#include "token_model.h"
#include "uhid_token.h"

namespace tokendev::emulator {

class ModelTarget : public FeatureTarget {
  public:
    bool SetFeature(std::span<const std::uint8_t> report) override;
    bool GetFeature(std::span<std::uint8_t> report) override;

    soft_token::TokenModel& model() { return model_; }
    const soft_token::TokenModel& model() const { return model_; }

  private:
    soft_token::TokenModel model_;
};

}  // namespace tokendev::emulator
