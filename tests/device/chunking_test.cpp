// SPDX-License-Identifier: MIT
// How block operations cut their runs into commands.
#include <functional>
#include <string>
#include <utility>

#include "block_area.h"
#include "bus_fixture.h"

namespace tokendev::testing {
namespace {

using Pieces = std::vector<std::pair<int, int>>;  // (address, length) per command

// Each sent report still starts with the report number. Byte 1 is the command code, and byte 4 is
// the length. The address is byte 2 halved (low bit dropped) times 256, plus byte 3. For example,
// 491 comes from a byte 2 of 2 or 3 and a byte 3 of 235.
Pieces BlockPieces(const std::vector<std::vector<std::uint8_t>>& reports) {
    Pieces pieces;
    for (const auto& r : reports)
        pieces.emplace_back(r[2] / 2 * 256 + r[3], r[4]);
    return pieces;
}

// One call, and the (address, length) pieces its commands must carry, in sending order.
struct ChunkCase {
    const char* name;
    std::function<StatusCode(Platform&, const std::uint8_t*)> call;
    Pieces pieces;
};

std::vector<ChunkCase> Cases() {
    static std::uint8_t out[600];
    auto readBlock = [](std::int16_t a, std::int16_t n) {
        return [a, n](Platform& p, const std::uint8_t*) {
            return ReadBlock(p, out, a, n, kResetHalf, kResetHalf, "/dev/t");
        };
    };
    auto writeBlock = [](std::int16_t a, std::int16_t n) {
        return [a, n](Platform& p, const std::uint8_t* data) {
            return WriteBlock(p, data, a, n, kResetHalf, kResetHalf, "/dev/t");
        };
    };
    auto readRange = [](std::int16_t a, std::int32_t n) {
        return [a, n](Platform& p, const std::uint8_t*) {
            return ReadRange(p, out, a, n, kResetHalf, kResetHalf, "/dev/t");
        };
    };
    auto writeText = [](std::int16_t a, std::size_t n) {
        return [a, n](Platform& p, const std::uint8_t* data) {
            const std::string text(reinterpret_cast<const char*>(data), n);
            return WriteText(p, text.c_str(), a, kResetHalf, kResetHalf, "/dev/t");
        };
    };
    // Reads go out in pieces of up to 16 bytes and writes in pieces of up to 8. WriteBlock also
    // never lets a piece cross a multiple of 16: 30 at 5 sends 5+8 and then 13+3 to reach 16, and
    // 9 at 255 splits at 256. WriteText's 12+8 does cross 16.
    return {
        {"ReadBlock 40 at 3", readBlock(3, 40), {{3, 16}, {19, 16}, {35, 8}}},
        {"ReadBlock 32 at 0", readBlock(0, 32), {{0, 16}, {16, 16}}},
        {"ReadBlock 5 at 491", readBlock(491, 5), {{491, 5}}},
        {"WriteBlock 20 at 0", writeBlock(0, 20), {{0, 8}, {8, 8}, {16, 4}}},
        {"WriteBlock 3 at 10", writeBlock(10, 3), {{10, 3}}},
        {"WriteBlock 2 at 14", writeBlock(14, 2), {{14, 2}}},
        {"WriteBlock 30 at 5", writeBlock(5, 30), {{5, 8}, {13, 3}, {16, 8}, {24, 8}, {32, 3}}},
        {"WriteBlock 16 at 480", writeBlock(480, 16), {{480, 8}, {488, 8}}},
        {"WriteBlock 9 at 255", writeBlock(255, 9), {{255, 1}, {256, 8}}},
        {"ReadRange 40 at 3", readRange(3, 40), {{3, 16}, {19, 16}, {35, 8}}},
        {"WriteText 20 at 12", writeText(12, 20), {{12, 8}, {20, 8}, {28, 4}}},
        {"WriteText 8 at 0", writeText(0, 8), {{0, 8}}},
    };
}

class ChunkingTest : public BusTest {};

TEST_F(ChunkingTest, RunsAreCutAsDocumentedAndTheBytesLand) {
    // The bytes run 'A' to 'Z' repeating, so a slice taken from the wrong offset shows up.
    std::vector<std::uint8_t> data(600);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>('A' + i % 26);
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        VirtualBus local;
        auto model = local.AddToken("/dev/t");
        ASSERT_EQ(c.call(local, data.data()), StatusOk);
        EXPECT_EQ(BlockPieces(local.SentReports()), c.pieces);
        // The whole run takes the lock once, however many commands it needs.
        EXPECT_EQ(local.LockAcquisitions(), 1);
        // Writes carry their own slice of the data.
        std::size_t consumed = 0;
        // consumed walks through data across all write reports, so each report must carry the next
        // slice. Its bytes start at report offset 13, and the byte right after them is 0. Reports
        // with other command codes are skipped.
        for (const auto& report : local.SentReports()) {
            if (report[1] != 0x13)
                continue;
            for (int i = 0; i < report[4]; ++i) {
                EXPECT_EQ(report[static_cast<std::size_t>(13 + i)], data[consumed++]);
            }
            EXPECT_EQ(report[static_cast<std::size_t>(13 + report[4])], 0);
        }
    }
}

TEST_F(ChunkingTest, ReadBlockFillsTheOutputInOrder) {
    soft_token::TokenState state;
    // Byte a holds a*7 cut to 8 bits; for example, byte 40 holds 280 mod 256 = 24. Reading 40
    // bytes at 3 takes three commands (16, 16, 8), so the check also covers how their results are
    // joined in order.
    for (int a = 0; a < 496; ++a)
        state.byteArea[static_cast<std::size_t>(a)] = static_cast<std::uint8_t>(a * 7);
    bus.AddToken("/dev/t", state);
    std::vector<std::uint8_t> out(40, 0);
    ASSERT_EQ(ReadBlock(bus, out.data(), 3, 40, kResetHalf, kResetHalf, "/dev/t"), StatusOk);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(out[static_cast<std::size_t>(i)], static_cast<std::uint8_t>((3 + i) * 7));
}

}  // namespace
}  // namespace tokendev::testing
