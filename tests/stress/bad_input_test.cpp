// SPDX-License-Identifier: MIT
// Hostile arguments through the public C API on a working virtual token: addresses and lengths of
// every sign and size, password strings of arbitrary bytes and lengths, paths that are absent,
// empty, unknown, overlong or not terminated within their 260 bytes, and null out-parameters.
//
// Each case's status and the number of commands the token took come from a small model of the
// documented rules; output buffers are heap blocks of exactly the documented size, so under
// AddressSanitizer a write past them is a report, and memory the operation may not touch is
// compared with the model afterwards.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "password.h"
#include "stress_fixture.h"
#include "tokendev/tokendev.h"

namespace tokendev::testing {
namespace {

constexpr const char* kW = "5B3E9C21";
constexpr int kUserEnd = 496;  // first address past the user area

const std::int16_t kAddresses[] = {
    INT16_MIN, INT16_MIN + 1, -497, -17,  -16,           -1,       0,   1,   15,  16,
    255,       256,           479,  480,  490,           494,      495, 496, 497, 511,
    512,       2040,          2047, 2048, INT16_MAX - 1, INT16_MAX};
const std::int16_t kLengths[] = {INT16_MIN, -1000, -2, -1, 0,  1,  2,   3,
                                 4,         5,     15, 16, 17, 40, 496, INT16_MAX};
const std::int32_t kRangeLengths[] = {
    INT32_MIN, INT32_MIN + 1, -65536, INT16_MIN - 1, -1,       0, 1, 3, 4, 16, 40, 494,
    495,       496,           65536,  INT32_MAX - 1, INT32_MAX};

struct Expected {
    StatusCode status;
    std::uint32_t commands;
};

std::uint32_t Pieces(std::int64_t n, int size) {
    return static_cast<std::uint32_t>((n + size - 1) / size);
}

// The rules of the byte-wise runs: stop at the first byte outside 0..495.
Expected ByteRun(std::int64_t address, std::int64_t count) {
    if (count <= 0)
        return {StatusOk, 0};
    if (address < 0 || address >= kUserEnd)
        return {StatusBadAddress, 0};
    if (address + count <= kUserEnd)
        return {StatusOk, static_cast<std::uint32_t>(count)};
    return {StatusBadAddress, static_cast<std::uint32_t>(kUserEnd - address)};
}

Expected BlockRun(std::int64_t address, std::int64_t length, bool write) {
    if (address < 0 || address + length - 1 > kUserEnd - 1)
        return {StatusBadAddress, 0};
    if (length <= 0)
        return {StatusOk, 0};
    if (!write)
        return {StatusOk, Pieces(length, 16)};
    const std::int64_t head = std::min<std::int64_t>(16 - address % 16, length);
    return {StatusOk, Pieces(head, 8) + Pieces(length - head, 8)};
}

// ReadRange and WriteText: -47 past 494, then the block phase, then the byte-wise fallback.
Expected RangeRun(std::int64_t address, std::int64_t length, int pieceSize) {
    if (address + length > 495)
        return {StatusOutsideUserArea, 0};
    if (length <= 0)
        return {StatusOk, 0};
    if (address < 0)
        return {StatusBadAddress, 0};  // the first block and the first byte are both refused
    return {StatusOk, Pieces(length, pieceSize)};
}

class BadInputTest : public VirtualTokenFixture {
  protected:
    void SetUp() override {
        VirtualTokenFixture::SetUp();
        soft_token::TokenState state;
        std::mt19937 random(11);
        for (int a = 0; a < kUserEnd; ++a)
            state.byteArea[static_cast<std::size_t>(a)] = static_cast<std::uint8_t>(random());
        memory_.assign(state.byteArea.begin(), state.byteArea.begin() + kUserEnd);
        path_ = MakeToken("token.state", state).string();
        UseTokens({path_});
    }

    std::uint32_t Commands() const { return StateOf(path_).value().commandCount; }

    // Runs one case and checks its status and command count against the model.
    template <typename Operation>
    void Expect(const Expected& expected, Operation&& operation, const std::string& label) {
        const std::uint32_t before = Commands();
        const StatusCode status = operation();
        EXPECT_EQ(status, expected.status) << label;
        EXPECT_EQ(Commands() - before, expected.commands) << label;
        ++cases_;
    }

