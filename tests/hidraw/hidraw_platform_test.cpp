// SPDX-License-Identifier: MIT
// The hidraw backend over a fake sysfs and /dev tree: listing order, detail records, identity
// from the HID device's uevent, and no file descriptor left behind. The fake nodes point at real
// character devices (/dev/null, /dev/zero) so that the backend's own fstat finds device numbers.
#include "linux_hidraw_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tokendev::hidraw {
namespace {

namespace fs = std::filesystem;

constexpr char kTokenUevent[] =
    "DRIVER=hid-generic\nHID_ID=0003:00003689:00008762\nHID_NAME=token\nHID_UNIQ=\n";

std::size_t OpenFdCount() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

class FakeTreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("hidraw-tree-") + std::to_string(::getpid()) + "-" +
                           info->test_suite_name() + "-" + info->name();
        std::replace(name.begin(), name.end(), '/', '_');
        root_ = fs::temp_directory_path() / name;
        fs::remove_all(root_);
        fs::create_directories(sys() / "class" / "hidraw");
        fs::create_directories(sys() / "dev" / "char");
        fs::create_directories(dev());
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path sys() const { return root_ / "sys"; }
    fs::path dev() const { return root_ / "dev"; }

    // A listed interface whose node is target.
    void AddNode(const std::string& name, const fs::path& target) {
        fs::create_directory(sys() / "class" / "hidraw" / name);
        fs::create_symlink(target, dev() / name);
    }

    // The sysfs entry of target's device number: its subsystem and its parent's uevent.
    void DescribeCharDevice(const fs::path& target, const std::string& subsystem,
                            const std::optional<std::string>& uevent) {
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        const fs::path entry =
            sys() / "dev" / "char" /
            (std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
        fs::create_directories(entry / "device");
        fs::create_directories(sys() / "class" / subsystem);
        fs::create_symlink(sys() / "class" / subsystem, entry / "subsystem");
        if (uevent)
            std::ofstream(entry / "device" / "uevent") << *uevent;
    }

    std::unique_ptr<Platform> Backend() const { return MakeHidrawPlatform(sys(), dev()); }

    // The list's paths, read the way the discovery walk reads them, up to its end.
    static std::vector<std::string> Paths(InterfaceList& list) {
        std::vector<std::string> paths;
        std::string path;
        for (std::uint32_t member = 0; list.Member(member, path) != Listed::kEnd; ++member)
            paths.push_back(path);
        return paths;
    }

  private:
    fs::path root_;
};

TEST_F(FakeTreeTest, ListsHidrawNodesByDeviceNumberAndNothingElse) {
    for (const char* name : {"hidraw10", "hidraw2", "hidraw0", "hidrawX", "hidraw", "input3"}) {
        AddNode(name, "/dev/null");
    }
    auto platform = Backend();
    const auto list = platform->ListInterfaces();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Paths(*list),
              (std::vector<std::string>{dev() / "hidraw0", dev() / "hidraw2", dev() / "hidraw10"}));
}

TEST_F(FakeTreeTest, NoHidrawClassIsAnEmptyList) {
    fs::remove(sys() / "class" / "hidraw");
    auto platform = Backend();
    const auto list = platform->ListInterfaces();
    ASSERT_NE(list, nullptr);
    std::string path;
    EXPECT_EQ(list->Member(0, path), Listed::kEnd);
}

// A node that comes or goes after the list was made does not change it: the walk counts the
// tokens of one moment.
TEST_F(FakeTreeTest, TheListIsASnapshotOfWhenItWasMade) {
    AddNode("hidraw1", "/dev/null");
    AddNode("hidraw3", "/dev/null");
    auto platform = Backend();
    const auto list = platform->ListInterfaces();
    ASSERT_NE(list, nullptr);
    AddNode("hidraw2", "/dev/null");
    fs::remove(sys() / "class" / "hidraw" / "hidraw3");
    EXPECT_EQ(Paths(*list), (std::vector<std::string>{dev() / "hidraw1", dev() / "hidraw3"}));
    const auto later = platform->ListInterfaces();
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(Paths(*later), (std::vector<std::string>{dev() / "hidraw1", dev() / "hidraw2"}));
}

struct IdentityCase {
    std::string name;
    std::string subsystem;
    std::optional<std::string> uevent;
    bool readable;
    std::uint16_t vendor;
    std::uint16_t product;
};

void PrintTo(const IdentityCase& c, std::ostream* os) {
    *os << c.name;
}

