// One installation watching another as a camera. The watched installation
// runs as installed (the engine under the built-in supervisor, the web server
// started through its control module) with camera 0 an IP camera on the
// camera stand-in; the watching installation's engine has one camera of the
// type that reads another installation's "/Cam0/video.cgi", logged in as the
// watched one's web user. Each installation has its own machine root: the
// watching one is made second, so from then on it is this process's machine,
// while the watched one's programs go on with the root they were started on.
#include "camera/live_frame_buffers.h"
#include "engine/engine_service.h"
#include "foundation/camera_settings.h"
#include "foundation/connection_settings.h"
#include "foundation/http_server_settings.h"
#include "foundation/info_settings.h"
#include "foundation/server_user_settings.h"
#include "foundation/settings_store.h"
#include "platform/file_names.h"
#include "platform/named_event.h"
#include "platform/service_manager.h"
#include "tests/support/camera_records.h"
#include "tests/support/camera_stand_in.h"
#include "tests/support/child_process.h"
#include "tests/support/installed_web_system.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace kov::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kNeighbourUser[] = "neighbour";
constexpr char kNeighbourPassword[] = "Hedge-Row-42";
constexpr char kWatchedCameraName[] = "Front door";
constexpr char kWatchingCameraName[] = "House next door";
// Waits that depend on the machine's load (several programs of two
// installations start, and the suite runs six tests at once on two cores).
constexpr auto kLoadBound = std::chrono::milliseconds(180s);

// The watched installation's alarm information, and the text it makes of it
// (the fields it has, then its state: Idle is "Off").
void write_alarm_information()
{
    InfoSettings info = default_info_settings();
    info.SendEnabled = 1;
    std::snprintf(info.AlarmPhone, sizeof info.AlarmPhone, "112");
    std::snprintf(info.FirstKeyHolderPhone, sizeof info.FirstKeyHolderPhone, "0171 555 0101");
    std::snprintf(info.GuardedObjectAddress, sizeof info.GuardedObjectAddress, "Elm Street 4\r\nSpringfield");
    info.IncludeAlarmState = 1;
    SettingsStore store;
    save_info_settings(store, info);
}
constexpr char kInformationText[] = "First key holder tel. : 0171 555 0101\n\r"
                                    "Alarm tel. : 112\n\r"
                                    "Guarded object address : \n\rElm Street 4\r\nSpringfield\n\r"
                                    "KOVRA Alarm state : Off\n\r";

class WatchingInstallation : public MachineTest {
protected:
    // The watched installation's time-outs run three times as fast, so that
    // its wait for a frame that never comes is short; the watching one's run
    // in real time, so that its camera check, which needs a new picture from
    // the other installation's stream, has its whole bound on a loaded machine.
    std::string profile_text() const override { return "service_backend = builtin\neventlog = file\ntime_scale = 3\n"; }

    void SetUp() override
    {
        MachineTest::SetUp();
        if (!running_as_root())
            GTEST_SKIP() << "the engines and the web service are installed and run by root";
        m_camera = std::make_unique<CameraStandIn>(camera_stream({ "still_640x480.jpg" }));
        machine().register_module(platform::kWebServiceModule);
        write_alarming_ip_camera(0, kWatchedCameraName, m_camera->port());
        write_web_user();
        write_alarm_information();
        start_watched_installation();
    }

    void TearDown() override
    {
        // The watching machine goes first: its end makes the watched one
        // this process's machine again, whose engine is then stopped.
        if (m_watching_engine.started())
            m_watching_engine.end();
        m_watching.reset();
        m_system.reset();
        m_camera.reset();
        MachineTest::TearDown();
    }

    void write_server_record(uint16_t port)
    {
        m_port = port;
        write_web_server_record(port);
    }

    static void write_web_user() { kov::testing::write_web_user(0, kNeighbourUser, kNeighbourPassword, false); }

    std::string watched_log(const char* name) { return read_file(machine().install_root() + "/Data/" + name); }
    // The web server's daily logs.
    std::string watched_web_log()
    {
        std::string text;
        for (const auto& name : files_in(machine().install_root() + "/Data", ".log")) {
            if (name.starts_with("http"))
                text += watched_log(name.c_str());
        }
        return text;
    }

    // The engine installed and started through the supervisor, which starts
    // the web server.
    void start_watched_installation()
    {
        m_system = std::make_unique<InstalledWebSystem>(machine());
        ASSERT_NO_FATAL_FAILURE(m_system->start([&](uint16_t port) { write_server_record(port); },
            [&] { return curl_get("127.0.0.1", m_port, "/").status == 401; }, kLoadBound));
    }

