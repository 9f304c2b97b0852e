// SPDX-License-Identifier: MIT
// Every text the tool shows, byte for byte (UTF-8): its own, and the initialisation's, which
// tokenctl prints as well. The first comma of kNoToken is the ASCII comma, the second the
// full-width one; kVersionPrefix ends in an ASCII colon.
#pragma once

#include <string_view>

#include "initialisation_messages.h"

namespace tokendev::tool::messages {

// kVersionFailed, kVersionTooOld, kResetFailed, kWritePasswordFailed, kReadPasswordFailed and
// kInitialised.
using namespace initialisation::messages;

inline constexpr std::string_view kNoToken = "未找到加密锁,请插入加密锁后，再进行操作。";
inline constexpr std::string_view kVersionPrefix = "已成功返回锁的版本号:";

// Shown instead of the window when the password settings cannot be used.
inline constexpr std::string_view kBadSettings = "密码设置无效，程序未访问加密锁。";

// Shown instead of the window when TOKENDEV_VIRTUAL is set for a build without virtual tokens.
inline constexpr std::string_view kNoVirtualTokens =
    "已设置 TOKENDEV_VIRTUAL，但虚拟加密锁只用于开发版本，本程序只使用真实的加密锁。"
    "请取消 TOKENDEV_VIRTUAL 后再启动，程序未访问加密锁。";

}  // namespace tokendev::tool::messages
