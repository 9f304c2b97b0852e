// SPDX-License-Identifier: MIT
// The Windows backend against kernel HID devices through wine's own HID stack (winebus, hidclass,
// SetupAPI): run under wine in the QEMU guest by scripts/guest/run-windows-guest, which starts
// the devices before wine (see scripts/guest/windows-job):
//   token-a  identity 544B00A1 000000A1, version 10, aux 0x5A
//   token-b  identity 544B00B2 000000B2, version 11, aux 0x6B, reply report 9 bytes long
//   other    3689:8763, a HID device of another product
// TOKENDEV_GUEST_TOKENS names the folder of the tokens' state files (the emulators keep them up to
// date after every command), and of the files that ask the job to stop token-b.
//
// The cases run in the order written, on one prefix; the last one stops token-b. The tool's case
// needs an X display (DISPLAY) for wine's windows.
#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
#include <setupapi.h>
extern "C" {
#include <hidsdi.h>
}
// clang-format on

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "messages.h"
#include "password_settings.h"
#include "state_file.h"
#include "token_actions.h"
#include "token_model.h"
#include "tokendev/tokendev.h"
#include "tool_driver.h"

namespace tokendev::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kResetPassword[] = "5B3E9C21";
// Far above any answer under wine in the guest; a call still running then has hung.
constexpr auto kHangLimit = 120s;

struct KnownToken {
    const char* stateFile;
    std::uint32_t idFirst;
    std::uint32_t idSecond;
    int version;
    int aux;
};
constexpr KnownToken kTokenA = {"a.state", 0x544B00A1, 0x000000A1, 10, 0x5A};
constexpr KnownToken kTokenB = {"b.state", 0x544B00B2, 0x000000B2, 11, 0x6B};

std::string TokensFolder() {
    const char* folder = std::getenv("TOKENDEV_GUEST_TOKENS");
    return folder != nullptr ? folder : "";
}

// The token as its emulator last saved it.
soft_token::TokenState StateOf(const KnownToken& known) {
    std::ifstream in(TokensFolder() + "\\" + known.stateFile, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const auto state = soft_token::ParseState(text.str());
    if (!state)
        ADD_FAILURE() << "the state file " << known.stateFile << " does not load";
    return state.value_or(soft_token::TokenState{});
}

// Every present HID interface path, in SetupAPI's listing order, lower-cased.
std::vector<std::string> HidInterfacePaths() {
    GUID guid;
    HidD_GetHidGuid(&guid);
    std::vector<std::string> paths;
    const HDEVINFO set =
        SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return paths;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &data); ++i) {
        std::array<char, 1024> buffer{};
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, buffer.size(), nullptr, nullptr))
            continue;
        std::string path = detail->DevicePath;
        std::transform(path.begin(), path.end(), path.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        paths.push_back(path);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string HexOf(const soft_token::Password& password) {
    std::string text;
    char hex[3];
    for (const auto byte : password) {
        std::snprintf(hex, sizeof hex, "%02X", byte);
        text += hex;
    }
    return text;
}

// The path of the token with this identity, found through the library; empty when none has it.
std::string PathOf(const KnownToken& known) {
    for (std::int32_t n = 0; n < 4; ++n) {
        std::array<char, TOKENDEV_PATH_SIZE> path{};
        if (LocateDevice(n, path.data()) != StatusOk)
            break;
        std::uint32_t first = 0;
        std::uint32_t second = 0;
        if (QueryDeviceId(&first, &second, path.data()) == StatusOk && first == known.idFirst &&
            second == known.idSecond)
            return path.data();
    }
    return {};
}

class KernelTokenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(TokensFolder().empty()) << "TOKENDEV_GUEST_TOKENS is not set";
        pathA_ = PathOf(kTokenA);
        ASSERT_FALSE(pathA_.empty()) << "token-a is not found";
    }
    std::string pathA_;
};

