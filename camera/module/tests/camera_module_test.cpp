/*
 * Exercises the registered camera module through the component runtime, with its own engines in
 * place of fakes. The surroundings are made up instead: a profile names the capture devices, and
 * IP cameras point at a port that refuses connections. Results come back through return values,
 * camera records, the settings store, log files and a named event. The module keeps one camera
 * list per process, so a test that starts detection here also stops it, or its cameras would carry
 * over into the next test.
 */
#include "camera/module/camera_list.h"
#include "camera/module/tests/camera_module_fakes.h"
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "foundation/object_names.h"
#include "foundation/settings_store.h"
#include "platform/component.h"
#include "platform/named_event.h"
#include "tests/support/camera_stand_in.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

using namespace kov;
using namespace kov::platform;
using namespace kov::testing;

namespace {

// Both nodes have the same name, but only the first is a capture node, so a search must make one
// camera of them.
constexpr char kDevices[] = "capture /dev/video0 USB Camera\n"
                            "other /dev/video1 USB Camera\n";

// The module as the engine and the console meet it: registered on the test
// machine, created through the component runtime. The module's methods serve
// only the system account, so these tests run as root.
class CameraModuleTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        // Skipping leaves SetUp here, yet TearDown still runs; m_initialized is then false, so the
        // runtime is not left without having been entered.
        if (!running_as_root())
            GTEST_SKIP() << "the camera module serves the system account only";
        use_profile("");
    }

    void TearDown() override
    {
        // The order matters: the object is released while its thread is still in the runtime, and
        // the machine goes last.
        m_camera = {};
        if (m_initialized)
            component_runtime().uninitialize_thread();
        MachineTest::TearDown();
    }

    void use_profile(const std::string& extra)
    {
        std::string devices = machine().root() + "/video-devices";
        // The temporary stream closes at the end of this statement, so the device list is complete
        // before the profile names it.
        std::ofstream(devices) << kDevices;
        machine().write_profile("video_devices = " + devices + "\n" + extra);
    }

    // Enters the runtime once per test but makes a new object whenever m_camera is empty. A test
    // can thus release the object and simply call again, and anything it writes before its first
    // call is in place when the module starts.
    ICAMNEW* camera()
    {
        if (!m_initialized) {
            EXPECT_TRUE(succeeded(component_runtime().initialize_thread(ApartmentKind::SingleThreaded)));
            m_initialized = true;
        }
        if (!m_camera) {
            EXPECT_TRUE(succeeded(component_runtime().create_instance(CLSID_CAMNEW, m_camera)));
        }
        return m_camera.get();
    }

    std::string log_text(const char* file) { return read_file(machine().install_root() + "/Data/" + file); }

    int32_t cameras_active()
    {
        SettingsStore store;
        return store.GetCamerasActive();
    }

    // Sets both flags together because the module takes the console user as logged in only when
    // both are set.
    void set_console_user(bool logged_in)
    {
        SettingsStore store;
        store.SetAdministratorLoggedIn(logged_in ? 1 : 0);
        store.SetUserLoggedIn(logged_in ? 1 : 0);
    }

    // An IP camera record that points at a port where nobody answers.
    void write_unreachable_camera(int number, const char* name)
    {
        write_camera_record({ number, name });
        CameraSettings settings;
        settings.SetNumber(number);
        // Loads the record just written before changing the port, so that saving keeps its name,
        // host and enabled state.
        settings.Load();
        settings.SetPort(m_refusing.port());
        settings.Save();
    }

    // Compares only the end of the path, so the folder the module was registered from does not
    // matter.
    bool module_loaded()
    {
        auto loaded = component_runtime().loaded_libraries();
        return std::any_of(loaded.begin(), loaded.end(),
            [](const std::string& path) { return path.ends_with("/kovcamnew.so"); });
    }

    size_t records()
    {
        SettingsStore store;
        return camera_record_numbers(store).size();
    }

    RefusingPort m_refusing;
    InterfacePtr<ICAMNEW> m_camera;
    bool m_initialized { false };
};

} // namespace

TEST_F(CameraModuleTest, TheRegisteredModuleAnswersWhetherADeviceIsConnected)
{
    struct Case {
        const char* name;
        int32_t expected;
    } cases[] = { { "USB Camera", 1 }, { "USB camera", 0 }, { "Other Camera", 0 } };
    for (const auto& c : cases) {
        // Starts at 7, which is neither answer, so a call that left the result untouched would be
        // noticed. The second case shows that the name is compared with regard to case.
        int32_t connected = 7;
        EXPECT_EQ(camera()->OnCheckCamConnected(c.name, &connected), S_OK);
        EXPECT_EQ(connected, c.expected) << c.name;
    }
    int32_t connected = 7;
    EXPECT_EQ(camera()->OnCheckCamConnected(nullptr, &connected), S_OK);
    EXPECT_EQ(connected, 0);
}

TEST_F(CameraModuleTest, WithNoCameraTheCheckPasses)
{
    int32_t result = 7;
    EXPECT_EQ(camera()->Check(&result), S_OK);
    EXPECT_EQ(result, 1);
}

