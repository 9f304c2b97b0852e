// SPDX-License-Identifier: MIT
// The token held in memory and saved to its state file after every transfer that changed it,
// before the transfer is answered: the file always holds the token as the host last saw it, and
// is replaced atomically, never left half-written. The emulator claims the file for its whole
// run: a second emulator refuses it, and the library's virtual backend sees no token in it, so
// nothing else writes a state that the next save would throw away.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "claimed_file.h"
#include "token_model.h"
#include "uhid_token.h"

namespace tokendev::emulator {

class StateFileTarget final : public FeatureTarget {
  public:
    // Claims and loads the token, creating a missing file with the defaults first; nullptr with
    // the reason in error.
    static std::unique_ptr<StateFileTarget> Open(const std::string& path, std::string& error);

    bool SetFeature(std::span<const std::uint8_t> report) override;
    bool GetFeature(std::span<std::uint8_t> report) override;

    const soft_token::TokenModel& model() const { return model_; }

  private:
    bool Load(const std::string& path, std::string& error);
    // Runs one transfer; if the change cannot be saved, the token stays as it was and the
    // transfer fails.
    template <typename Step>
    bool Apply(Step step);

    soft_token::ClaimedFile file_;
    soft_token::TokenModel model_;
};

}  // namespace tokendev::emulator
