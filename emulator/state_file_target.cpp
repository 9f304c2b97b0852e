// SPDX-License-Identifier: MIT
#include "state_file_target.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "file_lock.h"
#include "state_file.h"

namespace tokendev::emulator {

using soft_token::ClaimedFile;
using soft_token::LockedFile;

std::unique_ptr<StateFileTarget> StateFileTarget::Open(const std::string& path,
                                                       std::string& error) {
    auto target = std::make_unique<StateFileTarget>();
    // A missing file is created, then claimed; one that vanishes again in between is tried anew a
    // few times.
    for (int round = 0; round < 3; ++round) {
        switch (target->file_.Claim(path)) {
            case ClaimedFile::Status::kClaimed:
                // If loading fails, target and its claim on the file are released as the function
                // returns nullptr.
                return target->Load(path, error) ? std::move(target) : nullptr;
            case ClaimedFile::Status::kTaken:
                error = "the state file " + path + " is in use by another token-emulator";
                return nullptr;
            case ClaimedFile::Status::kMissing:
                if (LockedFile::CreateIfMissing(
                        path, soft_token::FormatState(soft_token::TokenState{})) ==
                    LockedFile::Created::kFailed) {
                    // errno is read before any string is built, because building the message could
                    // change it.
                    const int code = errno;
                    error = "cannot create the state file " + path + ": " + std::strerror(code);
                    return nullptr;
                }
                continue;
            case ClaimedFile::Status::kFailed:
                break;
        }
        // kFailed only leaves the switch; this break then leaves the loop for the generic open
        // error.
        break;
    }
    const int code = errno;
    error = "cannot open the state file " + path + ": " + std::strerror(code);
    return nullptr;
}

bool StateFileTarget::SetFeature(std::span<const std::uint8_t> report) {
    return Apply([&] { return model_.SetFeature(report); });
}

bool StateFileTarget::GetFeature(std::span<std::uint8_t> report) {
    return Apply([&] { return model_.GetFeature(report); });
}

bool StateFileTarget::Load(const std::string& path, std::string& error) {
    // A read that fails and text that does not parse give the same message.
    const auto text = file_.Read(soft_token::kMaxStateFileBytes);
    const auto state = text ? soft_token::ParseState(*text) : std::nullopt;
    if (!state) {
        error = path + " is not a valid state file";
        return false;
    }
    model_.state() = *state;
    return true;
}

template <typename Step>
bool StateFileTarget::Apply(Step step) {
    // The state is compared before and after the step, so a transfer that changes nothing writes
    // nothing. If the save fails, the model is put back to the file's state and the transfer
    // fails, even when the step itself succeeded.
    const soft_token::TokenState before = model_.state();
    const bool result = step();
    if (model_.state() == before)
        return result;
    if (!file_.Replace(soft_token::FormatState(model_.state()))) {
        model_.state() = before;
        return false;
    }
    return result;
}

}  // namespace tokendev::emulator
