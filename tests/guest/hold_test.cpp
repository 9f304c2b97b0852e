// SPDX-License-Identifier: MIT
// `tokenctl hold` against kernel tokens: it keeps the node open (so usbhid's start-up sleep is
// not paid by the next opener), ends by itself when the token goes and on a signal, never holds a
// node that is not a token, and the udev rule asks systemd for one holder per token on USB.
#include <fcntl.h>
#include <grp.h>
#include <linux/uhid.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tokendev/tokendev.h>

#include "emulator_fixture.h"
#include "hidraw_node.h"

namespace tokendev::guest {
namespace {

#ifdef TOKENCTL_PATH

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Guards against a hang, not speed requirements.
constexpr auto kHolderStartTimeout = 30s;
constexpr auto kHolderEndTimeout = 30s;

// Whether process pid has a descriptor open on node.
bool HoldsOpen(pid_t pid, const std::string& node) {
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        if (fs::read_symlink(entry.path(), error) == node)
            return true;
    }
    return false;
}

// One `tokenctl hold` process, its output in files.
class Holder {
  public:
    Holder(const std::string& folder, std::vector<std::string> arguments) {
        static int count = 0;
        const std::string base = folder + "/hold-" + std::to_string(count++);
        out_ = base + ".out";
        err_ = base + ".err";
        std::vector<std::string> args = {TOKENCTL_PATH};
        args.insert(args.end(), arguments.begin(), arguments.end());
        args.push_back("hold");
        pid_ = SpawnProgram(std::move(args), OutputFiles{out_, err_});
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait(kHolderEndTimeout);
        }
    }

    pid_t pid() const { return pid_; }
    std::string output() const { return ReadFileText(out_); }
    std::string errors() const { return ReadFileText(err_); }

    // Waits until the holder says it holds the node (it says so once the node is open).
    bool WaitHolding() const {
        const auto deadline = Clock::now() + kHolderStartTimeout;
        while (Clock::now() < deadline) {
            if (errors().find("holding") != std::string::npos)
                return true;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) != 0)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // The exit code once it ended within limit; -1 when it did not exit normally, -2 when it
    // still runs.
    int Wait(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_ || (done < 0 && errno != EINTR)) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (Clock::now() >= deadline)
                return -2;
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }

  private:
    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
};

class HoldTest : public EmulatorTest {
  protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        std::string pattern = (fs::temp_directory_path() / "hold-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        EmulatorTest::TearDown();
        std::error_code error;
        fs::remove_all(folder_, error);
    }
    std::string folder_;
};

// The shortest of a few QueryVersion calls on node. usbhid's sleep is a floor that no quiet moment
// of a loaded host takes away, so the shortest call shows whether it was paid.
std::chrono::microseconds ShortestQueryVersion(const std::string& node) {
    std::vector<std::chrono::microseconds> times;
    for (int i = 0; i < 9; ++i) {
        std::int32_t version = -1;
        const auto start = Clock::now();
        EXPECT_EQ(QueryVersion(&version, node.c_str()), StatusOk);
        times.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
    }
    return *std::min_element(times.begin(), times.end());
}

TEST_F(HoldTest, KeepsTheNodeOpenSoTheNextOpenerDoesNotSleep) {
    const Emulator* token = StartEmulator();
    ASSERT_NE(token, nullptr);
    const auto alone = ShortestQueryVersion(token->node());

    Holder holder(folder_, {"--path", token->node()});
    ASSERT_TRUE(holder.WaitHolding()) << holder.errors();
    EXPECT_TRUE(HoldsOpen(holder.pid(), token->node()));
    const auto held = ShortestQueryVersion(token->node());
    // The holder sends nothing: the token still answers every command as before.
    std::int32_t version = -1;
    EXPECT_EQ(QueryVersion(&version, token->node().c_str()), StatusOk);
    EXPECT_EQ(version, soft_token::TokenState{}.version);

    if (OnVhciPort()) {
        // usbhid sleeps 50 ms in a first open (about 65 ms per call under TCG); a second opener
        // does not: about a millisecond.
        EXPECT_GT(alone.count(), 2 * held.count())
            << "QueryVersion alone " << alone.count() << " us, with the holder " << held.count()
            << " us";
    } else {
        // uhid has no start-up sleep: the holder must cost nothing either way.
        EXPECT_LT(held.count(), 3 * alone.count() + 2000)
            << "QueryVersion alone " << alone.count() << " us, with the holder " << held.count()
            << " us";
    }
}

TEST_F(HoldTest, EndsByItselfWhenTheTokenGoes) {
    Emulator* token = StartEmulator();
    ASSERT_NE(token, nullptr);
    Holder holder(folder_, {"--path", token->node()});
    ASSERT_TRUE(holder.WaitHolding()) << holder.errors();

    EXPECT_TRUE(token->Stop(SIGTERM)) << "the token did not go";
    EXPECT_EQ(holder.Wait(kHolderEndTimeout), 0) << holder.errors();
    EXPECT_NE(holder.output().find("until the token went away"), std::string::npos)
        << holder.output();
}

struct SignalCase {
    const char* name;
    int signal;
    const char* ending;
    bool json;  // the result as JSON instead of the text line
};

