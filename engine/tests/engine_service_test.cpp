/*
 * Checks the engine program's command line, its event texts and its life as a service, mostly from
 * outside by starting the built program as a child process. Two plain tests call the switch parser
 * and the event text function directly; the others use a fixture machine whose profile chooses the
 * platform. The install tests run the program once with a switch to register it, then drive it
 * through the service manager while a supervisor process is running. Results are read back from
 * the service configuration, the registry, the event log file and the settings store. State
 * changes made by another process are polled with a bounded wait.
 */
#include "engine/engine_service.h"
#include "foundation/object_names.h"
#include "foundation/settings_store.h"
#include "platform/event_log.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/single_instance.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace kov;
using namespace kov::platform;
using kov::testing::ChildProcess;
using kov::testing::running_as_root;

namespace {

using kov::testing::eventually;
using kov::testing::read_file;

} // namespace

// A switch counts when one whole token, with a leading '-' or '/' and in either case, equals a
// known name. One argument may hold several tokens: "x -UnregServer" is a single string and still
// unregisters, while "-Services" is one letter too long and leaves the action at Run.
TEST(ServiceSwitches, EachFormCaseAndPositionMapsToItsAction)
{
    struct Case {
        std::vector<std::string> arguments;
        ServiceSwitch expected;
    } cases[] = {
        { {}, ServiceSwitch::Run },
        { { "/RegServer" }, ServiceSwitch::Register },
        { { "-Service" }, ServiceSwitch::Register },
        { { "-service" }, ServiceSwitch::Register },
        { { "/SERVICE" }, ServiceSwitch::Register },
        { { "-regserver" }, ServiceSwitch::Register },
        { { "/UnregServer" }, ServiceSwitch::Unregister },
        { { "x", "-UNREGSERVER" }, ServiceSwitch::Unregister },
        { { "x -UnregServer" }, ServiceSwitch::Unregister },
        { { "Service" }, ServiceSwitch::Run },       // no '-' or '/'
        { { "-Services" }, ServiceSwitch::Run },     // the whole token counts
        { { "-Embedding" }, ServiceSwitch::Run },
        { { "-other", "/Service" }, ServiceSwitch::Register },
    };
    for (const auto& c : cases) {
        std::string shown;
        // Brackets keep the argument boundaries visible in a failure: "[x][-UNREGSERVER]" is two
        // arguments, "[x -UnregServer]" is one.
        for (const auto& a : c.arguments)
            shown += "[" + a + "]";
        EXPECT_EQ(parse_service_switches(c.arguments), c.expected) << shown;
    }
}

// The second argument is put into the text only where the event has a place for it, so the
// installed text names the service and the started text does not. An id without a text, here 10,
// gives an empty string.
TEST(ServiceEvents, TextsCarryTheInsertionString)
{
    EXPECT_EQ(service_event_text(kEventInstalled, "KOVRA Engine"), "The KOVRA Engine service was installed.");
    EXPECT_EQ(service_event_text(kEventStarted, "KOVRA Engine"), "The service was started.");
    EXPECT_EQ(service_event_text(kEventDebug, "x"), "Debug: x");
    EXPECT_EQ(service_event_text(10, "x"), "");
}

class EngineProgramTest : public kov::testing::MachineTest {
protected:
    std::string program() { return machine().bin_dir() + "/" + kEngineServiceName; }
};

TEST_F(EngineProgramTest, ASecondInstanceExitsAtOnce)
{
    // The test itself holds the engine's instance semaphore, so the program finds it taken without
    // a first engine having to run.
    auto held = SingleInstance::acquire(kernel_object_name(kEngineSemaphore, KernelObjectKind::Semaphore));
    ASSERT_TRUE(held.ok());
    auto second = ChildProcess::start(program(), {});
    // Starts at -1 so that the 0 expected below can only come from the child's exit.
    int status = -1;
    ASSERT_TRUE(second.has_ended(status));
    EXPECT_EQ(status, 0);
}

TEST_F(EngineProgramTest, StartedByHandItRunsAsAPlainProcessUntilStopped)
{
    // Without the service's registration, and started by hand, the program
    // reports to its standard output and runs until it is ended.
    auto engine = ChildProcess::start(program(), {});
    // Reading this line first makes sure the first engine has reported its start before the second
    // is launched, so it is the second that has to give way.
    EXPECT_EQ(engine.read_line(), "The service was started.");
    auto second = ChildProcess::start(program(), {});
    EXPECT_EQ(second.wait(), 0);
    engine.end();
}

class EngineInstallTest : public kov::testing::MachineTest {
protected:
    // With a time scale of 60, a restart delay of 60 s passes in one second. The event log goes to
    // a file so that the tests can search its text.
    std::string profile_text() const override { return "service_backend = builtin\ntime_scale = 60\neventlog = file\n"; }

