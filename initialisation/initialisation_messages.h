// SPDX-License-Identifier: MIT
// The initialisation's texts, byte for byte (UTF-8), as tokeninit shows them and tokenctl prints
// them. kInitialised ends in an ASCII blank.
#pragma once

#include <string_view>

namespace tokendev::initialisation::messages {

inline constexpr std::string_view kVersionFailed = "返回版本号错误";
inline constexpr std::string_view kVersionTooOld =
    "只有版本号大于9的加密狗才能用软件初始化，小于9的只能寄回原厂用机器进行初始化。";
inline constexpr std::string_view kResetFailed = "初始化错误";
inline constexpr std::string_view kWritePasswordFailed = "设置写密码错误。";
inline constexpr std::string_view kReadPasswordFailed = "设置读密码错误。";
inline constexpr std::string_view kInitialised = "初始化成功。 ";

}  // namespace tokendev::initialisation::messages
