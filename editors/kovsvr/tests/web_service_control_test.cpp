// The web-server control module against the real kovhttp under the built-in
// supervisor, created through the component runtime as the engine creates
// it: the start rule, starts and stops, the deadline against programs that
// misbehave, the guards, the 9x family, and the engine driving it end to end.
#include "editors/kovsvr/web_service_controller.h"
#include "engine/engine_events.h"
#include "foundation/http_server_settings.h"
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "foundation/object_names.h"
#include "foundation/server_user_settings.h"
#include "foundation/settings_store.h"
#include "platform/component.h"
#include "platform/file_names.h"
#include "platform/named_event.h"
#include "platform/process_snapshot.h"
#include "platform/service_manager.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/wait_and_read.h"
#include "web/http_service_events.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kov::testing {
namespace {

using namespace platform;

// Common ground for the suites below: every test begins with the web service module registered, a
// port chosen and a record that permits running. The supervisor is not part of it; a test that
// needs one starts it itself.
class WebServiceControl : public MachineTest {
protected:
    std::string profile_text() const override { return "service_backend = builtin\neventlog = file\n"; }

    void SetUp() override
    {
        MachineTest::SetUp();
        // A skip in SetUp leaves out the test body, but TearDown still runs, so TearDown must cope
        // with a fixture that is only half set up.
        if (!running_as_root())
            GTEST_SKIP() << "the web service is installed and run by root";
        machine().register_module(platform::kWebServiceModule);
        // Enabled and Always is the one setting in which the alarm state plays no part, so tests
        // that are not about the start rule can start the server at once.
        configure(true, ServerRunMode::Always);
    }

    void TearDown() override
    {
        // The supervisor is ended before the base takes down the machine it works on. It may never
        // have been started, after a skip or in the deadline and 9x tests.
        if (m_supervisor.started())
            m_supervisor.end();
        MachineTest::TearDown();
    }

    void configure(bool enabled, ServerRunMode mode)
    {
        // The port is chosen once per test. Later calls change only the enabled flag and the run
        // mode, so answers() keeps asking the port the server was given.
        if (m_port == 0)
            m_port = free_ipv4_port();
        HttpServerSettings settings;
        settings.SetPort(m_port);
        settings.SetEnabled(enabled);
        settings.SetRunMode(int32_t(mode));
        settings.Save();
    }

    void start_supervisor()
    {
        m_supervisor = ChildProcess::start(machine().bin_dir() + "/kovsvcd", { "--foreground" });
        ASSERT_TRUE(m_supervisor.started());
        // The "ready" line is awaited so that no service call is made before the supervisor can
        // take it.
        ASSERT_EQ(m_supervisor.read_line(), "ready");
    }

    // As the engine calls it: create, call, release, free the module.
    void start_server(int32_t start)
    {
        // Declared before the interface pointer and so destroyed after it: the object must be
        // released while its apartment still exists.
        ApartmentScope apartment(ApartmentKind::SingleThreaded);
        InterfacePtr<IHttpServer> server;
        ASSERT_TRUE(succeeded(component_runtime().create_instance(CLSID_HttpServer, server)));
        EXPECT_EQ(server->StartServer(start), S_OK);
        // The reference goes first, because a module with live objects is not unloaded. Each call
        // thus works on a newly created object, and nothing kept in an earlier one can help a
        // later start or stop.
        server = {};
        component_runtime().free_unused_libraries();
    }

    std::string program() { return machine().bin_dir() + "/" + kWebServerProgram; }
    size_t servers()
    {
        // Processes are matched by the program's full path; a search that fails counts as no
        // server.
        auto found = find_processes(program());
        return found.ok() ? found->size() : 0;
    }
    bool installed() { return service_manager().open(kWebServerProgram).ok(); }
    std::string error_log() { return read_file(machine().install_root() + "/Data/Error.log"); }
    // The server answers (401 without a user).
    bool answers() { return curl_get("127.0.0.2", m_port, "/").status == 401; }