// The two tokens in the order SetupAPI lists them, and nothing else: not the device of another
// product beside them, nor wine's own HID devices.
TEST_F(KernelTokenTest, DiscoveryCountsTheTwoTokensInListingOrder) {
    const auto listed = HidInterfacePaths();
    std::vector<std::string> tokens;
    bool otherProductListed = false;
    for (const auto& path : listed) {
        if (path.find("vid_3689&pid_8762") != std::string::npos)
            tokens.push_back(path);
        otherProductListed |= path.find("vid_3689&pid_8763") != std::string::npos;
    }
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_TRUE(otherProductListed) << "the device of another product is missing: the test "
                                       "would not show that it is passed over";

    std::array<std::string, 2> located;
    for (std::int32_t n = 0; n < 2; ++n) {
        std::array<char, TOKENDEV_PATH_SIZE> path{};
        ASSERT_EQ(LocateDevice(n, path.data()), StatusOk) << n;
        located[static_cast<std::size_t>(n)] = path.data();
        EXPECT_EQ(Lower(path.data()), tokens[static_cast<std::size_t>(n)]) << n;
    }
    std::array<char, TOKENDEV_PATH_SIZE> third{};
    third[0] = 'x';
    EXPECT_EQ(LocateDevice(2, third.data()), StatusNoDevice);
    EXPECT_STREQ(third.data(), "");

    // Each located path answers with its own token's identity, and an empty path is the first.
    std::array<std::uint32_t, 2> firsts{};
    for (std::size_t n = 0; n < 2; ++n) {
        std::uint32_t second = 0;
        ASSERT_EQ(QueryDeviceId(&firsts[n], &second, located[n].c_str()), StatusOk);
    }
    std::sort(firsts.begin(), firsts.end());
    EXPECT_EQ(firsts, (std::array<std::uint32_t, 2>{kTokenA.idFirst, kTokenB.idFirst}));
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    ASSERT_EQ(QueryDeviceId(&first, &second, ""), StatusOk);
    std::uint32_t firstOfListed = 0;
    ASSERT_EQ(QueryDeviceId(&firstOfListed, &second, located[0].c_str()), StatusOk);
    EXPECT_EQ(first, firstOfListed);
    RecordProperty("first_listed", located[0]);
}

TEST_F(KernelTokenTest, TheThreeQueriesAnswerEachTokensOwnValues) {
    for (const KnownToken* known : {&kTokenA, &kTokenB}) {
        const std::string path = PathOf(*known);
        ASSERT_FALSE(path.empty()) << known->stateFile;
        std::int32_t version = -1;
        std::int32_t aux = -1;
        std::uint32_t first = 0;
        std::uint32_t second = 0;
        EXPECT_EQ(QueryVersion(&version, path.c_str()), StatusOk);
        EXPECT_EQ(QueryAuxByte(&aux, path.c_str()), StatusOk);
        EXPECT_EQ(QueryDeviceId(&first, &second, path.c_str()), StatusOk);
        EXPECT_EQ(version, known->version) << known->stateFile;
        EXPECT_EQ(aux, known->aux) << known->stateFile;
        EXPECT_EQ(second, known->idSecond) << known->stateFile;
    }
}

// Bytes written through wine land in the token's store, bytes put there come back, and the other
// token sees no command.
TEST_F(KernelTokenTest, ByteAndBlockMemoryShareTheTokensStore) {
    const auto otherBefore = StateOf(kTokenB).commandCount;

    ASSERT_EQ(WriteByte(0xC3, 7, kResetPassword, kResetPassword, pathA_.c_str()), StatusOk);
    const std::array<std::uint8_t, 5> bytes = {0x01, 0x80, 0xFF, 0x00, 0x7E};
    ASSERT_EQ(WriteBytes(bytes.data(), 491, 5, kResetPassword, kResetPassword, pathA_.c_str()),
              StatusOk);
    // 40 bytes from 100: three block writes cut at the 16-byte pages (100..111, 112..127, ...).
    std::array<std::uint8_t, 40> block{};
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(0xA0 ^ (i * 7));
    ASSERT_EQ(WriteBlock(block.data(), 100, 40, kResetPassword, kResetPassword, pathA_.c_str()),
              StatusOk);

    const auto stored = StateOf(kTokenA);
    EXPECT_EQ(stored.byteArea[7], 0xC3);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), stored.byteArea.begin() + 491));
    EXPECT_TRUE(std::equal(block.begin(), block.end(), stored.byteArea.begin() + 100));

    std::uint8_t one = 0;
    ASSERT_EQ(ReadByte(&one, 7, kResetPassword, kResetPassword, pathA_.c_str()), StatusOk);
    EXPECT_EQ(one, 0xC3);
    std::array<std::uint8_t, 5> readBytes{};
    ASSERT_EQ(ReadBytes(readBytes.data(), 491, 5, kResetPassword, kResetPassword, pathA_.c_str()),
              StatusOk);
    EXPECT_EQ(readBytes, bytes);
    std::array<std::uint8_t, 40> readBlock{};
    ASSERT_EQ(ReadBlock(readBlock.data(), 100, 40, kResetPassword, kResetPassword, pathA_.c_str()),
              StatusOk);
    EXPECT_EQ(readBlock, block);
    // The byte area's user bytes and the block area's first 496 are the same store.
    ASSERT_EQ(ReadBlock(readBlock.data(), 0, 16, kResetPassword, kResetPassword, pathA_.c_str()),
              StatusOk);
    EXPECT_EQ(readBlock[7], 0xC3);

    // A wrong password is refused by the token, through wine as natively.
    EXPECT_EQ(WriteByte(0x11, 7, "00000000", "00000000", pathA_.c_str()), StatusWriteRefused);
    EXPECT_EQ(StateOf(kTokenA).byteArea[7], 0xC3);
    EXPECT_EQ(StateOf(kTokenB).commandCount, otherBefore);
}

