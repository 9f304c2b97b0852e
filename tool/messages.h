// SPDX-License-Identifier: MIT
// Every text the tool shows, byte for byte (UTF-8). The first comma of kNoToken is the ASCII
// comma, the second the full-width one; kVersionPrefix ends in an ASCII colon; kInitialised ends
// in an ASCII blank.
#pragma once

#include <string_view>

namespace tokendev::tool::messages {

inline constexpr std::string_view kNoToken = "未找到加密锁,请插入加密锁后，再进行操作。";
inline constexpr std::string_view kVersionFailed = "返回版本号错误";
inline constexpr std::string_view kVersionPrefix = "已成功返回锁的版本号:";
inline constexpr std::string_view kVersionTooOld =
    "只有版本号大于9的加密狗才能用软件初始化，小于9的只能寄回原厂用机器进行初始化。";
inline constexpr std::string_view kResetFailed = "初始化错误";
inline constexpr std::string_view kWritePasswordFailed = "设置写密码错误。";
inline constexpr std::string_view kReadPasswordFailed = "设置读密码错误。";
inline constexpr std::string_view kInitialised = "初始化成功。 ";

// Shown instead of the window when the password settings cannot be used.
inline constexpr std::string_view kBadSettings = "密码设置无效，程序未访问加密锁。";

}  // namespace tokendev::tool::messages
