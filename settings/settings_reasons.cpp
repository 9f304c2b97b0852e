// SPDX-License-Identifier: MIT
// Every reason a settings file or value is refused, in English (stderr, logs, tokenctl) and in
// Chinese (tokeninit's message box, read by a technician who reads Chinese), side by side so that
// neither language falls behind. A text may name {setting}, {system}, {code} and {fix}; nothing
// else of the file is ever put in, so no password can reach either text.
#include <algorithm>
#include <array>
#include <string_view>

#include "password_settings.h"

namespace tokendev::settings {
namespace {

using Kind = SettingsError::Kind;
using Reason = SettingsError::Reason;

// One row of kReasons, giving a reason's kind (the only place a reason's kind is set) and its two
// templates.
struct ReasonText {
    Reason reason;
    Kind kind;
    std::string_view english;
    std::string_view chinese;
};

// Row i must hold the reason whose enum value is i, because TextOf indexes this array by that
// value.
constexpr std::array<ReasonText, 14> kReasons = {{
    {Reason::BadValue, Kind::BadValue,
     "{setting} must be two strings of exactly 8 hexadecimal digits",
     "{setting} 的值必须是两组各 8 位的十六进制数字（0-9、A-F），中间用空格隔开"},
    {Reason::ReadWriteDiffer, Kind::ReadWriteDiffer,
     "FactoryReadPassword must equal FactoryWritePassword apart from letter case",
     "FactoryReadPassword 必须与 FactoryWritePassword 相同（只允许字母大小写不同），"
     "请同时修改这两项设置"},
    {Reason::BadLine, Kind::BadLine, "expected a line of the form \"Name = first second\"",
     "这一行的格式应为“设置名 = 第一组 第二组”"},
    {Reason::UnknownName, Kind::UnknownName,
     "unknown setting: the name before \"=\" is not ResetWritePassword, FactoryWritePassword or "
     "FactoryReadPassword",
     "未知的设置：“=”前的名称必须是 ResetWritePassword、FactoryWritePassword 或 "
     "FactoryReadPassword"},
    {Reason::RepeatedName, Kind::RepeatedName, "{setting} is set more than once",
     "{setting} 设置了不止一次，请删去多余的一行"},
    {Reason::Link, Kind::UnsafeFile,
     "the settings file is a symbolic link; it must be a regular file",
     "设置文件是一个链接，必须换成普通文件"},
    {Reason::NotRegularFile, Kind::UnsafeFile, "the settings file is not a regular file",
     "设置文件不是普通文件（例如是文件夹），必须换成普通文件"},
    {Reason::OtherOwner, Kind::UnsafeFile,
     "the settings file is not owned by the user running the program",
     "设置文件的所有者不是运行本程序的用户，请由该用户重新创建此文件"},
    {Reason::OpenToOthers, Kind::UnsafeFile,
     "other users have access to the settings file; allow only its owner (chmod 600)",
     "其他用户可以访问设置文件，请只允许文件所有者访问（chmod 600）"},
    {Reason::NotPrivate, Kind::UnsafeFile,
     "the settings file is not private: {system}; allow only its owner, for example in cmd: "
     "{fix}",
     "设置文件不是私有的，其他用户可能读取或修改它。请只允许文件所有者访问，例如在 cmd 中运行："
     "{fix}"},
    {Reason::TooLarge, Kind::Unreadable, "the settings file is too large",
     "设置文件太大（超过 64 KiB），它只应包含这三项密码设置"},
    {Reason::CannotOpen, Kind::Unreadable, "cannot open the settings file: {system}",
     "无法打开设置文件（系统错误 {code}），请检查文件及其所在文件夹的权限"},
    {Reason::CannotInspect, Kind::Unreadable, "cannot inspect the settings file: {system}",
     "无法查看设置文件的属性（系统错误 {code}）"},
    {Reason::CannotRead, Kind::Unreadable, "cannot read the settings file: {system}",
     "无法读取设置文件（系统错误 {code}）"},
}};

// The table is in the enum's order, one row per reason: a reason added without its texts stops
// the build here.
constexpr bool InEnumOrder() {
    for (std::size_t i = 0; i < kReasons.size(); ++i) {
        if (kReasons[i].reason != static_cast<Reason>(i))
            return false;
    }
    // The loop checks that each row sits at its own enum value; this test also requires that
    // CannotRead is the last row.
    return static_cast<std::size_t>(Reason::CannotRead) + 1 == kReasons.size();
}
static_assert(InEnumOrder(), "every reason needs its row, in the enum's order");

const ReasonText& TextOf(Reason reason) {
    // Unchecked index: the static_assert above keeps every Reason inside the table.
    return kReasons[static_cast<std::size_t>(reason)];
}

// The template with its fields put in.
std::string Fill(std::string_view text, const SettingsError& error) {
    // No field name is a prefix of another, so the order find_if tries them in does not change the
    // result.
    const std::array<std::pair<std::string_view, std::string>, 4> fields = {{
        {"{setting}", error.setting},
        {"{system}", error.system},
        {"{code}", std::to_string(error.systemCode)},
        {"{fix}", error.fix},
    }};
    std::string out;
    // Each step either copies a whole field value or one literal character. For example,
    // "{setting} is set more than once" with setting "ResetWritePassword" gives
    // "ResetWritePassword is set more than once".
    while (!text.empty()) {
        const auto field = std::find_if(fields.begin(), fields.end(),
                                        [&](const auto& f) { return text.starts_with(f.first); });
        if (field != fields.end()) {
            // Values that are put in are never scanned again, so a value that itself contains
            // "{fix}" stays literal text.
            out += field->second;
            text.remove_prefix(field->first.size());
        } else {
            // A "{" that starts no known field, such as "{other}", is copied as it is.
            out += text.front();
            text.remove_prefix(1);
        }
    }
    return out;
}

}  // namespace

SettingsError MakeSettingsError(Reason reason, std::string path, int line,
                                ReasonSpecifics specifics) {
    // detail is left empty at first, because Fill reads the other fields of this same error.
    SettingsError error{
        .kind = TextOf(reason).kind,
        .reason = reason,
        .path = std::move(path),
        .line = line,
        .setting = std::move(specifics.setting),
        .system = std::move(specifics.system),
        .systemCode = specifics.systemCode,
        .fix = std::move(specifics.fix),
        .detail = {},
    };
    // Only the English text is stored; DescribeInChinese fills the Chinese template again each
    // time it is called.
    error.detail = Fill(TextOf(reason).english, error);
    return error;
}

std::string SettingsError::Describe() const {
    // An error with no path is the reason text alone.
    if (path.empty())
        return detail;
    std::string out = path;
    if (line > 0) {
        out += ':';
        out += std::to_string(line);
    }
    out += ": ";
    out += detail;
    return out;
}

std::string SettingsError::DescribeInChinese() const {
    const std::string reasonText = Fill(TextOf(reason).chinese, *this);
    if (path.empty())
        return reasonText;
    // In the Chinese text the path gets a line of its own, because it is shown in a message box
    // rather than a compiler-style "path:line:" prefix.
    std::string out = "设置文件：" + path + "\n";
    if (line > 0)
        out += "第 " + std::to_string(line) + " 行：";
    return out + reasonText;
}

}  // namespace tokendev::settings
