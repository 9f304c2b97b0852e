// SPDX-License-Identifier: MIT
// The state file format, version 1.
//
// Plain ASCII, one field per line, every line ending in a line feed, the lines in exactly this
// order. Fields are separated by one space. Decimal numbers have no sign and no leading zeros;
// hexadecimal digits may be upper or lower case (the writer uses upper case). Anything else (a
// missing, repeated, reordered or unknown line, a value out of range, a carriage return, text after
// "end") makes the whole file corrupt.
//
//   tokendev-virtual-token 1           format name and format version
//   version 9                          decimal 0..255, the answer to the version query
//   identity 544B0001 00000001         two 8-digit hex numbers, the answer to the identity query
//   aux 00                             2-digit hex, the answer to the aux-byte query
//   report-length 65                   decimal 1..4096, report number included
//   reset-write-password 5B3E9C21 5B3E9C21   write password after a reset, bytes 0..3 and 4..7
//   refuse-block 0                     faults: 0 or 1
//   refuse-reset 0                     0 or 1
//   refuse-write-at 0                  decimal 0..4294967295, the k-th write is refused; 0 = never
//   lose-reply-at 0                    decimal, the fetch after the k-th command fails; 0 = never
//   reply 53 2A                        the pending reply, up to 512 hex bytes; zeros after them
//   reply-lost 0                       0 or 1, the next fetch fails once
//   command-count 0                    decimal, commands taken over the token's life
//   write-count 0                      decimal, write commands (0x11, 0x13) among them
//   code 10 3                          commands with code 0x10 taken: 3; one line per code with a
//                                      nonzero count, codes ascending (any number of such lines)
//   byte 000 00 00 ... 00              32 lines: byte area 0x000..0x1FF, 16 hex bytes per line,
//                                      starting at the address given (000, 010, ... 1F0); the
//                                      read password is the first half of line 1F0, the write
//                                      password its second half
//   block 1F0 00 00 ... 00             97 lines: the block-only store, block addresses
//                                      0x1F0..0x7FF, 16 hex bytes per line (1F0, 200, ... 7F0)
//   end
#include "state_file.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "file_lock.h"

namespace tokendev::soft_token {
namespace {

constexpr std::string_view kMagic = "tokendev-virtual-token";
constexpr std::string_view kFormatVersion = "1";
constexpr int kMaxStateReportLength = 4096;
constexpr std::size_t kRowBytes = 16;
constexpr std::size_t kMaxFileBytes = kMaxStateFileBytes;

constexpr char kHexDigits[] = "0123456789ABCDEF";

// --- Formatting ---

void AppendHex(std::string& out, std::uint64_t value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        out.push_back(kHexDigits[(value >> shift) & 0xF]);
    }
}

void AppendBytes(std::string& out, std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) {
        out.push_back(' ');
        AppendHex(out, b, 2);
    }
}

void AppendField(std::string& out, std::string_view key, std::uint64_t decimal) {
    out.append(key);
    out.push_back(' ');
    out.append(std::to_string(decimal));
    out.push_back('\n');
}

std::uint32_t HalfOf(const Password& p, std::size_t from) {
    return static_cast<std::uint32_t>(p[from]) << 24 |
           static_cast<std::uint32_t>(p[from + 1]) << 16 |
           static_cast<std::uint32_t>(p[from + 2]) << 8 | static_cast<std::uint32_t>(p[from + 3]);
}

void AppendRows(std::string& out, std::string_view key, std::span<const std::uint8_t> bytes,
                std::size_t firstAddress) {
    for (std::size_t row = 0; row < bytes.size(); row += kRowBytes) {
        out.append(key);
        out.push_back(' ');
        AppendHex(out, firstAddress + row, 3);
        AppendBytes(out, bytes.subspan(row, std::min(kRowBytes, bytes.size() - row)));
        out.push_back('\n');
    }
}

// --- Parsing ---

std::optional<std::uint64_t> ParseDecimal(std::string_view s, std::uint64_t max) {
    if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > max)
        return std::nullopt;
    return value;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Exactly `digits` hex digits.
std::optional<std::uint32_t> ParseHex(std::string_view s, std::size_t digits) {
    if (s.size() != digits)
        return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : s) {
        const int d = HexDigit(c);
        if (d < 0)
            return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(d);
    }
    return value;
}