    void ExpectMemoryAsModelled(const std::string& label) {
        const auto state = StateOf(path_);
        ASSERT_TRUE(state.has_value());
        EXPECT_TRUE(std::equal(memory_.begin(), memory_.end(), state->byteArea.begin())) << label;
    }

    std::string path_;
    std::vector<std::uint8_t> memory_;  // the user area as the model has it
    int cases_ = 0;
};

std::string Label(const char* op, std::int64_t address, std::int64_t length) {
    return std::string(op) + "(address " + std::to_string(address) + ", length " +
           std::to_string(length) + ")";
}

TEST_F(BadInputTest, SingleBytesAtEveryEdgeAddress) {
    for (const std::int16_t a : kAddresses) {
        const bool inside = a >= 0 && a < kUserEnd;
        const Expected expected = inside ? Expected{StatusOk, 1} : Expected{StatusBadAddress, 0};
        auto value = std::make_unique<std::uint8_t>(0xEE);
        Expect(
            expected, [&] { return ReadByte(value.get(), a, kW, kW, path_.c_str()); },
            Label("ReadByte", a, 1));
        EXPECT_EQ(*value, inside ? memory_[static_cast<std::size_t>(a)] : 0xEE);
        Expect(
            expected, [&] { return WriteByte(0x3C, a, kW, kW, path_.c_str()); },
            Label("WriteByte", a, 1));
        if (inside)
            memory_[static_cast<std::size_t>(a)] = 0x3C;
    }
    ExpectMemoryAsModelled("after the single bytes");
    Figure("bad_input.single_byte_cases", cases_);
}

TEST_F(BadInputTest, RunsAndBlocksOfEveryEdgeAddressAndLength) {
    std::uint8_t fill = 1;
    for (const std::int16_t a : kAddresses) {
        for (const std::int16_t n : kLengths) {
            // Byte-wise runs from the start of the user area over its whole length are slow and
            // say nothing the shorter ones do not: keep the runs that cross the end short.
            if (n > 40 && a >= 0 && a < kUserEnd - 40)
                continue;
            const std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 0;
            auto out = std::make_unique<std::uint8_t[]>(size);
            std::vector<std::uint8_t> data(size, fill);
            data.shrink_to_fit();

            const Expected run = ByteRun(a, n);
            Expect(
                run, [&] { return ReadBytes(out.get(), a, n, kW, kW, path_.c_str()); },
                Label("ReadBytes", a, n));
            for (std::uint32_t i = 0; i < run.commands; ++i)
                EXPECT_EQ(out[i], memory_[static_cast<std::size_t>(a) + i])
                    << Label("ReadBytes", a, n);
            Expect(
                run, [&] { return WriteBytes(data.data(), a, n, kW, kW, path_.c_str()); },
                Label("WriteBytes", a, n));
            for (std::uint32_t i = 0; i < run.commands; ++i)
                memory_[static_cast<std::size_t>(a) + i] = fill;

            const Expected read = BlockRun(a, n, false);
            Expect(
                read, [&] { return ReadBlock(out.get(), a, n, kW, kW, path_.c_str()); },
                Label("ReadBlock", a, n));
            if (read.status == StatusOk && n > 0) {
                EXPECT_TRUE(std::equal(out.get(), out.get() + n, memory_.begin() + a))
                    << Label("ReadBlock", a, n);
            }
            const Expected write = BlockRun(a, n, true);
            Expect(
                write, [&] { return WriteBlock(data.data(), a, n, kW, kW, path_.c_str()); },
                Label("WriteBlock", a, n));
            if (write.status == StatusOk && n > 0)
                std::fill_n(memory_.begin() + a, n, fill);
            ++fill;
        }
    }
    ExpectMemoryAsModelled("after the runs and blocks");
    Figure("bad_input.run_and_block_cases", cases_);
}

TEST_F(BadInputTest, RangesOfEveryEdgeAddressAndThirtyTwoBitLength) {
    for (const std::int16_t a : kAddresses) {
        for (const std::int32_t n : kRangeLengths) {
            const Expected expected = RangeRun(a, n, 16);
            // At least 4 bytes and at least the length, and not one more.
            const std::size_t size = std::max<std::size_t>(
                4, n > 0 && expected.status != StatusOutsideUserArea ? static_cast<std::size_t>(n)
                                                                     : 0);
            auto out = std::make_unique<std::uint8_t[]>(size);
            std::fill_n(out.get(), size, 0xEE);
            Expect(
                expected, [&] { return ReadRange(out.get(), a, n, kW, kW, path_.c_str()); },
                Label("ReadRange", a, n));
            // Bytes 0..3 are zeroed first, whatever comes after.
            for (std::int64_t i = 0; i < 4; ++i) {
                const bool read = expected.status == StatusOk && i < n;
                EXPECT_EQ(out[static_cast<std::size_t>(i)],
                          read ? memory_[static_cast<std::size_t>(a + i)] : 0)
                    << Label("ReadRange", a, n) << " byte " << i;
            }
        }
    }
    Figure("bad_input.range_cases", cases_);
}

TEST_F(BadInputTest, TextsOfEveryEdgeLengthAtEveryEdgeAddress) {
    for (const std::int16_t a : kAddresses) {
        for (const std::size_t n : {0, 1, 5, 6, 8, 9, 40, 494, 495, 496, 1000}) {
            const std::string text(n, static_cast<char>('a' + n % 26));
            const Expected expected = RangeRun(a, static_cast<std::int64_t>(n), 8);
            Expect(
                expected, [&] { return WriteText(text.c_str(), a, kW, kW, path_.c_str()); },
                Label("WriteText", a, static_cast<std::int64_t>(n)));
            if (expected.status == StatusOk)
                std::copy(text.begin(), text.end(), memory_.begin() + a);
        }
    }
    ExpectMemoryAsModelled("after the texts");
    Figure("bad_input.text_cases", cases_);
}

// Password strings of arbitrary bytes and lengths: a write goes through exactly when the strings
// parse to the token's write password by the documented rule, and is refused otherwise.
TEST_F(BadInputTest, PasswordStringsOfArbitraryBytesAndLengths) {
    std::mt19937 random(StressSeed(5));
    const std::uint32_t half = 0x5B3E9C21;
    int accepted = 0;
    const int strings = StressSize("TOKENDEV_STRESS_PASSWORDS", 200);
    for (int i = 0; i < strings; ++i) {
        // Half of them end in the right eight digits (in either case) after arbitrary junk.
        auto randomText = [&](bool right) {
            std::string text(std::uniform_int_distribution<std::size_t>(0, 300)(random), ' ');
            for (char& c : text)
                c = static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random));
            if (right)
                text += (random() & 1) ? "5B3E9C21" : "5b3e9c21";
            return text;
        };
        const std::string first = randomText(i % 2 == 0);
        const std::string second = randomText(i % 4 == 0);
        const bool right = ParseHex32(first.c_str()) == half && ParseHex32(second.c_str()) == half;
        accepted += right ? 1 : 0;
        Expect(
            right ? Expected{StatusOk, 1} : Expected{StatusWriteRefused, 1},
            [&] { return WriteByte(0x42, 7, first.c_str(), second.c_str(), path_.c_str()); },
            "string pair " + std::to_string(i));
    }
    EXPECT_GT(accepted, 0);
    Figure("bad_input.password_string_pairs", strings);
    Figure("bad_input.password_string_pairs_accepted", accepted);
}

