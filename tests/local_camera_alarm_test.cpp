// A local capture camera end to end: the real engine program arms a machine
// whose one camera is a capture device of the profile's video_devices, which
// plays the scenes of video_scenes, and what it shows moves the system from
// On to Alarm; a device that is gone stops the arming.
#include "foundation/settings_store.h"
#include "tests/support/camera_pictures.h"
#include "tests/support/camera_records.h"
#include "tests/support/engine_harness.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>

using namespace kov;
using namespace kov::testing;
namespace fs = std::filesystem;

namespace {

using kov::testing::files_in;

constexpr char kLocalCameraName[] = "Back door";
constexpr char kCard[] = "Test capture camera";

class LocalCameraEndToEnd : public EngineEndToEnd {
protected:
    void SetUp() override
    {
        EngineEndToEnd::SetUp();
        m_devices = machine().root() + "/video-devices";
        m_scenes = machine().root() + "/video-scenes";
        fs::create_directories(m_scenes);
        describe_device(true);
        show({ "still_640x480.jpg" });
        machine().write_profile("time_scale = 3\nvideo_devices = " + m_devices + "\nvideo_scenes = " + m_scenes + "\n");
        write_alarming_local_camera(0, kLocalCameraName, "/dev/video0", kCard);
        // Its alarms wait for no connection worker.
        if (!IsSkipped())
            machine().unregister_module("kovcom");
    }

    // The device is a capture node, or gone (its node captures nothing).
    void describe_device(bool present)
    {
        replace(m_devices, std::string(present ? "capture" : "other") + " /dev/video0 " + kCard + "\n");
    }

    void show(std::initializer_list<const char*> pictures)
    {
        std::string text;
        for (const char* name : pictures)
            text += camera_picture_path(name) + "\n";
        replace(m_scenes + "/video0", text);
    }

    static void replace(const std::string& path, const std::string& text)
    {
        std::ofstream(path + ".new") << text;
        ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
    }

    std::string pictures() { return machine().install_root() + "/Alarm/Cam0/JPG"; }

    std::string m_devices, m_scenes;
};

} // namespace

TEST_F(LocalCameraEndToEnd, AMovingSceneRaisesTheAlarmWithNumberedPicturesAndTheMessage)
{
    start_engine();
    arm();
    ASSERT_TRUE(reaches(AlarmState::On)) << what_happened();
    EXPECT_TRUE(files_in(pictures(), ".jpg").empty()) << "nothing moved yet";

    show({ "still_640x480.jpg", "moving_a_640x480.jpg", "moving_b_640x480.jpg" });
    ASSERT_TRUE(reaches(AlarmState::Alarm)) << what_happened();
    EXPECT_TRUE(eventually([&] {
        return history().find(std::string("Alarm ") + kLocalCameraName + ", first picture = 00000000.jpg") != std::string::npos;
    })) << history();
    ASSERT_TRUE(eventually([&] { return files_in(pictures(), ".jpg").size() >= 2; }));
    const auto stored = files_in(pictures(), ".jpg");
    EXPECT_EQ(stored[0], "00000000.jpg");
    EXPECT_EQ(stored[1], "00000001.jpg");
    const auto posted = files_in(post_box(), ".msg");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_NE(read_file(post_box() + "/" + posted[0]).find(std::string(kLocalCameraName) + ", first picture = 00000000.jpg"),
        std::string::npos);
}

TEST_F(LocalCameraEndToEnd, ADeviceTakenAwayFailsTheCheckAndTheSystemGoesToFalse)
{
    start_engine();
    arm();
    ASSERT_TRUE(reaches(AlarmState::On)) << what_happened();
    // The check stores On and the engine's next pass enters it; switched off
    // before that pass, the engine never enters On.
    ASSERT_TRUE(eventually([&] { return count_of(history(), "State ON") == 1u; })) << history();
    SettingsStore().SetAlarmState(AlarmState::Off);
    ASSERT_TRUE(reaches(AlarmState::Off)) << what_happened();

    describe_device(false);
    arm();
    ASSERT_TRUE(reaches(AlarmState::False)) << what_happened();
    EXPECT_TRUE(gets_set(kFalseEvent));
    EXPECT_EQ(count_of(history(), "State ON"), 1u) << history();
}