    void SetUp() override
    {
        MachineTest::SetUp();
        // A skip in SetUp still runs TearDown, which therefore has to cope with a supervisor that
        // was never started.
        if (!running_as_root())
            GTEST_SKIP() << "services are installed by root";
    }

    void TearDown() override
    {
        if (m_supervisor.started())
            m_supervisor.end();
        MachineTest::TearDown();
    }

    std::string program() { return machine().bin_dir() + "/" + kEngineServiceName; }

    int run_engine(std::vector<std::string> arguments)
    {
        auto child = ChildProcess::start(program(), std::move(arguments));
        return child.wait();
    }

    void start_supervisor()
    {
        m_supervisor = ChildProcess::start(machine().bin_dir() + "/kovsvcd", { "--foreground" });
        ASSERT_TRUE(m_supervisor.started());
        ASSERT_EQ(m_supervisor.read_line(), "ready");
    }

    ServiceStatus status()
    {
        auto s = service_manager().query_status(kEngineServiceName);
        // A failed query gives a default status instead of a test failure, so a poll can go on
        // until the service answers.
        return s.ok() ? *s : ServiceStatus {};
    }

    bool reaches(ServiceState state)
    {
        return eventually([&] { return status().state == state; });
    }

    ChildProcess m_supervisor;
};

TEST_F(EngineInstallTest, InstallRecordsTheServiceWithItsRecoveryAndUninstallRemovesIt)
{
    ASSERT_EQ(run_engine({ "/RegServer" }), 0);
    auto config = service_manager().open(kEngineServiceName);
    ASSERT_TRUE(config.ok()) << config.error().message;
    EXPECT_EQ(config->display_name, kEngineServiceName);
    EXPECT_EQ(config->type, ServiceType::InteractiveOwnProcess);
    EXPECT_EQ(config->start_type, ServiceStartType::Automatic);
    EXPECT_EQ(config->dependencies, std::vector<std::string> { kAlwaysRunningService });
    EXPECT_EQ(config->account, kLocalSystemAccount);
    EXPECT_EQ(config->binary_path, program());
    // A start must run the engine, never register it again.
    EXPECT_TRUE(config->arguments.empty());
    EXPECT_EQ(config->description, "KOVRA alarm engine");
    ASSERT_TRUE(config->failure_actions.has_value());
    EXPECT_EQ(config->failure_actions->restart_delay, Millis(60000));
    // No reset period is recorded; the restart delay is the only timing in the recovery settings.
    EXPECT_FALSE(config->failure_actions->reset_period.has_value());

    std::string key = std::string("AppID\\") + kEngineAppId;
    EXPECT_EQ(registry().get_string(Hive::ClassesRoot, key, "LocalService").value_or(""), kEngineServiceName);
    // COM hands these parameters to a service it launches itself. They are separate from the
    // service's own recorded arguments, which stay empty.
    EXPECT_EQ(registry().get_string(Hive::ClassesRoot, key, "ServiceParameters").value_or(""), "-Service");
    // The event source names the engine program as its own message file, so the event texts are
    // looked up there.
    EXPECT_EQ(registry().get_string(Hive::LocalMachine,
                  std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + kEngineServiceName,
                  "EventMessageFile")
                  .value_or(""),
        program());

    // Registering again replaces the earlier installation.
    ASSERT_EQ(run_engine({ "-Service" }), 0);
    EXPECT_TRUE(service_manager().open(kEngineServiceName).ok());

    ASSERT_EQ(run_engine({ "-UnregServer" }), 0);
    auto gone = service_manager().open(kEngineServiceName);
    ASSERT_FALSE(gone.ok());
    // The exact code matters: any other error would mean the query failed, not that the service is
    // gone.
    EXPECT_EQ(gone.error().code, ErrorCode::NotFound);
    EXPECT_FALSE(registry().get_string(Hive::ClassesRoot, key, "LocalService").ok());
}

TEST_F(EngineInstallTest, TheEngineRunsStopsAndIsRestartedThroughTheSupervisor)
{
    start_supervisor();
    ASSERT_EQ(run_engine({ "-Service" }), 0);
    ASSERT_TRUE(service_manager().start(kEngineServiceName).ok());
    ASSERT_TRUE(reaches(ServiceState::Running));
    pid_t first = status().pid;
    // A pid of 0 passed to kill would signal the test's own process group.
    ASSERT_GT(first, 0);

    // Killed, it comes back after its restart delay (60 s of system time).
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // Running alone proves nothing, as the status may still describe the killed process; the pid
    // must have changed too. Both are taken from one query so that they belong together.
    ASSERT_TRUE(eventually([&] {
        auto now = status();
        return now.state == ServiceState::Running && now.pid != first;
    }));

    ASSERT_TRUE(service_manager().stop(kEngineServiceName).ok());
    ASSERT_TRUE(reaches(ServiceState::Stopped));
    // This is the exit code of the restarted engine, which was stopped in the orderly way, not of
    // the one that was killed.
    EXPECT_EQ(status().exit_code, 0u);

    auto log = read_file(event_log_file_path());
    EXPECT_NE(log.find("kovengnt 5 The service was started."), std::string::npos) << log;
    EXPECT_NE(log.find("kovengnt 8 The service was stopped."), std::string::npos) << log;

    ASSERT_EQ(run_engine({ "/UnregServer" }), 0);
    EXPECT_FALSE(service_manager().open(kEngineServiceName).ok());
}