std::optional<bool> ParseFlag(std::string_view s) {
    if (s == "0")
        return false;
    if (s == "1")
        return true;
    return std::nullopt;
}

// Walks the text line by line; every line must end in '\n' and hold printable ASCII only.
class Reader {
  public:
    explicit Reader(std::string_view text) : rest_(text) {}

    // The next line split at single spaces, its first word checked against key; nullopt when
    // there is no such line or it is malformed.
    std::optional<std::vector<std::string_view>> Line(std::string_view key) {
        const auto words = PeekLine();
        if (!words || words->front() != key)
            return std::nullopt;
        rest_.remove_prefix(lineLength_);
        return words;
    }

    // True when the next line starts with key (it may still be malformed).
    bool NextIs(std::string_view key) const {
        return rest_.size() > key.size() && rest_.substr(0, key.size()) == key &&
               rest_[key.size()] == ' ';
    }

    bool AtEnd() const { return rest_.empty(); }

  private:
    std::optional<std::vector<std::string_view>> PeekLine() {
        const auto newline = rest_.find('\n');
        if (newline == std::string_view::npos)
            return std::nullopt;
        const std::string_view line = rest_.substr(0, newline);
        lineLength_ = newline + 1;
        std::vector<std::string_view> words;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= line.size(); ++i) {
            if (i == line.size() || line[i] == ' ') {
                if (i == start)
                    return std::nullopt;  // empty word: leading, trailing or double space
                words.push_back(line.substr(start, i - start));
                start = i + 1;
            } else if (line[i] < 0x21 || line[i] > 0x7E) {
                return std::nullopt;
            }
        }
        return words;
    }

    std::string_view rest_;
    std::size_t lineLength_ = 0;
};

// "key value" with one decimal value up to max.
std::optional<std::uint64_t> DecimalField(Reader& in, std::string_view key, std::uint64_t max) {
    const auto w = in.Line(key);
    if (!w || w->size() != 2)
        return std::nullopt;
    return ParseDecimal((*w)[1], max);
}

std::optional<bool> FlagField(Reader& in, std::string_view key) {
    const auto w = in.Line(key);
    if (!w || w->size() != 2)
        return std::nullopt;
    return ParseFlag((*w)[1]);
}

// Reads one memory row: "key AAA" and 16 hex bytes, at exactly the expected address.
bool Row(Reader& in, std::string_view key, std::size_t address, std::span<std::uint8_t> out) {
    const auto w = in.Line(key);
    if (!w || w->size() != 2 + out.size())
        return false;
    const auto a = ParseHex((*w)[1], 3);
    if (!a || *a != address)
        return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto b = ParseHex((*w)[2 + i], 2);
        if (!b)
            return false;
        out[i] = static_cast<std::uint8_t>(*b);
    }
    return true;
}

bool Rows(Reader& in, std::string_view key, std::span<std::uint8_t> bytes,
          std::size_t firstAddress) {
    for (std::size_t row = 0; row < bytes.size(); row += kRowBytes) {
        if (!Row(in, key, firstAddress + row,
                 bytes.subspan(row, std::min(kRowBytes, bytes.size() - row)))) {
            return false;
        }
    }
    return true;
}

bool ValidForFile(const TokenState& s) {
    return s.version >= 0 && s.version <= 255 && s.reportLength >= 1 &&
           s.reportLength <= kMaxStateReportLength;
}

// Runs one step on the token under the file's lock and saves the state if the step changed it.
// False when the file is missing, claimed by a running emulator, or cannot be locked, read,
// parsed or saved, or when the step itself returns false: a missing file is a token that is not
// there, and is never created here.
template <typename Step>
bool Transact(const std::string& path, Step&& step) {
    LockedFile file;
    if (file.Lock(path) != LockedFile::Status::kLocked)
        return false;
    const auto text = file.Read(kMaxFileBytes);
    if (!text)
        return false;
    auto state = ParseState(*text);
    if (!state)
        return false;  // corrupt: leave it exactly as it is
    const TokenState before = *state;
    const bool ok = step(*state);
    if (!(*state == before) && !file.Replace(FormatState(*state)))
        return false;
    return ok;
}

}  // namespace