class HoldSignalTest : public HoldTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(HoldSignalTest, EndsOnTheSignalWithZeroAndLetsTheNodeGo) {
    const Emulator* token = StartEmulator();
    ASSERT_NE(token, nullptr);
    // Chosen by index here, as a user would start it by hand.
    std::vector<std::string> options = {"--index", "0"};
    if (GetParam().json)
        options.push_back("--json");
    Holder holder(folder_, options);
    ASSERT_TRUE(holder.WaitHolding()) << holder.errors();
    ASSERT_TRUE(HoldsOpen(holder.pid(), token->node()));
    // Longer than tokenctl's patience for an answer: holding is no wait for one.
    std::this_thread::sleep_for(1500ms);

    kill(holder.pid(), GetParam().signal);
    EXPECT_EQ(holder.Wait(kHolderEndTimeout), 0) << holder.errors();
    const std::string expected =
        GetParam().json ? std::string("\"endedBy\": \"") + GetParam().ending + "\""
                        : std::string("held ") + token->node() + " until " + GetParam().ending;
    EXPECT_NE(holder.output().find(expected), std::string::npos) << holder.output();
    EXPECT_EQ(holder.errors().find("waiting for the token"), std::string::npos) << holder.errors();
    std::int32_t version = -1;
    EXPECT_EQ(QueryVersion(&version, token->node().c_str()), StatusOk);
}