// Each of the eight writes changes the write password under the next one: the library must
// authorise byte k with the new bytes 0..k-1.
TEST_F(KernelTokenTest, BothPasswordChangesRollTheAuthorisationThenResetRestoresIt) {
    const soft_token::Password newWrite = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    const soft_token::Password newRead = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78};
    ASSERT_EQ(
        SetWritePassword(kResetPassword, kResetPassword, "12345678", "9abcdef0", pathA_.c_str()),
        StatusOk);
    EXPECT_EQ(StateOf(kTokenA).WritePassword(), newWrite);
    ASSERT_EQ(SetReadPassword("12345678", "9ABCDEF0", "0F1E2D3C", "4B5A6978", pathA_.c_str()),
              StatusOk);
    const auto changed = StateOf(kTokenA);
    EXPECT_EQ(changed.WritePassword(), newWrite);
    EXPECT_EQ(changed.ReadPassword(), newRead);
    EXPECT_EQ(WriteByte(0x22, 8, kResetPassword, kResetPassword, pathA_.c_str()),
              StatusWriteRefused);
    EXPECT_EQ(WriteByte(0x22, 8, "12345678", "9abcdef0", pathA_.c_str()), StatusOk);

    ASSERT_EQ(ResetDevice(pathA_.c_str()), StatusOk);
    EXPECT_EQ(StateOf(kTokenA).WritePassword(), soft_token::kResetWritePassword);
    EXPECT_EQ(WriteByte(0x33, 8, kResetPassword, kResetPassword, pathA_.c_str()), StatusOk);
}

// The initialisation as the tool runs it: version check, reset and both passwords in 18 commands,
// ending with the tool's success message and the factory passwords on the token.
TEST_F(KernelTokenTest, TheToolsInitialisationTakesEighteenCommands) {
    const auto before = StateOf(kTokenA);
    const settings::PasswordSettings passwords = settings::BuiltInPasswordSettings();
    EXPECT_EQ(tool::InitialiseToken(passwords, pathA_.c_str()), "初始化成功。 ");

    const auto after = StateOf(kTokenA);
    EXPECT_EQ(after.commandCount - before.commandCount, 18u);
    EXPECT_EQ(after.commandsByCode[0x01] - before.commandsByCode[0x01], 1u);
    EXPECT_EQ(after.commandsByCode[0x20] - before.commandsByCode[0x20], 1u);
    EXPECT_EQ(after.commandsByCode[0x11] - before.commandsByCode[0x11], 16u);
    EXPECT_EQ(Lower(HexOf(after.WritePassword())),
              Lower(passwords.factoryWrite.first + passwords.factoryWrite.second));
    EXPECT_EQ(Lower(HexOf(after.ReadPassword())),
              Lower(passwords.factoryRead.first + passwords.factoryRead.second));

    // Back to the reset password for the cases after this one.
    ASSERT_EQ(ResetDevice(pathA_.c_str()), StatusOk);
}