    // Puts a copy of `source` in place of BIN/kovhttp (a hard link to the
    // built program is never written through).
    void replace_program(const std::string& source)
    {
        ::unlink(program().c_str());
        std::ifstream in(source, std::ios::binary);
        std::ofstream out(program(), std::ios::binary);
        out << in.rdbuf();
        // Closed before the copy is made executable and run: the data must be complete, and Linux
        // refuses to execute a file that is still open for writing.
        out.close();
        ASSERT_EQ(::chmod(program().c_str(), 0755), 0);
    }

    ChildProcess m_supervisor;
    // Zero means that no port has been chosen yet.
    uint16_t m_port { 0 };
};

// Each row saves a record and an alarm state, asks for a start and compares the number of
// processes. WhileGuarding, for example, gives no server in Idle but one in Check, while Always
// starts it even in Off.
TEST_F(WebServiceControl, TheStartRuleDecidesByTheFreshRecordAndTheAlarmState)
{
    start_supervisor();
    struct Row {
        bool enabled;
        ServerRunMode mode;
        AlarmState state;
        bool started;
    } rows[] = {
        { false, ServerRunMode::Always, AlarmState::On, false },
        { true, ServerRunMode::Always, AlarmState::Off, true },
        { true, ServerRunMode::WhileGuarding, AlarmState::Off, false },
        { true, ServerRunMode::WhileGuarding, AlarmState::Idle, false },
        { true, ServerRunMode::WhileGuarding, AlarmState::Check, true },
        { true, ServerRunMode::AfterAlarm, AlarmState::On, false },
        { true, ServerRunMode::AfterAlarm, AlarmState::Alarm, true },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << "enabled " << row.enabled << " mode " << int(row.mode) << " state "
                                          << int(row.state));
        // Record and state are written before the object is created; the controller loads both
        // anew on each start, so no row sees the values of the one before.
        configure(row.enabled, row.mode);
        SettingsStore().SetAlarmState(row.state);
        start_server(1);
        EXPECT_EQ(servers(), row.started ? 1u : 0u);
        if (row.started) {
            EXPECT_TRUE(eventually([&] { return answers(); }));
        }
        // The stop also runs in rows that started nothing, where it must find nothing to do and
        // still succeed. It leaves the next row without a process or an installed service.
        start_server(0);
        EXPECT_EQ(servers(), 0u);
        EXPECT_FALSE(installed());
    }
    // Both late messages, for the start and for the stop, end in "in time", so this one search
    // covers the two.
    EXPECT_EQ(error_log().find("in time"), std::string::npos) << error_log();
}

TEST_F(WebServiceControl, TwoStartsLeaveOneServerAndAStopLeavesNothing)
{
    start_supervisor();
    start_server(1);
    start_server(1);
    EXPECT_EQ(servers(), 1u);
    EXPECT_TRUE(eventually([&] { return answers(); }));
    start_server(0);
    EXPECT_EQ(servers(), 0u);
    EXPECT_FALSE(installed());
    EXPECT_TRUE(ipv4_port_is_free(m_port));

    // Disabled, it is never started, but a stop still ends one that runs.
    start_server(1);
    ASSERT_EQ(servers(), 1u);
    // Only the start asks the record. The start that follows is turned away by the disabled flag
    // and leaves the running server alone, and the stop after it works as usual.
    configure(false, ServerRunMode::Always);
    start_server(1);
    EXPECT_EQ(servers(), 1u);
    start_server(0);
    EXPECT_EQ(servers(), 0u);
    EXPECT_FALSE(installed());
    start_server(1);
    EXPECT_EQ(servers(), 0u);
}

// The scale divides the whole budget of a call: 15000 ms / 5 = 3000 ms. No supervisor is started
// in these tests, as the programs put in place of the server never become a service.
class WebServiceDeadline : public WebServiceControl {
protected:
    // The deadline of 15 s is three seconds here: short, yet long enough for
    // a loaded machine to start the stand-in program and run its first line.
    std::string profile_text() const override { return "service_backend = builtin\neventlog = file\ntime_scale = 5\n"; }
};

// The program ends at once but installs nothing, so the wait for the service uses up the three
// seconds. The final wait for a process then gets a single look, finds none and logs the late
// start.
TEST_F(WebServiceDeadline, AProgramThatEndsAtOnceGivesALateStart)
{
    replace_program("/bin/true");
    start_server(1);
    EXPECT_NE(error_log().find(kServerStartLateText), std::string::npos) << error_log();
    EXPECT_EQ(servers(), 0u);
}