TEST_F(CameraModuleTest, ACameraThatCannotBeReachedStopsTheArming)
{
    struct Case {
        const char* name;
        bool ip;
        const char* device;  // the local camera's device
        const char* scene;   // what its synthetic device does
        // The unreachable IP camera and the busy local one are listed and count as active, though
        // neither can pass the check. The absent device leaves the list empty, hence 0.
        int32_t active_while_detecting;
        const char* logged;
    } cases[] = {
        { "an IP camera where nobody answers", true, "", "", 1, "Could not connect to camera Front door !" },
        { "a local camera whose device is not there", false, "Gone Camera", "", 0, "Failure: Desk is disconnected" },
        // Ten tries a second apart, on a faster clock.
        { "a local camera whose device is busy", false, "USB Camera", ":busy\n", 1,
            "10 trys to connect to device USB Camera" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CameraSettings old;
        old.Delete();
        std::string scenes = machine().root() + "/scenes";
        std::filesystem::create_directories(scenes);
        std::ofstream(scenes + "/video0") << c.scene;
        // With the clock 20 times faster, ten tries a second apart take about half a second. The
        // scene file is named after the device node, video0.
        use_profile("video_scenes = " + scenes + "\ntime_scale = 20\n");
        if (c.ip)
            write_unreachable_camera(0, "Front door");
        else
            write_camera_record({ 0, "Desk", true, false, c.device });

        EXPECT_EQ(camera()->StartDetect(1), S_OK);
        EXPECT_EQ(cameras_active(), c.active_while_detecting);
        int32_t result = 7;
        EXPECT_EQ(camera()->Check(&result), S_OK);
        EXPECT_EQ(result, 0);
        EXPECT_NE(log_text("Error.log").find(c.logged), std::string::npos);
        // The list outlives this case. Left on, it would take the next StartDetect(1) as an
        // unchanged value and never look at the new record.
        EXPECT_EQ(camera()->StartDetect(0), S_OK);
        EXPECT_EQ(cameras_active(), 0);
    }
}

TEST_F(CameraModuleTest, FindSearchesOnlyWhileTheConsoleUserIsLoggedIn)
{
    set_console_user(false);
    // Find returns S_OK even when it declines to search, so only the number of records tells the
    // two apart.
    EXPECT_EQ(camera()->Find(), S_OK);
    EXPECT_EQ(records(), 0u);

    set_console_user(true);
    EXPECT_EQ(camera()->Find(), S_OK);
    ASSERT_EQ(records(), 1u) << "one capture node, one camera";
    CameraSettings found;
    // With no other records, the new camera takes the lowest free number, 0.
    found.SetNumber(0);
    found.Load();
    EXPECT_EQ(found.GetDeviceName(), "USB Camera");
    EXPECT_EQ(found.GetDeviceDisplayName(), "/dev/video0");
}

TEST_F(CameraModuleTest, EditSaysTheSetupIsMissingAndLeavesRunningCamerasRunning)
{
    write_unreachable_camera(0, "Front door");
    // Edit writes its message only while the console user is logged in.
    set_console_user(true);
    EXPECT_EQ(camera()->StartDetect(1), S_OK);
    EXPECT_EQ(camera()->Edit(), S_OK);
    EXPECT_NE(log_text("Error.log").find("Cameras setup is not available on this computer"), std::string::npos);
    // Edit switches detection off and on again around the message, so this shows that the cameras
    // came back, not that they ran throughout.
    EXPECT_EQ(cameras_active(), 1);
    EXPECT_EQ(camera()->StartDetect(0), S_OK);
    EXPECT_EQ(cameras_active(), 0);
}

// The guard, seen from a real process that is not the system account: on the
// NT family only the device question is answered; on Windows 9x every caller
// is served.
TEST_F(CameraModuleTest, OnTheNtFamilyOnlyTheSystemAccountDrivesTheCameras)
{
    // On "nt" the helper's 7 survives because Check returns before writing to it, while the device
    // question has no such guard. On "9x" the check gives 1 since there are no camera records.
    struct Case {
        const char* name;
        const char* profile;
        bool preview_told;
        const char* output;
    } cases[] = {
        { "nt", "platform = nt\nmajor = 5\nminor = 1\n", false, "check=7\nconnected=1\n" },
        { "9x", "platform = 9x\nmajor = 4\nminor = 10\n", true, "check=1\nconnected=1\n" },
    };
    // On 9x the caller sets root's preview event through it.
    machine().start_object_broker();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use_profile(c.profile);
        auto is_preview = NamedEvent::open(kernel_object_name(kIsPreviewEvent, KernelObjectKind::Event),
            OpenMode::OpenOrCreate);
        ASSERT_TRUE(is_preview.ok());
        // Cleared for each case, so the event can only have been set by this helper run.
        ASSERT_TRUE(is_preview->reset().ok());

        // The helper's later "preview 0" signals a different event, so is_preview still tells
        // whether "preview 1" got through.
        auto [status, output] = run_helper("camnew_caller",
            { "drop", "preview", "1", "check", "connected", "USB Camera", "preview", "0", "detect", "0" });

        EXPECT_EQ(status, 0);
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(is_preview->is_set(), c.preview_told);
    }
}

TEST_F(CameraModuleTest, TheModuleStaysLoadedWhileItsCamerasRun)
{
    write_unreachable_camera(0, "Front door");
    EXPECT_EQ(camera()->StartDetect(1), S_OK);
    // Releases the only object, so the lock the module holds on itself while cameras run is all
    // that keeps it loaded.
    m_camera = {};
    component_runtime().free_unused_libraries();
    EXPECT_TRUE(module_loaded()) << "a caller that forgot to switch off must not pull the code from under the cameras";

    // This makes a new object, which finds the same list and can switch it off. Emptying the list
    // drops the module's lock, but the new object must be released too before the library can go.
    EXPECT_EQ(camera()->StartDetect(0), S_OK);
    m_camera = {};
    component_runtime().free_unused_libraries();
    EXPECT_FALSE(module_loaded());
}