// A page of memory followed by an inaccessible one: a 260-byte path placed against the boundary
// with no NUL in it is a fault the moment anything reads byte 260.
class GuardedPath {
  public:
    GuardedPath() {
        page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        base_ =
            ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(base_, MAP_FAILED);
        EXPECT_EQ(::mprotect(static_cast<char*>(base_) + page_, page_, PROT_NONE), 0);
        path_ = static_cast<char*>(base_) + page_ - TOKENDEV_PATH_SIZE;
        std::memset(path_, 'p', TOKENDEV_PATH_SIZE);
    }
    ~GuardedPath() { ::munmap(base_, 2 * page_); }
    GuardedPath(const GuardedPath&) = delete;
    GuardedPath& operator=(const GuardedPath&) = delete;
    const char* get() const { return path_; }

  private:
    std::size_t page_ = 0;
    void* base_ = nullptr;
    char* path_ = nullptr;
};

// A NUL-terminated string in a heap block of exactly its size.
std::unique_ptr<char[]> Exact(const std::string& text) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

// Every operation that takes a path, run with it; their success codes differ but every one of
// them returns StatusOk exactly when the path names the token.
std::vector<StatusCode> WithPath(const char* path) {
    std::vector<std::uint8_t> buffer(16);
    std::int32_t number = 0;
    std::uint32_t a = 0, b = 0;
    std::uint8_t value = 0;
    return {
        QueryVersion(&number, path),
        QueryAuxByte(&number, path),
        QueryDeviceId(&a, &b, path),
        ReadByte(&value, 3, kW, kW, path),
        WriteByte(7, 3, kW, kW, path),
        ReadBytes(buffer.data(), 3, 2, kW, kW, path),
        WriteBytes(buffer.data(), 3, 2, kW, kW, path),
        ReadBlock(buffer.data(), 3, 16, kW, kW, path),
        WriteBlock(buffer.data(), 3, 16, kW, kW, path),
        ReadRange(buffer.data(), 3, 16, kW, kW, path),
        WriteText("text", 3, kW, kW, path),
        SetWritePassword(kW, kW, kW, kW, path),
        SetReadPassword(kW, kW, kW, kW, path),
        ResetDevice(path),
    };
}