TEST_F(WebServiceDeadline, AProgramThatNeverInstallsItselfIsEnded)
{
    // A program that ignores "-Service" and keeps running.
    std::string marker = machine().root() + "/never-installs.pid";
    // The shell writes its own process id and exec keeps that id, so the marker names the process
    // that goes on sleeping. The script itself need not be executable, since replace_program sets
    // the mode on the copy.
    std::ofstream(program() + ".sh") << "#!/bin/sh\necho $$ > '" << marker << "'\nexec sleep 600\n";
    replace_program(program() + ".sh");
    start_server(1);
    EXPECT_NE(error_log().find(kServerStartLateText), std::string::npos) << error_log();
    // A missing or empty marker gives 0, which kill would take as the test's own process group;
    // hence the check before the id is used.
    pid_t pid = std::atoi(read_file(marker).c_str());
    ASSERT_GT(pid, 0);
    // Signal 0 only asks whether the process exists. A killed process that nobody has waited for
    // still exists, so this also needs the wait that RunHidden makes after terminating it.
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
    start_server(0);
    EXPECT_FALSE(installed());
}

TEST_F(WebServiceDeadline, AServerThatIgnoresTheStopIsEndedAfterTheDeadline)
{
    replace_program("/bin/sleep");
    // The copy is started directly and not as a service, so the controller can find it only in the
    // process list.
    auto stubborn = ChildProcess::start(program(), { "600" });
    ASSERT_TRUE(eventually([&] { return servers() == 1; }));
    start_server(0);
    EXPECT_NE(error_log().find(kServerStopLateText), std::string::npos) << error_log();
    // Death by a signal is expected as 128 plus its number, here 128 + 9 = 137: the program was
    // killed and did not finish its 600 seconds.
    EXPECT_EQ(stubborn.wait(), 128 + SIGKILL);
    EXPECT_EQ(servers(), 0u);
}

TEST_F(WebServiceControl, TheGuardsRefuseAStrangerAndEditNeedsBothLogInFlags)
{
    start_supervisor();
    // The refusal is silent: StartServer reports success to the unprivileged caller, so the proof
    // lies in the missing process and service and not in the status.
    auto [status, output] = run_helper("httpserver_caller", { "drop", "start", "1" });
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "done\n");
    EXPECT_EQ(servers(), 0u);
    EXPECT_FALSE(installed());

    const std::string text = "HTTP server settings are not available on this computer";
    EXPECT_EQ(run_helper("httpserver_caller", { "edit" }).first, 0);
    EXPECT_EQ(error_log().find(text), std::string::npos);
    SettingsStore store;
    // The conditions are added one at a time: no flag, the administrator's flag alone, both flags
    // without root, and last both flags as root. Only the last may write the text, and its success
    // shows that the earlier searches looked for the right words.
    store.SetAdministratorLoggedIn(1);
    EXPECT_EQ(run_helper("httpserver_caller", { "edit" }).first, 0);
    EXPECT_EQ(error_log().find(text), std::string::npos);
    store.SetUserLoggedIn(1);
    EXPECT_EQ(run_helper("httpserver_caller", { "drop", "edit" }).first, 0);
    EXPECT_EQ(error_log().find(text), std::string::npos);
    EXPECT_EQ(run_helper("httpserver_caller", { "edit" }).first, 0);
    EXPECT_NE(error_log().find(text), std::string::npos);
}

class WebServiceControl9x : public WebServiceControl {
protected:
    std::string profile_text() const override { return "platform = 9x\nmajor = 4\nminor = 10\n"; }
};