std::string FormatState(const TokenState& s) {
    std::string out;
    out.reserve(9000);
    out.append(kMagic).append(" ").append(kFormatVersion).append("\n");
    AppendField(out, "version", static_cast<std::uint64_t>(s.version));
    out.append("identity ");
    AppendHex(out, s.idFirst, 8);
    out.push_back(' ');
    AppendHex(out, s.idSecond, 8);
    out.append("\naux ");
    AppendHex(out, s.aux, 2);
    out.push_back('\n');
    AppendField(out, "report-length", static_cast<std::uint64_t>(s.reportLength));
    out.append("reset-write-password ");
    AppendHex(out, HalfOf(s.resetWritePassword, 0), 8);
    out.push_back(' ');
    AppendHex(out, HalfOf(s.resetWritePassword, 4), 8);
    out.push_back('\n');
    AppendField(out, "refuse-block", s.faults.refuseBlock ? 1 : 0);
    AppendField(out, "refuse-reset", s.faults.refuseReset ? 1 : 0);
    AppendField(out, "refuse-write-at", s.faults.refuseWriteAt);
    AppendField(out, "lose-reply-at", s.faults.loseReplyAt);
    // The reply without its trailing zeros.
    const auto last =
        std::find_if(s.reply.rbegin(), s.reply.rend(), [](std::uint8_t b) { return b != 0; });
    out.append("reply");
    AppendBytes(out, std::span(s.reply).first(static_cast<std::size_t>(s.reply.rend() - last)));
    out.push_back('\n');
    AppendField(out, "reply-lost", s.replyLost ? 1 : 0);
    AppendField(out, "command-count", s.commandCount);
    AppendField(out, "write-count", s.writeCount);
    for (std::size_t code = 0; code < s.commandsByCode.size(); ++code) {
        if (s.commandsByCode[code] == 0)
            continue;
        out.append("code ");
        AppendHex(out, code, 2);
        out.push_back(' ');
        out.append(std::to_string(s.commandsByCode[code]));
        out.push_back('\n');
    }
    AppendRows(out, "byte", s.byteArea, 0);
    AppendRows(out, "block", s.blockOnly, kUserAreaSize);
    out.append("end\n");
    return out;
}

