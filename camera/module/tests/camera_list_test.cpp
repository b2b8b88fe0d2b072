/*
 * Runs a CameraList against fake engines and an in-process device list, so no real camera is
 * needed. Each test saves camera records, drives the list through Preview, StartDetect,
 * ResetDetect or Check, and then reads what came of it: the engines' call logs, the stored active
 * flag, the log files, or the events and window messages meant for other programs. The engine logs
 * are keyed by camera number and outlive the engines, so calls can still be counted once the list
 * has dropped a camera.
 */
#include "camera/module/camera_list.h"
#include "camera/module/tests/camera_module_fakes.h"
#include "camera/tests/recording_clock.h"
#include "foundation/object_names.h"
#include "foundation/settings_store.h"
#include "platform/named_event.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/window_thread.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace kov;
using namespace kov::testing;

namespace {

class CameraListTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        // One capture device is plugged in at the start. Local records find it by the name "USB
        // Camera"; one that names another device counts as disconnected.
        m_devices.devices = { { "/dev/video0", "USB Camera", "usb-1" } };
    }

    std::string log_text(const char* file) { return read_file(machine().install_root() + "/Data/" + file); }

    // Reads through a store of its own, so the tests see the saved flag and not something the list
    // merely remembers.
    int32_t cameras_active()
    {
        SettingsStore store;
        return store.GetCamerasActive();
    }

    // Opens or creates, so a test can hold the event before the list has touched it; both sides
    // reach the same object through the derived name.
    platform::NamedEvent console_event(const char* base)
    {
        auto event = platform::NamedEvent::open(kernel_object_name(base, KernelObjectKind::Event),
            platform::OpenMode::OpenOrCreate);
        EXPECT_TRUE(event.ok());
        return std::move(*event);
    }

    FakeVideoDevices m_devices;
    // An engine counts its own destruction in a log kept here. The member outlives any list local
    // to a test body, so that last write still has somewhere to go.
    FakeEngines m_engines;
};

} // namespace

// Four records give two entries: camera 0 is an IP camera and needs no device, camera 2 names the
// plugged-in one. Camera 1 is disabled and camera 3's device is absent. Entries close up, so
// entry(1) is camera 2, while the engine logs keep the camera number.
TEST_F(CameraListTest, TheListHoldsTheEnabledCamerasThatAreThere)
{
    write_camera_record({ 0, "Front door" });
    write_camera_record({ 1, "Garage", false });
    write_camera_record({ 2, "Desk", true, false, "USB Camera" });
    write_camera_record({ 3, "Attic", true, false, "Unplugged Camera" });
    CameraList list(m_engines.factory());

    list.StartDetect(1);

    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.entry(0).settings().GetName(), "Front door");
    EXPECT_EQ(list.entry(1).settings().GetName(), "Desk");
    EXPECT_EQ(m_engines.logs[0].calls, (std::vector<std::string> { "detect 1" }));
    EXPECT_EQ(m_engines.logs[2].calls, (std::vector<std::string> { "detect 1" }));
    EXPECT_EQ(m_engines.logs[0].last_settings_name, "Front door");
    // Asks with count because logs[1] would itself create the entry.
    EXPECT_EQ(m_engines.logs.count(1), 0u) << "a disabled camera gets no engine";
    EXPECT_EQ(list.detect(), 1);
    EXPECT_EQ(cameras_active(), 1);
    EXPECT_NE(log_text("History.log").find("Failure: Attic is disconnected\r\n"), std::string::npos);
    EXPECT_NE(log_text("Error.log").find("Failure: Attic is disconnected\r\n"), std::string::npos);
    // A disabled camera is left out silently; only an enabled one that is absent gets a failure
    // line.
    EXPECT_EQ(log_text("History.log").find("Garage"), std::string::npos);
}

TEST_F(CameraListTest, ALocalCameraNoEngineCanDriveIsHandledAsDisconnected)
{
    write_camera_record({ 0, "Desk", true, false, "USB Camera" });
    // The device is present here, so the null engine alone makes the camera count as disconnected.
    // This holds for local cameras; an IP camera without an engine stays listed.
    m_engines.without_engine[0] = true;
    CameraList list(m_engines.factory());

    list.Preview(1);

    EXPECT_TRUE(list.empty());
    EXPECT_EQ(cameras_active(), 0);
    EXPECT_NE(log_text("Error.log").find("Failure: Desk is disconnected"), std::string::npos);
    int32_t result = -1;
    result = list.Check();
    EXPECT_EQ(result, 0) << "an enabled camera that is not there stops the arming";
}