INSTANTIATE_TEST_SUITE_P(Signals, HoldSignalTest,
                         ::testing::Values(SignalCase{"Term", SIGTERM, "SIGTERM", false},
                                           SignalCase{"IntJson", SIGINT, "SIGINT", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A HID device of some other identity, made through uhid: it has a real hidraw node.
class OtherHidDevice {
  public:
    OtherHidDevice(std::uint16_t vendor, std::uint16_t product, const std::string& uniq)
        : fd_(::open("/dev/uhid", O_RDWR | O_CLOEXEC)) {
        if (fd_ < 0)
            return;
        // A vendor-defined collection with one 8-byte feature report.
        static const unsigned char kDescriptor[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,
                                                    0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
                                                    0x95, 0x08, 0x09, 0x01, 0xB1, 0x02, 0xC0};
        uhid_event event{};
        event.type = UHID_CREATE2;
        std::snprintf(reinterpret_cast<char*>(event.u.create2.name), sizeof event.u.create2.name,
                      "other-device");
        std::snprintf(reinterpret_cast<char*>(event.u.create2.uniq), sizeof event.u.create2.uniq,
                      "%s", uniq.c_str());
        event.u.create2.rd_size = sizeof kDescriptor;
        event.u.create2.bus = BUS_USB;
        event.u.create2.vendor = vendor;
        event.u.create2.product = product;
        std::memcpy(event.u.create2.rd_data, kDescriptor, sizeof kDescriptor);
        if (::write(fd_, &event, sizeof event) != static_cast<ssize_t>(sizeof event))
            return;
        const auto deadline = Clock::now() + 10s;
        while (node_.empty() && Clock::now() < deadline) {
            node_ = emulator::FindHidrawNodeWithUniq(uniq);
            std::this_thread::sleep_for(2ms);
        }
    }
    OtherHidDevice(const OtherHidDevice&) = delete;
    OtherHidDevice& operator=(const OtherHidDevice&) = delete;
    ~OtherHidDevice() {
        if (fd_ >= 0)
            ::close(fd_);  // destroys the device
    }
    const std::string& node() const { return node_; }

  private:
    int fd_;
    std::string node_;
};

struct NotATokenCase {
    const char* name;
    std::uint16_t vendor;  // 0: no HID device, path is used as it is
    std::uint16_t product;
    const char* path;
};

class HoldRefusalTest : public HoldTest, public ::testing::WithParamInterface<NotATokenCase> {};

TEST_P(HoldRefusalTest, RefusesWithThreeAndHoldsNothing) {
    const NotATokenCase& c = GetParam();
    std::unique_ptr<OtherHidDevice> device;
    std::string path = c.path;
    if (c.vendor != 0) {
        device = std::make_unique<OtherHidDevice>(c.vendor, c.product,
                                                  "hold-other-" + std::to_string(getpid()));
        ASSERT_FALSE(device->node().empty()) << "no hidraw node for the other device";
        path = device->node();
    }
    Holder holder(folder_, {"--path", path});
    EXPECT_EQ(holder.Wait(kHolderEndTimeout), 3) << holder.errors();
    EXPECT_EQ(holder.errors().find("holding"), std::string::npos) << holder.errors();
    EXPECT_NE(holder.errors().find(path), std::string::npos) << holder.errors();
}

INSTANTIATE_TEST_SUITE_P(Nodes, HoldRefusalTest,
                         ::testing::Values(NotATokenCase{"OtherVendor", 0x1234, 0x8762, ""},
                                           NotATokenCase{"OtherProduct", 0x3689, 0x1234, ""},
                                           NotATokenCase{"NoHidrawNode", 0, 0, "/dev/null"},
                                           NotATokenCase{"NoSuchNode", 0, 0, "/dev/hidraw-none"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A node the user may not open: the udev rule is named as the remedy only when the node is a
// token's, since the rule grants access to tokens alone.
struct RefusedNodeCase {
    const char* name;
    const char* path;  // nullptr: the token's node; "": a HID device that is no token
    bool hint;
};

class HoldAccessHintTest : public HoldTest,
                           public ::testing::WithParamInterface<RefusedNodeCase> {};

// `tokenctl --path PATH hold` as the user nobody: its standard error.
std::string HoldAsNobody(const std::string& folder, const std::string& path) {
    const std::string err = folder + "/nobody.err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0 || ::setgroups(0, nullptr) != 0 ||
            ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(99);
        ::execl(TOKENCTL_PATH, TOKENCTL_PATH, "--path", path.c_str(), "hold",
                static_cast<char*>(nullptr));
        ::_exit(98);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << ReadFileText(err);
    return ReadFileText(err);
}

TEST_P(HoldAccessHintTest, NamesTheUdevRuleOnlyForAToken) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run tokenctl as another user";
    const RefusedNodeCase& c = GetParam();
    std::unique_ptr<OtherHidDevice> other;
    std::string path;
    if (c.path == nullptr) {
        const Emulator* token = StartEmulator();
        ASSERT_NE(token, nullptr);
        path = token->node();
    } else if (c.path[0] == '\0') {
        other = std::make_unique<OtherHidDevice>(0x1234, 0x5678,
                                                 "hold-hint-" + std::to_string(::getpid()));
        ASSERT_FALSE(other->node().empty()) << "no hidraw node for the other device";
        path = other->node();
    } else {
        path = c.path;
    }
    // The node as the kernel makes it, for root alone (no udev rule runs in the guest).
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0) << path;
    const std::string errors = HoldAsNobody(folder_, path);
    EXPECT_NE(errors.find("cannot open " + path + ": Permission denied"), std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("udev rule") != std::string::npos, c.hint) << errors;
}

INSTANTIATE_TEST_SUITE_P(Nodes, HoldAccessHintTest,
                         ::testing::Values(RefusedNodeCase{"TokenNode", nullptr, true},
                                           RefusedNodeCase{"OtherHidDevice", "", false},
                                           RefusedNodeCase{"Console", "/dev/console", false},
                                           RefusedNodeCase{"Memory", "/dev/mem", false},
                                           RefusedNodeCase{"Uhid", "/dev/uhid", false},
                                           RefusedNodeCase{"KernelLog", "/dev/kmsg", false}),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef TOKENDEV_UDEV_RULE
// What udev makes of a node's add event with the project's rule (udevd need not run: udevadm
// test runs the rules itself and prints the properties and tags the event ends with).
std::string UdevAddEvent(const std::string& node) {
    const std::string sys = "/sys/class/hidraw/" + fs::path(node).filename().string();
    return RunCommand("udevadm test --action=add " + sys + " 2>/dev/null").output;
}

// The guest runs no udevd and no systemd: the test shows that each token plugged in (again)
// gets its own holder instance through the rule, and the holder is then started as the unit
// would start it.
TEST_F(HoldTest, EachTokenPluggedInAgainGetsItsOwnHolderThroughTheUdevRule) {
    if (RunCommand("command -v udevadm >/dev/null").exitCode != 0)
        GTEST_SKIP() << "udevadm is not installed";
    // Rules in /run/udev/rules.d come before the system's own of the same name; the guest's
    // /run is its own tmpfs.
    fs::create_directories("/run/udev/rules.d");
    const std::string installed = "/run/udev/rules.d/70-tokendev.rules";
    fs::copy_file(TOKENDEV_UDEV_RULE, installed, fs::copy_options::overwrite_existing);
    struct Remove {
        std::string path;
        ~Remove() { fs::remove(path); }
    } remove{installed};

    const bool usb = OnVhciPort();
    for (int plug = 0; plug < 2; ++plug) {
        Emulator* token = StartEmulator();
        ASSERT_NE(token, nullptr);
        const std::string name = fs::path(token->node()).filename().string();
        const std::string event = UdevAddEvent(token->node());
        const std::string wants = "SYSTEMD_WANTS=tokendev-hold@" + name + ".service";
        EXPECT_NE(event.find(":uaccess:"), std::string::npos) << event;
        if (usb) {
            EXPECT_NE(event.find(wants), std::string::npos) << event;
            EXPECT_NE(event.find(":systemd:"), std::string::npos) << event;
            Holder holder(folder_, {"--path", "/dev/" + name});
            ASSERT_TRUE(holder.WaitHolding()) << holder.errors();
            EXPECT_TRUE(token->Stop(SIGTERM));
            EXPECT_EQ(holder.Wait(kHolderEndTimeout), 0) << holder.errors();
        } else {
            // An emulated token through uhid has no usbhid and no sleep to save.
            EXPECT_EQ(event.find("tokendev-hold@"), std::string::npos) << event;
            EXPECT_TRUE(token->Stop(SIGTERM));
        }
    }
}
#endif

#endif  // TOKENCTL_PATH

}  // namespace
}  // namespace tokendev::guest