// No service is involved here. The program registers itself under RunServices and is then launched
// as a plain process; the stop must undo both, so the value has to be gone as well as the process.
TEST_F(WebServiceControl9x, StartRegistersAndRunsThePlainServerAndStopEndsAndUnregistersIt)
{
    SettingsStore store;
    const std::string run_services = "Software\\Microsoft\\Windows\\CurrentVersion\\RunServices";
    start_server(1);
    std::string value;
    ASSERT_TRUE(store.ReadString(run_services, "KOVRA Server", value));
    EXPECT_EQ(value, store.BinFolder() + "\\kovhttp.exe");
    EXPECT_EQ(servers(), 1u);
    EXPECT_TRUE(eventually([&] { return answers(); }));

    start_server(0);
    EXPECT_EQ(servers(), 0u);
    EXPECT_FALSE(store.ReadString(run_services, "KOVRA Server", value));
    EXPECT_NE(read_file(machine().install_root() + "/Data/History.log").find("KOVRA HTTP server stoped"),
        std::string::npos);
    EXPECT_EQ(error_log().find("in time"), std::string::npos) << error_log();
}

// The real engine with the camera module (no camera enabled) and this
// module, under the supervisor.
class EngineDrivesTheWebServer : public WebServiceControl {
protected:
    void start_engine()
    {
        start_supervisor();
        // The engine installs itself as a service when run with "-Service"; it must have ended
        // with 0 before the service can be started by name.
        ASSERT_EQ(ChildProcess::start(machine().bin_dir() + "/" + kEngineProgram, { "-Service" }).wait(), 0);
        ASSERT_TRUE(service_manager().start(kEngineProgram).ok());
        // The tests change the alarm state only after the engine has logged Idle, so a change
        // cannot fall into its start.
        ASSERT_TRUE(eventually([&] {
            return read_file(machine().install_root() + "/Data/History.log").find("State IDLE") != std::string::npos;
        }));
    }
    void stop_engine()
    {
        ASSERT_TRUE(service_manager().stop(kEngineProgram).ok());
        // The state is polled until Stopped because the checks that follow a stop look at the
        // server once, without trying again.
        ASSERT_TRUE(eventually([&] {
            auto status = service_manager().query_status(kEngineProgram);
            return status.ok() && status->state == ServiceState::Stopped;
        }));
    }
};

TEST_F(EngineDrivesTheWebServer, AlwaysRunningItStartsWithTheEngineAndStopsWithIt)
{
    start_engine();
    EXPECT_TRUE(eventually([&] { return servers() == 1 && answers(); }));
    stop_engine();
    // Checked without a retry: the server has to be gone by the time the engine's own service
    // counts as stopped.
    EXPECT_EQ(servers(), 0u);
    EXPECT_FALSE(installed());
}

TEST_F(EngineDrivesTheWebServer, WhileGuardingItRunsFromTheArmingToTheOffEntry)
{
    configure(true, ServerRunMode::WhileGuarding);
    start_engine();
    // The engine is in Idle here, which does not count as guarding. Check does, so the server is
    // expected before the state reaches On.
    EXPECT_EQ(servers(), 0u);
    SettingsStore().SetAlarmState(AlarmState::Check);
    EXPECT_TRUE(eventually([&] { return servers() == 1 && answers(); }));
    SettingsStore().SetAlarmState(AlarmState::Off);
    EXPECT_TRUE(eventually([&] { return servers() == 0; }));
    stop_engine();
}

TEST_F(EngineDrivesTheWebServer, AfterAnAlarmItRunsUntilItAsksToBeStopped)
{
    configure(true, ServerRunMode::AfterAlarm);
    start_engine();
    SettingsStore().SetAlarmState(AlarmState::Check); // as the console arms
    EXPECT_TRUE(eventually([&] {
        return read_file(machine().install_root() + "/Data/History.log").find("State ON") != std::string::npos;
    }));
    // On is not enough in this mode; only the Alarm state lets the server start, and the emergency
    // below brings it about.
    EXPECT_EQ(servers(), 0u);
    // The console's emergency button.
    ASSERT_TRUE(signal_event_if_exists(event_name(kEngineEventNames[size_t(EngineEvent::SetEmergency)])).ok());
    EXPECT_TRUE(eventually([&] { return servers() == 1 && answers(); }));
    // What the server does after its hours.
    ASSERT_TRUE(signal_event_if_exists(kernel_object_name(web::kStopHttpServerEvent, KernelObjectKind::Event)).ok());
    EXPECT_TRUE(eventually([&] { return servers() == 0; }));
    stop_engine();
}

} // namespace
} // namespace kov::testing
