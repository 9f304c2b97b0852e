// SPDX-License-Identifier: MIT
#include "token_actions.h"

#include <cstdint>

#include "format.h"
#include "messages.h"
#include "signal_hold.h"
#include "tokendev/tokendev.h"

namespace tokendev::tool {

std::string CheckVersion(const char* path) {
    std::int32_t version = 0;
    if (QueryVersion(&version, path) != StatusOk)
        return std::string(messages::kVersionFailed);
    return std::string(messages::kVersionPrefix) + ui::Format("%d", version);
}

std::string InitialiseToken(const settings::PasswordSettings& passwords, const char* path,
                            int* heldSignal) {
    if (heldSignal != nullptr)
        *heldSignal = 0;
    std::int32_t version = 0;
    if (QueryVersion(&version, path) != StatusOk)
        return std::string(messages::kVersionFailed);
    if (version < kFirstInitialisableVersion)
        return std::string(messages::kVersionTooOld);
    // From the reset on, the token's passwords are in flux until the last step has returned.
    const SignalHold hold(heldSignal);
    if (ResetDevice(path) != StatusOk)
        return std::string(messages::kResetFailed);

    const auto& reset = passwords.resetWrite;
    const auto& factoryWrite = passwords.factoryWrite;
    if (SetWritePassword(reset.first.c_str(), reset.second.c_str(), factoryWrite.first.c_str(),
                         factoryWrite.second.c_str(), path) != StatusOk) {
        return std::string(messages::kWritePasswordFailed);
    }
    // Authorised by the read password's digits: the same password as the new write password,
    // since the library ignores letter case.
    const auto& factoryRead = passwords.factoryRead;
    if (SetReadPassword(factoryRead.first.c_str(), factoryRead.second.c_str(),
                        factoryRead.first.c_str(), factoryRead.second.c_str(), path) != StatusOk) {
        return std::string(messages::kReadPasswordFailed);
    }
    return std::string(messages::kInitialised);
}

std::string BadSettingsMessage(const settings::SettingsError& error) {
    return std::string(messages::kBadSettings) + "\n" + error.DescribeInChinese();
}

std::string BadSettingsLogLine(const settings::SettingsError& error) {
    return "tokeninit: password settings: " + error.Describe() + "\n";
}

}  // namespace tokendev::tool