std::optional<TokenState> ParseState(std::string_view text) {
    constexpr std::uint64_t kU32 = 0xFFFFFFFF;
    Reader in(text);
    TokenState s;

    const auto magic = in.Line(kMagic);
    if (!magic || magic->size() != 2 || (*magic)[1] != kFormatVersion)
        return std::nullopt;

    const auto version = DecimalField(in, "version", 255);
    if (!version)
        return std::nullopt;
    s.version = static_cast<int>(*version);

    const auto identity = in.Line("identity");
    if (!identity || identity->size() != 3)
        return std::nullopt;
    const auto idFirst = ParseHex((*identity)[1], 8);
    const auto idSecond = ParseHex((*identity)[2], 8);
    if (!idFirst || !idSecond)
        return std::nullopt;
    s.idFirst = *idFirst;
    s.idSecond = *idSecond;

    const auto aux = in.Line("aux");
    if (!aux || aux->size() != 2)
        return std::nullopt;
    const auto auxValue = ParseHex((*aux)[1], 2);
    if (!auxValue)
        return std::nullopt;
    s.aux = static_cast<std::uint8_t>(*auxValue);

    const auto reportLength = DecimalField(in, "report-length", kMaxStateReportLength);
    if (!reportLength || *reportLength < 1)
        return std::nullopt;
    s.reportLength = static_cast<int>(*reportLength);

    const auto reset = in.Line("reset-write-password");
    if (!reset || reset->size() != 3)
        return std::nullopt;
    for (std::size_t half = 0; half < 2; ++half) {
        const auto v = ParseHex((*reset)[1 + half], 8);
        if (!v)
            return std::nullopt;
        for (std::size_t k = 0; k < 4; ++k) {
            s.resetWritePassword[4 * half + k] = static_cast<std::uint8_t>(*v >> (24 - 8 * k));
        }
    }

    const auto refuseBlock = FlagField(in, "refuse-block");
    const auto refuseReset = refuseBlock ? FlagField(in, "refuse-reset") : std::nullopt;
    const auto refuseWriteAt =
        refuseReset ? DecimalField(in, "refuse-write-at", kU32) : std::nullopt;
    const auto loseReplyAt = refuseWriteAt ? DecimalField(in, "lose-reply-at", kU32) : std::nullopt;
    if (!loseReplyAt)
        return std::nullopt;
    s.faults.refuseBlock = *refuseBlock;
    s.faults.refuseReset = *refuseReset;
    s.faults.refuseWriteAt = static_cast<std::uint32_t>(*refuseWriteAt);
    s.faults.loseReplyAt = static_cast<std::uint32_t>(*loseReplyAt);

    // "reply" alone is an all-zero reply.
    const auto reply = in.Line("reply");
    if (!reply || reply->size() - 1 > s.reply.size())
        return std::nullopt;
    for (std::size_t i = 1; i < reply->size(); ++i) {
        const auto b = ParseHex((*reply)[i], 2);
        if (!b)
            return std::nullopt;
        s.reply[i - 1] = static_cast<std::uint8_t>(*b);
    }
    const auto replyLost = FlagField(in, "reply-lost");
    if (!replyLost)
        return std::nullopt;
    s.replyLost = *replyLost;

    const auto commandCount = DecimalField(in, "command-count", kU32);
    const auto writeCount = commandCount ? DecimalField(in, "write-count", kU32) : std::nullopt;
    if (!writeCount)
        return std::nullopt;
    s.commandCount = static_cast<std::uint32_t>(*commandCount);
    s.writeCount = static_cast<std::uint32_t>(*writeCount);

    int lastCode = -1;
    while (in.NextIs("code")) {
        const auto w = in.Line("code");
        if (!w || w->size() != 3)
            return std::nullopt;
        const auto code = ParseHex((*w)[1], 2);
        const auto count = ParseDecimal((*w)[2], kU32);
        if (!code || !count || *count == 0 || static_cast<int>(*code) <= lastCode) {
            return std::nullopt;
        }
        lastCode = static_cast<int>(*code);
        s.commandsByCode[*code] = static_cast<std::uint32_t>(*count);
    }

    if (!Rows(in, "byte", s.byteArea, 0))
        return std::nullopt;
    if (!Rows(in, "block", s.blockOnly, kUserAreaSize))
        return std::nullopt;
    const auto end = in.Line("end");
    if (!end || end->size() != 1 || !in.AtEnd())
        return std::nullopt;
    return s;
}

std::optional<int> StateFileToken::ReportLength() const {
    const auto state = Load();
    if (!state)
        return std::nullopt;
    return state->reportLength;
}

bool StateFileToken::SetFeature(std::span<const std::uint8_t> report) const {
    return Transact(path_, [&](TokenState& s) {
        TokenModel model(s);
        const bool ok = model.SetFeature(report);
        s = model.state();
        return ok;
    });
}

bool StateFileToken::GetFeature(std::span<std::uint8_t> report) const {
    // The transfer's result reaches the caller's buffer only when the file step succeeds too.
    std::vector<std::uint8_t> buffer(report.begin(), report.end());
    const bool ok = Transact(path_, [&](TokenState& s) {
        TokenModel model(s);
        const bool fetched = model.GetFeature(buffer);
        s = model.state();
        return fetched;
    });
    if (ok)
        std::copy(buffer.begin(), buffer.end(), report.begin());
    return ok;
}

std::optional<TokenState> StateFileToken::Load() const {
    std::optional<TokenState> loaded;
    if (!Transact(path_, [&](TokenState& s) {
            loaded = s;
            return true;
        })) {
        return std::nullopt;
    }
    return loaded;
}

bool StateFileToken::Store(const TokenState& state) const {
    if (!ValidForFile(state))
        return false;
    const std::string text = FormatState(state);
    for (int round = 0; round < 3; ++round) {
        LockedFile file;
        switch (file.Lock(path_)) {
            case LockedFile::Status::kFailed:
            case LockedFile::Status::kClaimed:
                return false;
            case LockedFile::Status::kMissing:
                switch (LockedFile::CreateIfMissing(path_, text)) {
                    case LockedFile::Created::kCreated:
                        return true;
                    case LockedFile::Created::kFailed:
                        return false;
                    case LockedFile::Created::kExists:
                        continue;
                }
                continue;
            case LockedFile::Status::kLocked:
                return file.Replace(text);
        }
    }
    return false;
}

}  // namespace tokendev::soft_token
