// kovwdog's service side as the real program on a test machine: its switches
// and registration, its control table and its id-0 reports, as a service
// under the built-in supervisor and as a plain process.
#include "foundation/settings_store.h"
#include "platform/event_log.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/trace_points.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"
#include "watchdog/kovwdog/watchdog_service.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

using namespace kov;
using namespace kov::platform;
using kov::testing::ChildProcess;
using kov::testing::eventually;
using kov::testing::read_file;
using kov::testing::running_as_root;

namespace {

// Holds the same GUID as kWatchdogAppId, written out here so that a change of the registered id
// makes the test fail.
constexpr char kAppIdKey[] = "AppID\\{F297078B-273A-42D7-A7F4-E8C386E73D82}";


// Runs the installed kovwdog program in child processes and watches it from outside, through the
// registry, the service manager, the event log file and the trace file. Tests that need a
// supervisor start it themselves.
class WatchdogServiceTest : public kov::testing::MachineTest {
protected:
    std::string profile_text() const override
    {
        return "service_backend = builtin\neventlog = file\ntrace_points = " + trace_file() + "\n";
    }
    // The process id keeps test processes that run at the same time from sharing a trace file. The
    // path is built once, so the profile, the beat counter and the clean-up all name the same
    // file.
    static std::string trace_file()
    {
        static const std::string path = std::filesystem::temp_directory_path().string() + "/kovra-wdog-trace-"
            + std::to_string(::getpid());
        return path;
    }
    void SetUp() override
    {
        MachineTest::SetUp();
        if (!running_as_root())
            GTEST_SKIP() << "the watchdog is installed and run by root";
    }
    void TearDown() override
    {
        // Clearing the flag makes a watchdog left over from a failed test end by itself after its
        // current pause; the supervisor is ended after that.
        SettingsStore().SetEngineRunning(0);
        if (m_supervisor.started())
            m_supervisor.end();
        std::filesystem::remove(trace_file());
        MachineTest::TearDown();
    }
    std::string program() { return machine().bin_dir() + "/" + kWatchdogServiceName; }
    std::string events() { return read_file(event_log_file_path()); }
    // Counts the beats since the trace file was created, over all workers that wrote to it. The
    // number only grows during a test, so tests compare it with an earlier count.
    size_t beats()
    {
        size_t count = 0;
        for (const auto& mark : read_trace_points(trace_file()))
            count += mark.name == "watchdog beat";
        return count;
    }
    // Waits for the "ready" line, so that no service is started before the supervisor can take
    // requests. A failed assertion returns only from this helper, not from the test that called
    // it.
    void start_supervisor()
    {
        m_supervisor = ChildProcess::start(machine().bin_dir() + "/kovsvcd", { "--foreground" });
        ASSERT_TRUE(m_supervisor.started());
        ASSERT_EQ(m_supervisor.read_line(), "ready");
    }
    // A failed query gives a default ServiceState, which lets the eventually loops go on polling
    // instead of failing at the first error.
    ServiceState state()
    {
        auto s = service_manager().query_status(kWatchdogServiceName);
        return s.ok() ? s->state : ServiceState {};
    }

    ChildProcess m_supervisor;
};

} // namespace