TEST_F(BadInputTest, PathsThatAreNullEmptyUnknownOverlongOrUnterminated) {
    const auto token = Exact(path_);
    const auto unknown = Exact(path_ + ".other");
    const auto longest = Exact(std::string(TOKENDEV_PATH_SIZE - 1, 'q'));  // 259 bytes and NUL
    const auto overlong = Exact(std::string(4000, 'q'));
    const GuardedPath unterminated;
    const struct {
        const char* name;
        const char* path;
        bool reachesToken;
    } cases[] = {
        {"null (first token)", nullptr, true},
        {"empty (first token)", "", true},
        {"the token's path", token.get(), true},
        {"a path of no token", unknown.get(), false},
        {"259 bytes", longest.get(), false},
        {"4000 bytes", overlong.get(), false},
        {"260 bytes without NUL against a guard page", unterminated.get(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t before = Commands();
        const auto statuses = WithPath(c.path);
        for (std::size_t i = 0; i < statuses.size(); ++i)
            EXPECT_EQ(statuses[i], c.reachesToken ? StatusOk : StatusNoDevice) << "operation " << i;
        if (!c.reachesToken) {
            EXPECT_EQ(Commands(), before) << "a command reached the token";
        }
    }
}

TEST_F(BadInputTest, LocateDeviceAtEveryEdgeIndex) {
    for (const std::int32_t n : {INT32_MIN, -1, 0, 1, 2, INT32_MAX}) {
        auto path = std::make_unique<char[]>(TOKENDEV_PATH_SIZE);
        std::memset(path.get(), 'x', TOKENDEV_PATH_SIZE);
        const StatusCode status = LocateDevice(n, path.get());
        EXPECT_EQ(status, n == 0 ? StatusOk : StatusNoDevice) << n;
        EXPECT_EQ(std::string(path.get()), n == 0 ? path_ : "") << n;
    }
    EXPECT_EQ(LocateDevice(0, nullptr), StatusBadAddress);
}

TEST_F(BadInputTest, NullOutParametersAndBuffersAreRefusedWithoutACommand) {
    const char* p = path_.c_str();
    std::uint32_t id = 0;
    const struct {
        const char* name;
        StatusCode status;
    } cases[] = {
        {"QueryVersion", QueryVersion(nullptr, p)},
        {"QueryAuxByte", QueryAuxByte(nullptr, p)},
        {"QueryDeviceId first", QueryDeviceId(nullptr, &id, p)},
        {"QueryDeviceId second", QueryDeviceId(&id, nullptr, p)},
        {"ReadByte", ReadByte(nullptr, 3, kW, kW, p)},
        {"ReadBytes", ReadBytes(nullptr, 3, 5, kW, kW, p)},
        {"WriteBytes", WriteBytes(nullptr, 3, 5, kW, kW, p)},
        {"ReadBlock", ReadBlock(nullptr, 3, 5, kW, kW, p)},
        {"WriteBlock", WriteBlock(nullptr, 3, 5, kW, kW, p)},
        {"ReadRange", ReadRange(nullptr, 3, 5, kW, kW, p)},
        {"WriteText", WriteText(nullptr, 3, kW, kW, p)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.status, StatusBadAddress) << c.name;
    EXPECT_EQ(Commands(), 0u);
    // With nothing to move, a null buffer is never looked at.
    EXPECT_EQ(ReadBytes(nullptr, 3, 0, kW, kW, p), StatusOk);
    EXPECT_EQ(WriteBlock(nullptr, 3, -4, kW, kW, p), StatusOk);
}

}  // namespace
}  // namespace tokendev::testing