// A second process (suite_helper) sends identity queries to token-a while this one sends version
// queries and byte reads: under the shared "ex_sim" lock no process fetches the other's reply.
TEST_F(KernelTokenTest, TwoProcessesShareTheLockWithoutCrossedReplies) {
    constexpr int kRounds = 40;
    ASSERT_EQ(WriteByte(0xC3, 7, kResetPassword, kResetPassword, pathA_.c_str()), StatusOk);
    const auto before = StateOf(kTokenA).commandCount;
    const HANDLE started = CreateEventA(nullptr, TRUE, FALSE, "tokendev-guest-helper-started");
    ASSERT_NE(started, nullptr);
    std::string command = "suite_helper.exe identity-queries \"" + pathA_ + "\" " +
                          std::to_string(kRounds) + " tokendev-guest-helper-started 544B00A1";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process))
        << GetLastError();
    ASSERT_EQ(WaitForSingleObject(started, 60000), WAIT_OBJECT_0);

    int wrongVersions = 0;
    int wrongBytes = 0;
    for (int i = 0; i < kRounds; ++i) {
        std::int32_t version = -1;
        if (QueryVersion(&version, pathA_.c_str()) != StatusOk || version != kTokenA.version)
            ++wrongVersions;
        std::uint8_t value = 0;
        if (ReadByte(&value, 7, kResetPassword, kResetPassword, pathA_.c_str()) != StatusOk ||
            value != 0xC3)
            ++wrongBytes;
    }
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 120000), WAIT_OBJECT_0);
    DWORD helperExit = 99;
    GetExitCodeProcess(process.hProcess, &helperExit);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(started);

    EXPECT_EQ(wrongVersions, 0);
    EXPECT_EQ(wrongBytes, 0);
    EXPECT_EQ(helperExit, 0u) << "the helper saw a wrong identity (exit 8) or failed otherwise";
    EXPECT_EQ(StateOf(kTokenA).commandCount - before, 3u * kRounds);
}

// token-b answers with a reply report of 9 bytes while HidP_GetCaps gives the longer command
// report's length: what wine's HidD_GetFeature makes of the short reply.
TEST_F(KernelTokenTest, AShortReplyReportThroughWine) {
    const std::string pathB = PathOf(kTokenB);
    ASSERT_FALSE(pathB.empty());
    // Replies that fit into 9 bytes are whole.
    std::int32_t version = -1;
    ASSERT_EQ(QueryVersion(&version, pathB.c_str()), StatusOk);
    EXPECT_EQ(version, kTokenB.version);
    std::uint8_t value = 0;
    ASSERT_EQ(WriteByte(0x5C, 3, kResetPassword, kResetPassword, pathB.c_str()), StatusOk);
    ASSERT_EQ(ReadByte(&value, 3, kResetPassword, kResetPassword, pathB.c_str()), StatusOk);
    EXPECT_EQ(value, 0x5C);

    // A 16-byte block read needs 17 reply bytes: the bytes past the 9th never come.
    std::array<std::uint8_t, 16> stored{};
    for (std::size_t i = 0; i < stored.size(); ++i)
        stored[i] = static_cast<std::uint8_t>(0x40 + i);
    ASSERT_EQ(WriteBlock(stored.data(), 32, 16, kResetPassword, kResetPassword, pathB.c_str()),
              StatusOk);
    std::array<std::uint8_t, 16> read{};
    read.fill(0xEE);
    const StatusCode status =
        ReadBlock(read.data(), 32, 16, kResetPassword, kResetPassword, pathB.c_str());
    std::ostringstream seen;
    seen << "status " << status << ", bytes";
    for (const auto byte : read)
        seen << ' ' << std::hex << static_cast<int>(byte);
    RecordProperty("short_reply_block_read", seen.str());
    std::printf("short reply through wine: %s\n", seen.str().c_str());
    ASSERT_EQ(status, StatusOk);
    // The 8 data bytes that arrived are the token's; the rest read as zero, never as stale bytes.
    EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + 8, read.begin()));
    EXPECT_TRUE(std::all_of(read.begin() + 8, read.end(), [](auto b) { return b == 0; }));
}