// Preview and detection switched in turn: what the engines hear, whether the
// list lives on, and the module-wide flag.
TEST_F(CameraListTest, PreviewAndDetectionSwitchTheCamerasAndTheListLivesWhileEitherRuns)
{
    struct Step {
        const char* call;
        int32_t value;
        std::vector<std::string> engine_calls; // new calls on camera 0's engines
        size_t listed;
        int32_t active;
        // Engines made minus engines destroyed, so 0 after the last switch-off shows that the list
        // has let go of its engine.
        int engines_alive;
    };
    // In the second case "preview 0" arrives while detection is on, so the camera stays listed and
    // active until "detect 0". In the third, 2 counts as on just like 1, and the engine hears
    // nothing new.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        { "preview alone",
            { { "preview", 1, { "preview 1" }, 1, 1, 1 }, { "preview", 0, { "preview 0" }, 0, 0, 0 } } },
        { "preview off while detecting, then detection off",
            { { "detect", 1, { "detect 1" }, 1, 1, 1 }, { "preview", 1, { "preview 1" }, 1, 1, 1 },
                { "preview", 0, { "preview 0" }, 1, 1, 1 }, { "detect", 0, { "detect 0" }, 0, 0, 0 } } },
        { "unchanged values leave the engines alone",
            { { "detect", 1, { "detect 1" }, 1, 1, 1 }, { "detect", 1, {}, 1, 1, 1 }, { "detect", 2, {}, 1, 1, 1 },
                { "preview", 0, {}, 1, 1, 1 }, { "detect", 0, { "detect 0" }, 0, 0, 0 },
                { "detect", 0, {}, 0, 0, 0 } } },
    };
    write_camera_record({ 0, "Front door" });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the list so that it is destroyed after it; a list still holding engines
        // would otherwise write to a dead log.
        FakeEngines engines;
        CameraList list(engines.factory());
        size_t seen = 0;
        for (const auto& step : c.steps) {
            SCOPED_TRACE(std::string(step.call) + " " + std::to_string(step.value));
            if (std::string(step.call) == "preview")
                list.Preview(step.value);
            else
                list.StartDetect(step.value);
            auto& calls = engines.logs[0].calls;
            // The log only grows, so the part past `seen` is what this step added. After "detect
            // 1" and "preview 1", `seen` is 2 and the next step is judged by the third call alone.
            std::vector<std::string> fresh(calls.begin() + static_cast<std::ptrdiff_t>(seen), calls.end());
            seen = calls.size();
            EXPECT_EQ(fresh, step.engine_calls);
            EXPECT_EQ(list.size(), step.listed);
            EXPECT_EQ(cameras_active(), step.active);
            EXPECT_EQ(engines.logs[0].made - engines.logs[0].destroyed, step.engines_alive);
        }
        EXPECT_EQ(engines.logs[0].made, 1) << "one engine for the whole run";
    }
}

TEST_F(CameraListTest, EveryPreviewCallTellsTheConsoleAndEveryCallTellsTheCameraSetup)
{
    write_camera_record({ 0, "Front door" });
    auto is_preview = console_event(kIsPreviewEvent);
    auto is_no_preview = console_event(kIsNoPreviewEvent);
    RecordingWindow window;
    WindowThread thread(kCameraListWindowTitle, window);
    // Without a registered window no code could arrive, and every count below would fail for the
    // wrong reason.
    ASSERT_TRUE(thread.registered);
    CameraList list(m_engines.factory());

    // The repeated preview steps show that an unchanged value still sets its event, while
    // detection sets neither. "preview 0" still sends the active code because detection runs; only
    // the final "detect 0" stops the cameras.
    struct Step {
        const char* call;
        int32_t value;
        bool preview_set;
        bool no_preview_set;
        uint32_t code;
    } steps[] = {
        { "preview", 1, true, false, kCamerasActiveCode },
        { "preview", 1, true, false, kCamerasActiveCode },
        { "detect", 1, false, false, kCamerasActiveCode },
        { "preview", 0, false, true, kCamerasActiveCode },
        { "preview", 0, false, true, kCamerasActiveCode },
        { "detect", 0, false, false, kCamerasStoppedCode },
    };
    int sent = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.call) + " " + std::to_string(step.value));
        // Both events are cleared before each step, so one found set was set by this step's call.
        ASSERT_TRUE(is_preview.reset().ok());
        ASSERT_TRUE(is_no_preview.reset().ok());
        if (std::string(step.call) == "preview")
            list.Preview(step.value);
        else
            list.StartDetect(step.value);
        EXPECT_EQ(is_preview.is_set(), step.preview_set);
        EXPECT_EQ(is_no_preview.is_set(), step.no_preview_set);
        // One message per call, read without waiting: the window must have handled it by the time
        // the call returns.
        EXPECT_EQ(window.count.load(), ++sent);
        EXPECT_EQ(window.last_code.load(), step.code);
        EXPECT_TRUE(window.last_data.empty());
    }
}