// Registers the program, checks what that wrote, then unregisters it and checks that both the
// service and its AppID key are gone. The two switches are given with different prefixes, "/" and
// "-", so both forms are covered.
TEST_F(WatchdogServiceTest, RegisteredItIsAServiceOfItsOwnStartedOnDemandWithoutAnEventSource)
{
    ASSERT_EQ(ChildProcess::start(program(), { "/RegServer" }).wait(), 0);
    EXPECT_EQ(registry().get_string(Hive::ClassesRoot, kAppIdKey, "LocalService").value_or(""), "kovwdog");
    EXPECT_EQ(registry().get_string(Hive::ClassesRoot, kAppIdKey, "ServiceParameters").value_or(""), "-Service");
    // Follows from event_source being false in the service's configuration: no source key may
    // appear under the Application log.
    EXPECT_FALSE(registry()
                     .open_key(Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\kovwdog")
                     .ok());
    auto config = service_manager().open(kWatchdogServiceName);
    ASSERT_TRUE(config.ok()) << config.error().message;
    EXPECT_EQ(config->display_name, "kovwdog");
    EXPECT_EQ(config->binary_path, program());
    EXPECT_EQ(config->type, ServiceType::OwnProcess);
    EXPECT_EQ(config->start_type, ServiceStartType::OnDemand);
    EXPECT_EQ(config->dependencies, std::vector<std::string> { kAlwaysRunningService });
    EXPECT_EQ(config->account, kLocalSystemAccount);

    ASSERT_EQ(ChildProcess::start(program(), { "-UnregServer" }).wait(), 0);
    EXPECT_EQ(service_manager().open(kWatchdogServiceName).error().code, ErrorCode::NotFound);
    EXPECT_FALSE(registry().open_key(Hive::ClassesRoot, kAppIdKey).ok());
}

// Takes one service run through start, pause, interrogate, continue, an unknown code and stop. The
// order matters: the beat count is compared around the continue, and the log is read only after
// the service has stopped.
TEST_F(WatchdogServiceTest, AsAServiceEachControlDoesItsPartAndIsReportedWithIdZero)
{
    SettingsStore().SetEngineRunning(1); // beats only while an engine is said to run
    start_supervisor();
    // The "-Service" run registers the program and exits with 0; the service itself is started by
    // name on the next line.
    ASSERT_EQ(ChildProcess::start(program(), { "-Service" }).wait(), 0);
    ASSERT_TRUE(service_manager().start(kWatchdogServiceName).ok());
    ASSERT_TRUE(eventually([&] { return state() == ServiceState::Running; }));
    ASSERT_TRUE(eventually([&] { return beats() >= 1; }));

    // Pause stops the worker, continue starts it again: a beat at once.
    ASSERT_TRUE(service_manager().control(kWatchdogServiceName, control_code(ServiceControl::Pause)).ok());
    ASSERT_TRUE(service_manager().control(kWatchdogServiceName, control_code(ServiceControl::Interrogate)).ok());
    // Taken while the worker is paused, so a higher count later must come from the worker that
    // Continue started. That worker beats before its first pause, so the test need not wait five
    // seconds for it.
    size_t before = beats();
    ASSERT_TRUE(service_manager().control(kWatchdogServiceName, control_code(ServiceControl::Continue)).ok());
    EXPECT_TRUE(eventually([&] { return beats() > before; }));

    (void)service_manager().control(kWatchdogServiceName, 200);
    EXPECT_TRUE(eventually([&] { return events().find("kovwdog 0 Bad service request") != std::string::npos; }))
        << events();

    ASSERT_TRUE(service_manager().stop(kWatchdogServiceName).ok());
    ASSERT_TRUE(eventually([&] { return state() == ServiceState::Stopped; }));
    std::string log = events();
    EXPECT_NE(log.find("kovwdog 0 Service started"), std::string::npos) << log;
    EXPECT_NE(log.find("kovwdog 0 Service stopped"), std::string::npos) << log;
    // Id 5 must not appear: the watchdog's reports all carry id 0 and their own plain text.
    EXPECT_EQ(log.find("kovwdog 5 "), std::string::npos) << "a report from the engine's message table: " << log;
}

// Without a supervisor the same reports arrive as lines on the program's output, and clearing the
// engine flag is enough to end it with status 0.
TEST_F(WatchdogServiceTest, AsAPlainProcessItReportsOnItsOutputAndEndsWithTheEngine)
{
    SettingsStore().SetEngineRunning(1);
    auto watchdog = ChildProcess::start(program(), {});
    ASSERT_EQ(watchdog.read_line(), "Service started");
    ASSERT_TRUE(eventually([&] { return beats() >= 1; }));
    // The worker sees the cleared flag after its current pause of up to five seconds, makes one
    // more beat and then asks the host to stop.
    SettingsStore().SetEngineRunning(0);
    int status = -1;
    ASSERT_TRUE(watchdog.has_ended(status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(watchdog.read_line(), "Service stopped");
}
