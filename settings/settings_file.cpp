// SPDX-License-Identifier: MIT
#include "settings_file.h"

namespace tokendev::settings::detail {

FileText ReadSettingsFile(const std::string& path) {
    auto read = ReadPrivateFile(path, kMaxSettingsFileSize);
    if (auto* text = std::get_if<std::string>(&read))
        return std::optional<std::string>(std::move(*text));
    const auto& refusal = std::get<PrivateFileRefusal>(read);
    using Problem = PrivateFileRefusal::Problem;
    using Reason = SettingsError::Reason;
    // Carries the system's code and text for the three reasons that have them.
    const auto system = [&](Reason reason) {
        return MakeSettingsError(reason, path, 0,
                                 {.system = refusal.system, .systemCode = refusal.systemCode});
    };
    switch (refusal.problem) {
        case Problem::kMissing:
            return std::optional<std::string>{};
        case Problem::kLink:
            return MakeSettingsError(Reason::Link, path);
        case Problem::kNotRegularFile:
            return MakeSettingsError(Reason::NotRegularFile, path);
        case Problem::kOtherOwner:
        case Problem::kOpenToOthers:
            // Both ownership and access refusals go to the per-system wording of NotPrivateError.
            return NotPrivateError(path, refusal);
        case Problem::kTooLarge:
            return MakeSettingsError(Reason::TooLarge, path);
        case Problem::kCannotOpen:
            return system(Reason::CannotOpen);
        case Problem::kCannotInspect:
            return system(Reason::CannotInspect);
        case Problem::kCannotRead:
            // The break leads to the final return, so any problem not handled by a case above ends
            // as CannotRead.
            break;
    }
    return system(Reason::CannotRead);
}

}  // namespace tokendev::settings::detail
