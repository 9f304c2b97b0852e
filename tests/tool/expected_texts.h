// SPDX-License-Identifier: MIT
// The tool's texts as the users expect them, written out here independently of the tool's own
// constants so that a changed byte there fails the tests.
#pragma once

#include <string>

namespace tokendev::tool::testing::expected {

// ASCII comma, then the full-width comma.
inline const std::string kNoToken =
    "\xE6\x9C\xAA\xE6\x89\xBE\xE5\x88\xB0\xE5\x8A\xA0\xE5\xAF\x86\xE9\x94\x81,"
    "\xE8\xAF\xB7\xE6\x8F\x92\xE5\x85\xA5\xE5\x8A\xA0\xE5\xAF\x86\xE9\x94\x81\xE5\x90\x8E"
    "\xEF\xBC\x8C\xE5\x86\x8D\xE8\xBF\x9B\xE8\xA1\x8C\xE6\x93\x8D\xE4\xBD\x9C\xE3\x80\x82";
inline const std::string kVersionFailed = "返回版本号错误";
// Ends in the ASCII colon.
inline const std::string kVersionPrefix = "已成功返回锁的版本号:";
inline const std::string kVersionTooOld =
    "只有版本号大于9的加密狗才能用软件初始化，小于9的只能寄回原厂用机器进行初始化。";
inline const std::string kResetFailed = "初始化错误";
inline const std::string kWritePasswordFailed = "设置写密码错误。";
inline const std::string kReadPasswordFailed = "设置读密码错误。";
// The full-width full stop, then an ASCII blank.
inline const std::string kInitialised = "初始化成功\xE3\x80\x82\x20";
// Shown, with the reason below it, when the password settings cannot be used.
inline const std::string kBadSettings = "密码设置无效，程序未访问加密锁。";
// Shown instead of the window by a build without virtual tokens while TOKENDEV_VIRTUAL is set.
inline const std::string kNoVirtualTokens =
    "已设置 TOKENDEV_VIRTUAL，但虚拟加密锁只用于开发版本，本程序只使用真实的加密锁。"
    "请取消 TOKENDEV_VIRTUAL 后再启动，程序未访问加密锁。";

}  // namespace tokendev::tool::testing::expected