TEST_F(CameraListTest, WithoutAListTheCheckPassesOnlyWhenNoCameraIsEnabled)
{
    // The last case has its device plugged in and still expects 0: a camera that is enabled but
    // not running is enough to fail the check.
    struct Case {
        const char* name;
        std::vector<CameraRecord> records;
        int32_t expected;
    } cases[] = {
        { "no records", {}, 1 },
        { "only disabled cameras", { { 0, "Front door", false }, { 1, "Desk", false, false } }, 1 },
        { "one enabled camera", { { 0, "Front door", false }, { 1, "Garage" } }, 0 },
        { "one enabled local camera", { { 0, "Desk", true, false, "USB Camera" } }, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one record store and use only numbers 0 and 1, so both are removed
        // before the next set is written.
        for (int n = 0; n < 2; ++n) {
            CameraSettings old;
            old.SetNumber(n);
            old.Delete();
        }
        for (const auto& record : c.records)
            write_camera_record(record);
        CameraList list(m_engines.factory());
        EXPECT_EQ(list.Check(), c.expected);
        // The factory adds a log entry for each engine it makes, so an empty map proves it made
        // none.
        EXPECT_TRUE(m_engines.logs.empty()) << "no engine is made for the check";
    }
}

TEST_F(CameraListTest, TheCheckAsksEachCameraAfterAPauseAndStopsAtTheFirstFailure)
{
    // A 500 ms pause comes before each question, the first included: two cameras asked make two
    // pauses. The unplugged camera costs no pause of its own, so that case has one pause and one
    // question, both for camera 0.
    struct Case {
        const char* name;
        int first_answer;
        int second_answer;
        bool unplug_local;
        int32_t expected;
        int first_checks;
        int second_checks;
        size_t pauses;
    } cases[] = {
        { "both fine", 1, 1, false, 1, 1, 1, 2 },
        { "the first has posted an alarm", 0, 1, false, 0, 1, 0, 1 },
        { "the second has posted an alarm", 1, 0, false, 0, 1, 1, 2 },
        { "the local camera was unplugged", 1, 1, true, 0, 1, 0, 1 },
    };
    write_camera_record({ 0, "Front door" });
    write_camera_record({ 1, "Desk", true, false, "USB Camera" });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Plugs the device back in, since the last case may have cleared the list.
        m_devices.devices = { { "/dev/video0", "USB Camera", "usb-1" } };
        FakeEngines engines;
        // The factory hands this same log entry to the engine, which reads the answer when asked,
        // so it can be set before any engine exists.
        engines.logs[0].check_answer = c.first_answer;
        engines.logs[1].check_answer = c.second_answer;
        CameraList list(engines.factory());
        list.StartDetect(1);
        ASSERT_EQ(list.size(), 2u);
        // Unplugged only after detection has started; earlier, the camera would not have been
        // listed at all.
        if (c.unplug_local)
            m_devices.devices.clear();

        // Made after the cameras are switched on, so the recorded sleeps are those of Check.
        RecordingClock clock;
        EXPECT_EQ(list.Check(), c.expected);

        // Counts only the checks, because the log also holds "detect 1".
        auto count = [](const EngineLog& log) { return std::count(log.calls.begin(), log.calls.end(), "check"); };
        EXPECT_EQ(count(engines.logs[0]), c.first_checks);
        EXPECT_EQ(count(engines.logs[1]), c.second_checks);
        EXPECT_EQ(clock.sleeps(), std::vector<platform::Millis>(c.pauses, platform::Millis(500)));
        EXPECT_EQ(list.size(), 2u) << "the check leaves the cameras running";
        list.StartDetect(0);
    }
}

TEST_F(CameraListTest, ACameraThatCouldNotConnectFailsTheCheck)
{
    write_camera_record({ 0, "Front door" });
    write_camera_record({ 1, "Garage" });
    m_engines.without_engine[0] = true;
    CameraList list(m_engines.factory());
    list.StartDetect(1);
    // Both IP cameras are listed although camera 0 has no engine, and the active flag is set; the
    // failure shows in the check.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(cameras_active(), 1);

    RecordingClock clock;
    EXPECT_EQ(list.Check(), 0);
    EXPECT_NE(log_text("Error.log").find("Could not connect to camera Front door !\r\n"), std::string::npos);
    // The single call is "detect 1"; a question would have been the second.
    EXPECT_TRUE(m_engines.logs[1].calls.size() == 1) << "the second camera is not asked";
}

// Two cameras are enabled but only one is listed. That difference fails the check before the
// running camera is asked.
TEST_F(CameraListTest, AnEnabledCameraLeftOutOfTheListFailsTheCheckBesideOnesThatRun)
{
    write_camera_record({ 0, "Front door" });
    write_camera_record({ 1, "Attic", true, false, "Unplugged Camera" });
    CameraList list(m_engines.factory());
    list.StartDetect(1);
    ASSERT_EQ(list.size(), 1u);

    RecordingClock clock;
    EXPECT_EQ(list.Check(), 0);
    EXPECT_EQ(m_engines.logs[0].calls, (std::vector<std::string> { "detect 1" })) << "no camera is asked";
}

TEST_F(CameraListTest, ResetReachesEveryRunningCamera)
{
    write_camera_record({ 0, "Front door" });
    write_camera_record({ 1, "Garage" });
    CameraList list(m_engines.factory());
    list.ResetDetect();
    // Resetting an empty list must not build it, which would leave an engine log behind.
    EXPECT_TRUE(m_engines.logs.empty()) << "nothing runs, nothing to reset";

    list.StartDetect(1);
    list.ResetDetect();
    for (int camera : { 0, 1 })
        EXPECT_EQ(m_engines.logs[camera].calls, (std::vector<std::string> { "detect 1", "reset" }));
}