// tokeninit.exe itself, driven from here: it finds the first token at start-up, and Button17
// resets it and sets the factory passwords, ending with the success message.
TEST_F(KernelTokenTest, TokeninitInitialisesTheFirstToken) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "wine needs an X display for the tool's window";
    std::array<char, TOKENDEV_PATH_SIZE> firstPath{};
    ASSERT_EQ(LocateDevice(0, firstPath.data()), StatusOk);
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    ASSERT_EQ(QueryDeviceId(&first, &second, firstPath.data()), StatusOk);
    const KnownToken& known = first == kTokenA.idFirst ? kTokenA : kTokenB;
    // A token in use: its write password is no longer the reset one, so only a reset lets the
    // initialisation through.
    ASSERT_EQ(
        SetWritePassword(kResetPassword, kResetPassword, "11111111", "22222222", firstPath.data()),
        StatusOk);
    const auto before = StateOf(known);

    ChildProcess tool(L"tokeninit.exe", L"");
    ASSERT_TRUE(tool.started());
    HWND form = nullptr;
    ASSERT_TRUE(WaitUntil(kWindowLimit, [&] {
        const auto forms = WindowsOf(tool.id(), L"TForm1");
        if (!forms.empty())
            form = forms.front();
        return form != nullptr;
    })) << "the window never showed";
    const HWND button17 = ChildWithText(form, L"初始化加密锁");
    ASSERT_NE(button17, nullptr);
    PostMessageW(button17, BM_CLICK, 0, 0);
    const auto box = WaitForMessageBox(tool.id(), 60s);
    ASSERT_TRUE(box.has_value()) << "no message box after Button17";
    EXPECT_EQ(MessageBoxText(*box), Widen(std::string(tool::messages::kInitialised)));
    EXPECT_TRUE(DismissMessageBox(*box));
    PostMessageW(form, WM_CLOSE, 0, 0);
    EXPECT_EQ(tool.Wait(30s), 0);

    const auto after = StateOf(known);
    EXPECT_EQ(after.commandCount - before.commandCount, 18u);
    const settings::PasswordSettings passwords = settings::BuiltInPasswordSettings();
    EXPECT_EQ(Lower(HexOf(after.WritePassword())),
              Lower(passwords.factoryWrite.first + passwords.factoryWrite.second));
    EXPECT_EQ(Lower(HexOf(after.ReadPassword())),
              Lower(passwords.factoryRead.first + passwords.factoryRead.second));
    ASSERT_EQ(ResetDevice(firstPath.data()), StatusOk);
}

// Runs call on a thread of its own and returns its status; ends the program when the call has
// not returned within kHangLimit.
template <typename Call>
StatusCode WithinHangLimit(Call call) {
    auto task = std::async(std::launch::async, call);
    if (task.wait_for(kHangLimit) != std::future_status::ready) {
        // A blocked thread cannot be cancelled, and the future would wait for it: leave, with
        // the message and no results file to say why.
        std::fprintf(stderr, "a call to a stopped token hung\n");
        std::fflush(stderr);
        std::_Exit(3);
    }
    return task.get();
}

// Last: stops token-b's emulator, so its device leaves the kernel under wine's open handle.
TEST_F(KernelTokenTest, AStoppedTokenFailsWithoutHangingAndNoOtherTokenIsTried) {
    const std::string pathB = PathOf(kTokenB);
    ASSERT_FALSE(pathB.empty());
    {
        std::ofstream request(TokensFolder() + "\\stop-b");
        ASSERT_TRUE(request.good());
    }
    bool stopped = false;
    for (int i = 0; i < 600 && !stopped; ++i) {
        std::this_thread::sleep_for(100ms);
        stopped = std::ifstream(TokensFolder() + "\\stopped-b").good();
    }
    ASSERT_TRUE(stopped) << "the job did not stop token-b";

    const auto aBefore = StateOf(kTokenA).commandCount;
    std::int32_t version = -1;
    const auto byPath = WithinHangLimit([&] { return QueryVersion(&version, pathB.c_str()); });
    const auto write = WithinHangLimit(
        [&] { return WriteByte(0x01, 3, kResetPassword, kResetPassword, pathB.c_str()); });
    std::ostringstream seen;
    seen << "QueryVersion " << byPath << ", WriteByte " << write;
    // Whether wine still lists the gone device (no udevd tells it).
    std::array<char, TOKENDEV_PATH_SIZE> path{};
    std::int32_t tokens = 0;
    while (tokens < 4 && LocateDevice(tokens, path.data()) == StatusOk)
        ++tokens;
    seen << ", tokens listed " << tokens;
    RecordProperty("stopped_token", seen.str());
    std::printf("stopped token through wine: %s\n", seen.str().c_str());

    EXPECT_NE(byPath, StatusOk);
    EXPECT_NE(write, StatusOk);
    // Token-a saw nothing of the failed calls (the two searches above send no command) and
    // still answers by its path.
    EXPECT_EQ(StateOf(kTokenA).commandCount, aBefore);
    ASSERT_EQ(QueryVersion(&version, pathA_.c_str()), StatusOk);
    EXPECT_EQ(version, kTokenA.version);
}

}  // namespace
}  // namespace tokendev::testing