TEST_F(EngineInstallTest, AnUnknownControlIsReported)
{
    start_supervisor();
    ASSERT_EQ(run_engine({ "-Service" }), 0);
    ASSERT_TRUE(service_manager().start(kEngineServiceName).ok());
    ASSERT_TRUE(reaches(ServiceState::Running));
    // Sending the code succeeds even though the engine does not support it; the refusal shows only
    // in the event log, and the service must keep running.
    ASSERT_TRUE(service_manager().control(kEngineServiceName, 200).ok());
    ASSERT_TRUE(service_manager().control(kEngineServiceName, control_code(ServiceControl::Interrogate)).ok());
    EXPECT_TRUE(eventually([&] {
        return read_file(event_log_file_path()).find("kovengnt 6 The service received an unsupported request.")
            != std::string::npos;
    }));
    EXPECT_EQ(status().state, ServiceState::Running);
    ASSERT_TRUE(service_manager().stop(kEngineServiceName).ok());
    ASSERT_TRUE(reaches(ServiceState::Stopped));
}

class Engine9xTest : public kov::testing::MachineTest {
protected:
    std::string profile_text() const override { return "platform = 9x\nmajor = 4\nminor = 10\n"; }
    std::string program() { return machine().bin_dir() + "/" + kEngineServiceName; }
};

TEST_F(Engine9xTest, InstallWritesRunServicesAndUninstallStopsARunningEngine)
{
    if (!running_as_root())
        GTEST_SKIP() << "the machine's hive is written by root";
    ASSERT_EQ(ChildProcess::start(program(), { "-Service" }).wait(), 0);
    SettingsStore store;
    std::string value;
    ASSERT_TRUE(store.ReadString("Software\\Microsoft\\Windows\\CurrentVersion\\RunServices", "KOVRA Alarm", value));
    // The entry holds a Windows-style path built from the store's bin folder, not the path by
    // which the test starts the program.
    EXPECT_EQ(value, store.BinFolder() + "\\kovengnt.exe");

    auto engine = ChildProcess::start(program(), {});
    EXPECT_EQ(engine.read_line(), "The service was started.");
    // The flag must be seen at 1 first, so that the 0 checked at the end is a change made by the
    // stop.
    ASSERT_TRUE(eventually([&] { return store.GetEngineRunning() == 1; }));

    ASSERT_EQ(ChildProcess::start(program(), { "/UnregServer" }).wait(), 0);
    EXPECT_FALSE(store.ReadString("Software\\Microsoft\\Windows\\CurrentVersion\\RunServices", "KOVRA Alarm", value));
    int status = -1;
    // Nothing in the test ends the engine; its exit with status 0 comes from the uninstall run.
    ASSERT_TRUE(engine.has_ended(status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(store.GetEngineRunning(), 0);
}

TEST_F(EngineInstallTest, TheStopGivesUpWaitingForAWatchdogThatDoesNotEnd)
{
    // A process of the watchdog's name that never ends must not keep the
    // service from stopping (30 s of system time are half a second here).
    std::string fake = machine().bin_dir() + "/kovwdog";
    ::unlink(fake.c_str()); // a hard link to a built program, never written through
    {
        // The inner scope closes both streams before the copy is started: the data must be
        // flushed, and Linux refuses to execute a file that is still open for writing.
        std::ifstream in("/bin/sleep", std::ios::binary);
        std::ofstream out(fake, std::ios::binary);
        out << in.rdbuf();
    }
    // A file created through a stream has no execute permission.
    ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
    // The copied sleep knows nothing of the time scale, so it lasts 600 real seconds, far beyond
    // the half second the stop waits.
    auto watchdog = ChildProcess::start(fake, { "600" });
    ASSERT_TRUE(watchdog.started());

    start_supervisor();
    ASSERT_EQ(run_engine({ "-Service" }), 0);
    ASSERT_TRUE(service_manager().start(kEngineServiceName).ok());
    ASSERT_TRUE(reaches(ServiceState::Running));
    ASSERT_TRUE(service_manager().stop(kEngineServiceName).ok());
    ASSERT_TRUE(reaches(ServiceState::Stopped));
    auto log = read_file(event_log_file_path());
    EXPECT_NE(log.find("kovengnt 7 Debug: stopped without waiting longer for the watchdog to end"), std::string::npos)
        << log;
    // The logged-in flag must be 0 even when the stop gave up its wait for the watchdog.
    EXPECT_EQ(SettingsStore().GetUserLoggedIn(), 0);
}