class IdentityTest : public FakeTreeTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(IdentityTest, ComesFromTheHidDevicesUeventThroughTheProbe) {
    const IdentityCase& c = GetParam();
    AddNode("hidraw0", "/dev/null");
    DescribeCharDevice("/dev/null", c.subsystem, c.uevent);
    auto platform = Backend();
    const auto identity = platform->Probe((dev() / "hidraw0").c_str());
    ASSERT_EQ(identity.has_value(), c.readable);
    if (c.readable) {
        EXPECT_EQ(identity->vendor, c.vendor);
        EXPECT_EQ(identity->product, c.product);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Uevents, IdentityTest,
    ::testing::Values(
        IdentityCase{"UsbToken", "hidraw", kTokenUevent, true, 0x3689, 0x8762},
        // A virtual or Bluetooth device has no USB parent; its identity is still there.
        IdentityCase{"BluetoothDevice", "hidraw", "HID_ID=0005:0000046D:0000B012\n", true, 0x046D,
                     0xB012},
        IdentityCase{"LowerCaseHexWithoutNewline", "hidraw", "HID_ID=0003:0000abcd:0000ef01", true,
                     0xABCD, 0xEF01},
        IdentityCase{"NoHidIdLine", "hidraw", "DRIVER=hid-generic\nHID_NAME=x\n", false, 0, 0},
        IdentityCase{"NoUevent", "hidraw", std::nullopt, false, 0, 0},
        IdentityCase{"NotAHidrawNode", "mem", kTokenUevent, false, 0, 0},
        // Cutting to 16 bits would make 0x13689 look like the token's vendor.
        IdentityCase{"VendorBeyond16Bits", "hidraw", "HID_ID=0003:00013689:00008762\n", false, 0,
                     0},
        IdentityCase{"MissingProduct", "hidraw", "HID_ID=0003:00003689\n", false, 0, 0}),
    [](const auto& info) { return info.param.name; });

struct HidIdCase {
    std::string uevent;
    std::optional<HidId> expected;
};

TEST(ParseHidIdTest, TakesTheHidIdLineOnly) {
    const std::vector<HidIdCase> cases = {
        {"HID_ID=0003:00003689:00008762\n", HidId{3, 0x3689, 0x8762}},
        {"A=1\nHID_ID=0018:000004F3:0000311C\nB=2\n", HidId{0x18, 0x04F3, 0x311C}},
        {"HID_ID=3:3689:8762", HidId{3, 0x3689, 0x8762}},
        {"XHID_ID=0003:00003689:00008762\n", std::nullopt},
        {"HID_ID=0003:00003689:00008762:1\n", std::nullopt},
        {"HID_ID=0003::00008762\n", std::nullopt},
        {"HID_ID=0003:100003689:00008762\n", std::nullopt},
        {"HID_ID=0003:0000368G:00008762\n", std::nullopt},
        {"HID_ID=0003:-0003689:00008762\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseHidId(c.uevent), c.expected) << c.uevent;
}

TEST_F(FakeTreeTest, ARegularFileIsNoInterface) {
    std::ofstream(dev() / "hidraw0") << "not a device";
    fs::create_directory(sys() / "class" / "hidraw" / "hidraw0");
    auto platform = Backend();
    EXPECT_FALSE(platform->Probe((dev() / "hidraw0").c_str()).has_value());
}

// /dev/null opens for commands (a duplicate of its lock's descriptor) but answers no hidraw
// ioctl: every step fails, nothing is written.
TEST_F(FakeTreeTest, ExchangeWithANodeThatIsNoHidrawFails) {
    auto platform = Backend();
    const LockOpening lock = platform->OpenLock("/dev/null");
    ASSERT_EQ(lock.result, LockOpening::Result::kOpened);
    const auto device = platform->OpenForCommands("/dev/null");
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(device->FeatureReportLength().has_value());

    std::array<std::uint8_t, 65> report{};
    report[0] = 2;
    EXPECT_FALSE(device->SetFeature(report));
    report.fill(0xA5);
    report[0] = 1;
    std::size_t received = 99;
    EXPECT_FALSE(device->GetFeature(report, received));
    EXPECT_EQ(report[1], 0xA5);
    EXPECT_FALSE(device->SetFeature(std::span<const std::uint8_t>()));
    EXPECT_FALSE(device->GetFeature(std::span<std::uint8_t>(), received));
    EXPECT_EQ(received, 99u);

    EXPECT_EQ(platform->OpenForCommands((dev() / "missing").c_str()), nullptr);
    EXPECT_FALSE(platform->Probe(nullptr).has_value());
    // A command opens only a node whose lock this backend opened, never the path itself.
    EXPECT_EQ(platform->OpenForCommands("/dev/zero"), nullptr);
    EXPECT_EQ(platform->OpenLock((dev() / "missing").c_str()).result,
              LockOpening::Result::kNoToken);
}

TEST_F(FakeTreeTest, EveryDescriptorIsClosedWithItsObjectOrWithTheBackend) {
    const std::size_t before = OpenFdCount();
    {
        auto platform = Backend();
        // A probe keeps nothing open.
        EXPECT_FALSE(platform->Probe("/dev/null").has_value());
        EXPECT_EQ(OpenFdCount(), before);
        // The lock's descriptor of the node, held until the backend goes, and the command's
        // duplicate of it, held until the command ends.
        {
            const LockOpening lock = platform->OpenLock("/dev/zero");
            ASSERT_EQ(lock.result, LockOpening::Result::kOpened);
            ASSERT_TRUE(lock.lock->Take());
            const auto device = platform->OpenForCommands("/dev/zero");
            ASSERT_NE(device, nullptr);
            EXPECT_EQ(OpenFdCount(), before + 2);
        }
        EXPECT_EQ(OpenFdCount(), before + 1);
        // The next operation of the call locks the same descriptor: no second open of the node.
        const LockOpening again = platform->OpenLock("/dev/zero");
        ASSERT_EQ(again.result, LockOpening::Result::kOpened);
        EXPECT_EQ(OpenFdCount(), before + 1);
    }
    EXPECT_EQ(OpenFdCount(), before);
    EXPECT_NE(::fcntl(STDERR_FILENO, F_GETFD), -1);
}

}  // namespace
}  // namespace tokendev::hidraw