    // The second machine, with its engine running as a plain process: camera
    // 0 watches the first installation. The siren and the connection module
    // are left out, as no alarm is meant to sound here.
    void start_watching_installation()
    {
        m_watching = std::make_unique<TestMachine>("time_scale = 1\n");
        m_watching->unregister_modules({ "kovsound", "kovcom" });
        // Its camera's sessions in the communication log, for a failure's message.
        ConnectionSettings connection;
        connection.SetCommLog(1);
        connection.Save();
        write_alarming_ip_camera(0, kWatchingCameraName, 0);
        CameraSettings camera;
        camera.SetNumber(0);
        camera.Load();
        camera.SetIpCameraType(kInstallationCameraType);
        camera.SetHostName("127.0.0.1");
        camera.SetPort(m_port);
        camera.SetRequiresLogin(1);
        camera.SetUserName(kNeighbourUser);
        camera.SetPassword(kNeighbourPassword);
        camera.Save();
        ASSERT_EQ(camera.GetUrlPath(), "/Cam0/video.cgi");

        m_watching_engine = start_plain_service(m_watching->bin_dir() + "/" + kEngineServiceName);
        ASSERT_TRUE(m_watching_engine.started()) << "the watching engine did not start";
        ASSERT_TRUE(eventually([&] { return watching_log("History.log").find("State IDLE") != std::string::npos; }));
    }

    std::string watching_log(const char* name) { return read_file(m_watching->install_root() + "/Data/" + name); }
    AlarmState watching_state() { return SettingsStore().GetAlarmState(); }
    bool watching_state_becomes(AlarmState wanted)
    {
        return eventually([&] { return watching_state() == wanted; }, kLoadBound);
    }
    // The watcher's logs and the watched server's hits, for a failure's message.
    std::string what_the_watcher_logged()
    {
        const std::string sessions = watching_log("Com.log");
        return watching_log("History.log") + watching_log("Error.log") + "...\n"
            + sessions.substr(sessions.size() > 3000 ? sessions.size() - 3000 : 0) + watched_web_log();
    }

    std::unique_ptr<CameraStandIn> m_camera;
    std::unique_ptr<InstalledWebSystem> m_system;
    uint16_t m_port { 0 };
    std::unique_ptr<TestMachine> m_watching;
    ChildProcess m_watching_engine;
};

TEST_F(WatchingInstallation, TheWatcherShowsTheInformationAndAStoppedCameraFailsItsArming)
{
    ASSERT_NO_FATAL_FAILURE(start_watching_installation());

    // This test reads the watching camera's live frames as a preview window
    // does: it holds the live event (so that frames are published with
    // their comment) and has the console's preview asked for.
    auto live_event = platform::NamedEvent::open(live_window_event_name(0), platform::OpenMode::OpenOrCreate);
    ASSERT_TRUE(live_event.ok());
    auto comment = CameraCommentBuffer::open(0);
    ASSERT_TRUE(comment.ok());
    SettingsStore().SetConsolePreviewRequested(1);
    EXPECT_TRUE(eventually([&] { return comment->read() == kInformationText; }, kLoadBound))
        << "the comment buffer holds \"" << comment->read() << "\"\n" << what_the_watcher_logged();

    // While the watched camera delivers, the watching camera passes its check.
    SettingsStore().SetAlarmState(AlarmState::Check);
    ASSERT_TRUE(watching_state_becomes(AlarmState::On)) << what_the_watcher_logged();
    // It guards from the first picture it takes while the system is On (no
    // leave delay); a few frames published since show it has taken one.
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_TRUE(live_event->reset().ok());
        ASSERT_TRUE(eventually([&] { return live_event->is_set(); }, kLoadBound)) << what_the_watcher_logged();
    }

    // The watched camera stops delivering. The watching camera must not go
    // on with the last picture it had: after its time-out it is no longer
    // connected, which it logs while it guards.
    m_camera.reset();
    const std::string lost = std::string("Camera ") + kWatchingCameraName + " lost its connection";
    EXPECT_TRUE(eventually([&] { return watching_log("Error.log").find(lost) != std::string::npos; }, kLoadBound))
        << what_the_watcher_logged();

    // Arming again ends in False.
    SettingsStore().SetAlarmState(AlarmState::Off);
    ASSERT_TRUE(watching_state_becomes(AlarmState::Off)) << what_the_watcher_logged();
    SettingsStore().SetAlarmState(AlarmState::Check);
    EXPECT_TRUE(watching_state_becomes(AlarmState::False)) << what_the_watcher_logged();
    EXPECT_NE(watching_log("Error.log").find(std::string("Could not connect to camera ") + kWatchingCameraName + " !"),
        std::string::npos)
        << what_the_watcher_logged();
    EXPECT_EQ(count_of(watching_log("History.log"), "State ON"), 1u) << what_the_watcher_logged();

    // The watched installation served the stream to the watcher, logged in
    // as its web user.
    const std::string web_log = watched_web_log();
    EXPECT_NE(web_log.find(std::string("\t") + kNeighbourUser + " Logged in"), std::string::npos) << web_log;
    EXPECT_NE(web_log.find("\t/Cam0/video.cgi "), std::string::npos) << web_log;

    // Neither installation wrote the web user's password or its Basic
    // credential in the clear (the watcher's communication log included).
    for (const std::string& root : { machine().root(), m_watching->root() }) {
        expect_no_file_under_holds(root, kNeighbourPassword);
        expect_no_file_under_holds(root, base64_text(std::string(kNeighbourUser) + ":" + kNeighbourPassword));
    }
}

} // namespace
} // namespace kov::testing
