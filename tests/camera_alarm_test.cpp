// The camera alarm end to end: the real engine program arms a machine whose
// one camera is an IP camera on this test's own HTTP server, and what the
// camera sees moves the system from On to Alarm and back. The test stands in
// for the console and the tray: it holds their events and sets the states as
// they do.
#include "engine/engine_events.h"
#include "engine/engine_service.h"
#include "foundation/camera_settings.h"
#include "foundation/module_ids.h"
#include "foundation/settings_store.h"
#include "platform/guid.h"
#include "platform/named_event.h"
#include "tests/support/camera_pictures.h"
#include "tests/support/camera_records.h"
#include "tests/support/camera_stand_in.h"
#include "tests/support/child_process.h"
#include "tests/support/engine_harness.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kov;
using namespace kov::testing;
namespace fs = std::filesystem;

namespace {

constexpr char kCameraName[] = "Front door";

using kov::testing::files_in;

// One machine with the camera module registered (as every test machine has
// it), the sound module not, and a shortened alarm minimum.
class CameraAlarmEndToEnd : public EngineEndToEnd {
protected:
    std::string profile_text() const override { return "time_scale = 3\n"; }

    void SetUp() override
    {
        EngineEndToEnd::SetUp();
        // The siren would hold each alarm for its alarm time; the alarm's
        // messages stay in the PostBox, with no connection worker to wait for.
        if (!IsSkipped())
            machine().unregister_modules({ "kovsound", "kovcom" });
    }

    // Camera 000: an IP camera on 127.0.0.1, alarming without leave or
    // enter delay.
    void write_camera(uint16_t port) { write_alarming_ip_camera(0, kCameraName, port); }

    std::string pictures() { return machine().install_root() + "/Alarm/Cam0/JPG"; }
};

} // namespace

TEST_F(CameraAlarmEndToEnd, MotionBeforeTheCameraRaisesTheAlarmAndTheSystemGoesBackToOnWhenItStops)
{
    CameraStandIn camera(still_camera_scene());
    write_camera(camera.port());
    start_engine();

    arm();
    ASSERT_TRUE(reaches(AlarmState::On)) << history();
    ASSERT_TRUE(gets_set(kGoodEvent));
    ASSERT_TRUE(eventually([&] { return history().find("State ON") != std::string::npos; }));
    EXPECT_TRUE(files_in(pictures(), ".jpg").empty()) << "nothing moved yet";
    (void)event(kToAdminEvent).reset();
    (void)event(kAlarmEvent).reset();

    camera.set_options(moving_camera_scene());
    ASSERT_TRUE(reaches(AlarmState::Alarm)) << what_happened() << "requests: " << camera.requests();
    EXPECT_TRUE(gets_set(kAlarmEvent));
    EXPECT_TRUE(gets_set(kToAdminEvent));
    EXPECT_TRUE(eventually([&] { return history().find("State ALARM") != std::string::npos; }));
    EXPECT_TRUE(eventually([&] {
        return history().find(std::string("Alarm ") + kCameraName + ", first picture = 00000000.jpg") != std::string::npos;
    })) << history();

    // Numbered pictures, each with its upload job in the camera's job folder
    // and its mail job in the post box.
    ASSERT_TRUE(eventually([&] { return files_in(pictures(), ".jpg").size() >= 2; }));
    const auto stored = files_in(pictures(), ".jpg");
    EXPECT_EQ(stored[0], "00000000.jpg");
    EXPECT_EQ(stored[1], "00000001.jpg");
    EXPECT_TRUE(eventually([&] { return files_in(pictures() + "/Ftp", ".ipr").size() >= 2; }));
    EXPECT_TRUE(eventually([&] { return files_in(post_box(), ".ipr").size() >= 2; }));
    const auto mail_jobs = files_in(post_box(), ".ipr");
    for (const auto& job : mail_jobs)
        EXPECT_TRUE(job.starts_with(std::string(kCameraName) + "_")) << job;

    // The alarm message, posted and kept.
    const auto posted = files_in(post_box(), ".msg");
    const auto kept = files_in(post_box() + "/Messages", ".msg");
    ASSERT_EQ(posted.size(), 1u);
    ASSERT_EQ(kept.size(), 1u);
    const std::string message = read_file(post_box() + "/" + posted[0]);
    EXPECT_NE(message.find(std::string(kCameraName) + ", first picture = 00000000.jpg"), std::string::npos) << message;
    EXPECT_EQ(message, read_file(post_box() + "/Messages/" + kept[0]));

    // The scene stands still again; once the alarm minimum has run out the
    // system is On, and stays On although the message is still in the post
    // box.
    (void)event(kGoodEvent).reset();
    camera.set_options(still_camera_scene());
    ASSERT_TRUE(reaches(AlarmState::On)) << what_happened();
    EXPECT_TRUE(gets_set(kGoodEvent));
    for (int pass = 0; pass < 5; ++pass) {
        ASSERT_TRUE(engine_answers_with(kGoodEvent)) << "pass " << pass;
        EXPECT_EQ(state(), AlarmState::On) << "pass " << pass;
    }
    EXPECT_EQ(files_in(post_box(), ".msg"), posted);
    EXPECT_EQ(count_of(history(), "State ALARM"), 1u) << history();
}

TEST_F(CameraAlarmEndToEnd, ACameraAtAnAddressWhereNobodyAnswersStopsTheArming)
{
    RefusingPort nobody;
    write_camera(nobody.port());
    start_engine();

    arm();
    ASSERT_TRUE(reaches(AlarmState::False)) << history();
    EXPECT_TRUE(gets_set(kFalseEvent));
    EXPECT_TRUE(eventually([&] {
        return data("Error.log").find(std::string("Could not connect to camera ") + kCameraName + " !") != std::string::npos;
    })) << data("Error.log");
    EXPECT_EQ(history().find("State ON"), std::string::npos) << history();
}

TEST_F(CameraAlarmEndToEnd, WithoutTheCameraModuleTheEngineGoesOnAndEveryArmingEndsInFalse)
{
    CameraStandIn camera(still_camera_scene());
    write_camera(camera.port());
    machine().unregister_module("kovcamnew");
    start_engine();

    for (int arming = 0; arming < 2; ++arming) {
        SCOPED_TRACE(arming);
        (void)event(kFalseEvent).reset();
        arm();
        ASSERT_TRUE(reaches(AlarmState::False)) << history();
        EXPECT_TRUE(gets_set(kFalseEvent));
        EXPECT_TRUE(engine_answers_with(kFalseEvent)) << "the engine still runs";
    }
    EXPECT_EQ(history().find("State ON"), std::string::npos) << history();

    const std::string output = stop_engine();
    const std::string missing = "class " + platform::format_guid(CLSID_CAMNEW) + " cannot be created";
    EXPECT_EQ(count_of(output, missing), 1u) << output;
    EXPECT_EQ(count_of(data("Error.log"), missing), 1u) << data("Error.log");
    EXPECT_EQ(camera.requests(), 0);
}
