#include "platform/video_devices.h"

#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace kov::platform;

namespace {

class VideoDevicesTest : public kov::testing::MachineTest {
protected:
    // Returns the full path, so a call can stand as the argument of the reader. Writing the same
    // name again replaces the old text.
    std::string write(const std::string& name, const std::string& text)
    {
        std::string path = machine().root() + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
};

} // namespace

TEST_F(VideoDevicesTest, ADescriptionListsItsCaptureNodesInOrder)
{
    // Of the three nodes only the two marked "capture" are listed. The comment and the empty line
    // are skipped, the carriage return and the blanks around a line are dropped, and the name
    // keeps its inner spaces and colon.
    auto devices = read_described_video_devices(write("devices",
        "# two cameras, one with a metadata node\n"
        "\n"
        "capture /dev/video0 Integrated Camera: Integrated C\r\n"
        "other /dev/video1 Integrated Camera: Integrated C\n"
        "   capture /dev/video2   C920  \n"));
    ASSERT_TRUE(devices.ok()) << devices.error().message;
    EXPECT_EQ(*devices, (std::vector<VideoDevice> { { "/dev/video0", "Integrated Camera: Integrated C", "" },
                            { "/dev/video2", "C920", "" } }));
}

TEST_F(VideoDevicesTest, ABadDescriptionIsAnError)
{
    // An unknown first word, a node without a name, and no node at all. Each fails the whole
    // reading with InvalidArgument and is not passed over like an "other" line.
    for (const char* text : { "camera /dev/video0 C920\n", "capture /dev/video0\n", "capture\n" }) {
        auto devices = read_described_video_devices(write("devices", text));
        ASSERT_FALSE(devices.ok()) << text;
        EXPECT_EQ(devices.error().code, ErrorCode::InvalidArgument);
    }
    EXPECT_FALSE(read_described_video_devices(machine().root() + "/missing").ok());
}

TEST_F(VideoDevicesTest, NodesThatAreNoVideoDevicesAreLeftOut)
{
    std::string folder = machine().root() + "/dev";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    // These are ordinary files, so even video0 and video10, whose names fit, must be left out. The
    // result is an empty list and not an error.
    for (const char* name : { "video0", "video10", "videox", "null" })
        std::ofstream(folder + "/" + name) << "not a device";
    auto devices = list_v4l2_capture_devices(folder);
    ASSERT_TRUE(devices.ok());
    EXPECT_TRUE(devices->empty());
    EXPECT_FALSE(list_v4l2_capture_devices(folder + "/none").ok()) << "no device folder, no list";
}

TEST_F(VideoDevicesTest, TheMachineProfileCanDescribeTheDevices)
{
    if (!kov::testing::running_as_root())
        GTEST_SKIP() << "the profile counts only when root owns it";
    std::string described = write("devices", "capture /dev/video4 USB Camera\n");
    machine().write_profile("video_devices = " + described + "\n");
    auto devices = list_video_capture_devices();
    ASSERT_TRUE(devices.ok());
    EXPECT_EQ(*devices, (std::vector<VideoDevice> { { "/dev/video4", "USB Camera", "" } }));

    // Gives an empty list while the profile still describes a camera, so an empty result can only
    // come from this source.
    struct Installed final : VideoDeviceSource {
        Result<std::vector<VideoDevice>> capture_devices() override { return std::vector<VideoDevice> {}; }
    } installed;
    set_video_device_source(&installed);
    devices = list_video_capture_devices();
    // Taken out before the assertions, because a failing ASSERT returns at once and would leave a
    // pointer to a local object installed.
    set_video_device_source(nullptr);
    ASSERT_TRUE(devices.ok());
    EXPECT_TRUE(devices->empty()) << "a source installed in the process comes first";
}
