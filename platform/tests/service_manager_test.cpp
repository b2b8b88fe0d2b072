// The service manager over the built-in supervisor, with real processes: the
// supervisor (kovsvcd) runs as a child of the test on the test's machine, and
// the service is the test_service helper.
#include "platform/event_log.h"
#include "platform/service_manager.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <functional>
#include <sstream>
#include <thread>

using namespace kov::platform;
using kov::testing::ChildProcess;
using kov::testing::helper_path;
using kov::testing::Identity;
using kov::testing::run_helper;
using kov::testing::running_as_root;

namespace {

constexpr char kService[] = "kovtestsvc";
// Goes into the machine's profile, where it makes system time pass 20 times as fast as real time.
constexpr int kTimeScale = 20;
// 20 s of system time: 1 s of real time at the machine's time scale.
constexpr Millis kRestartDelay { 20000 };

// A file that does not exist gives an empty list, so a test can count the lines of a service that
// has never written its record.
std::vector<std::string> lines_of_file(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// rfind with position 0 can match only at the start of the line, so a word further along does not
// count.
std::vector<std::string> lines_starting(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const auto& line : lines) {
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    }
    return found;
}

// Evaluates the expression once and shows its error on failure. ASSERT_TRUE returns from the
// enclosing function, so this fits only functions that return void; the do/while makes it a single
// statement that can be the body of an unbraced loop.
#define ASSERT_OK(expr)                                                  \
    do {                                                                 \
        auto _result = (expr);                                           \
        ASSERT_TRUE(_result.ok()) << #expr << ": " << _result.error().message; \
    } while (0)

// Whether the process runs (a zombie that nobody reaped has ended).
bool is_alive(pid_t pid)
{
    // The state letter stands two characters behind the last ')', because the command name in
    // parentheses may itself contain one. For a process that is gone the file cannot be opened,
    // the text stays empty and the answer is false.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

using kov::testing::eventually;
using kov::testing::read_file;

// Gives each test a machine with a running supervisor. Two views are compared throughout: the
// status the service manager reports, and the lines the test service writes to m_record about its
// own start, controls and end.
class BuiltinServiceTest : public kov::testing::MachineTest {
protected:
    // Selects the built-in back-end, and an event log kept in a file so that the tests can read
    // its lines.
    std::string profile_text() const override
    {
        return "service_backend = builtin\ntime_scale = " + std::to_string(kTimeScale) + "\neventlog = file\n";
    }

    // The base class goes first because the record lies under the machine's root. Without root the
    // skip returns before a supervisor is started.
    void SetUp() override
    {
        MachineTest::SetUp();
        m_record = machine().root() + "/service.record";
        if (!running_as_root())
            GTEST_SKIP() << "the service manager runs as root";
        start_supervisor();
    }

    // The supervisor runs on this machine, so it has to end before the machine is taken down.
    void TearDown() override
    {
        stop_supervisor();
        MachineTest::TearDown();
    }

    // Waits for the "ready" line, so that no request is made before the supervisor can answer.
    // Tests call it again after ending the first supervisor, to see what the next one does with
    // the same machine.
    void start_supervisor()
    {
        m_supervisor = ChildProcess::start(machine().bin_dir() + "/kovsvcd", { "--foreground" });
        ASSERT_TRUE(m_supervisor.started());
        ASSERT_EQ(m_supervisor.read_line(), "ready");
    }

    // Ends the supervisor the way the system does, which stops its services first.
    int stop_supervisor()
    {
        // Covers a skipped test, whose SetUp returned before there was a supervisor to end.
        if (!m_supervisor.started())
            return -1;
        return m_supervisor.end();
    }

    std::string record_path() const { return m_record; }

    // The record's path is the first argument and the options in `extra` follow it. The start type
    // is left alone; tests that need an automatic service set it themselves.
    ServiceConfig test_service(std::vector<std::string> extra = {}) const
    {
        ServiceConfig config;
        config.name = kService;
        config.display_name = "KOVRA test service";
        config.binary_path = helper_path("test_service");
        config.arguments = { m_record };
        config.arguments.insert(config.arguments.end(), extra.begin(), extra.end());
        config.dependencies = { kAlwaysRunningService };
        return config;
    }

    std::vector<std::string> record() const { return lines_of_file(m_record); }

    // An ASSERT cannot be used in a function that returns a value, so a failed query is noted with
    // EXPECT and a default status is returned in its place.
    ServiceStatus status_of(const std::string& name = kService)
    {
        auto status = service_manager().query_status(name);
        EXPECT_TRUE(status.ok()) << status.error().message;
        return status.ok() ? *status : ServiceStatus {};
    }

    // Polls, because a start or stop may return before the service has reached its new state. It
    // says only that the state was seen once, not that it lasts.
    bool reaches(ServiceState state, const std::string& name = kService)
    {
        return eventually([&] { return status_of(name).state == state; });
    }

    // Kills a second service with the same restart delay and waits for the
    // supervisor to restart it. A restart it owed the first service falls
    // due before this one, in the same loop, so it has happened by then.
    void witness_a_later_restart()
    {
        // The witness writes to a record of its own, so its "running" lines do not add to those
        // counted for the first service.
        auto witness = test_service();
        witness.name = "kovwitnesssvc";
        witness.arguments = { machine().root() + "/witness.record" };
        ASSERT_OK(service_manager().install(witness));
        ASSERT_OK(service_manager().set_failure_actions(witness.name, FailureActions { kRestartDelay, std::nullopt }));
        ASSERT_OK(service_manager().start(witness.name));
        ASSERT_TRUE(reaches(ServiceState::Running, witness.name));
        pid_t first = status_of(witness.name).pid;
        ASSERT_EQ(::kill(first, SIGKILL), 0);
        ASSERT_TRUE(eventually([&] {
            auto status = status_of(witness.name);
            // The changed pid is what shows the restart: just after the kill the supervisor may
            // still report the old process as running.
            return status.state == ServiceState::Running && status.pid != first;
        }));
    }

    ChildProcess m_supervisor;
    std::string m_record;
};

} // namespace

TEST_F(BuiltinServiceTest, AServiceIsInstalledStartedStoppedAndRemoved)
{
    auto& manager = service_manager();
    ASSERT_OK(manager.install(test_service()));
    // Installing only records the service; it does not start it.
    EXPECT_EQ(status_of().state, ServiceState::Stopped);

    ASSERT_OK(manager.start(kService));
    ASSERT_TRUE(reaches(ServiceState::Running));
    ServiceStatus running = status_of();
    EXPECT_GT(running.pid, 0);
    // The pid the service wrote about itself must be the one the supervisor reports, and there
    // must be a single such line.
    EXPECT_EQ(lines_starting(record(), "running"), std::vector<std::string> { "running " + std::to_string(running.pid) });
    // The name is matched without regard to case, and a second start is refused instead of
    // creating a second process.
    auto again = manager.start("KOVTESTSVC");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code, ErrorCode::AlreadyExists);

    ASSERT_OK(manager.stop(kService));
    ASSERT_TRUE(reaches(ServiceState::Stopped));
    // A pid of 0 stands for no process.
    EXPECT_EQ(status_of().pid, 0);
    auto lines = record();
    // Control 1 is the Windows stop code. Together with the "stopped" line from the same pid it
    // shows that the service was asked to end and did so itself.
    EXPECT_EQ(lines_starting(lines, "control"), std::vector<std::string> { "control 1" });
    EXPECT_EQ(lines_starting(lines, "stopped"), std::vector<std::string> { "stopped " + std::to_string(running.pid) });

    // Stopping a stopped service only reports it stopped.
    auto stopped = manager.stop(kService);
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(stopped->state, ServiceState::Stopped);

    ASSERT_OK(manager.remove(kService));
    // Once removed, the name is unknown to opening, querying and starting alike.
    EXPECT_EQ(manager.open(kService).error().code, ErrorCode::NotFound);
    EXPECT_EQ(manager.query_status(kService).error().code, ErrorCode::NotFound);
    EXPECT_EQ(manager.start(kService).error().code, ErrorCode::NotFound);
}

TEST_F(BuiltinServiceTest, AServiceRunsInSessionZeroWithACleanEnvironmentAndNoneOfTheManagersDescriptors)
{
    ASSERT_OK(service_manager().install(test_service()));
    ASSERT_OK(service_manager().start(kService));
    ASSERT_TRUE(reaches(ServiceState::Running));
    auto started = lines_starting(record(), "started");
    ASSERT_EQ(started.size(), 1u);
    std::istringstream fields(started[0]);
    std::string word, pid, session, descriptors, environment;
    // The line reads "started", pid, session, descriptors, environment names. The lists are joined
    // by commas without spaces, so each extraction takes a whole list.
    fields >> word >> pid >> session >> descriptors >> environment;
    EXPECT_EQ(session, "0");
    // Only the three standard descriptors may be open; a further number here would be one passed
    // on from the supervisor.
    EXPECT_EQ(descriptors, "0,1,2");
    EXPECT_EQ(environment, "KOVRA_MACHINE_ROOT,PATH");
}

TEST_F(BuiltinServiceTest, StopIsRepeatableAndOtherControlsReachTheService)
{
    // With two stops needed, the first leaves the service in StopPending and the second ends it,
    // which makes the state in between observable.
    ASSERT_OK(service_manager().install(test_service({ "--stops-needed", "2" })));
    ASSERT_OK(service_manager().start(kService));
    ASSERT_TRUE(reaches(ServiceState::Running));

    // 2, 3 and 4 are the Windows codes for pause, continue and interrogate; 130 lies in the range
    // from 128 to 255 left to services for their own use.
    for (auto control : { 2u, 3u, 4u, 130u })
        ASSERT_OK(service_manager().control(kService, control));
    ASSERT_OK(service_manager().stop(kService));
    ASSERT_TRUE(reaches(ServiceState::StopPending));
    ASSERT_OK(service_manager().stop(kService));
    ASSERT_TRUE(reaches(ServiceState::Stopped));

    // The exact list also fixes the order: the controls arrive as sent, and both stops arrive as
    // control 1.
    EXPECT_EQ(lines_starting(record(), "control"),
        (std::vector<std::string> { "control 2", "control 3", "control 4", "control 130", "control 1", "control 1" }));
    // The service has stopped by now, so there is no process to take the control and the request
    // is refused.
    auto other = service_manager().control(kService, 2);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().code, ErrorCode::InvalidArgument);
}

TEST_F(BuiltinServiceTest, AKilledServiceIsRestartedAfterItsDelayAndAStoppedOneIsNot)
{
    auto config = test_service();
    ASSERT_OK(service_manager().install(config));
    ASSERT_OK(service_manager().set_failure_actions(kService, FailureActions { kRestartDelay, std::nullopt }));
    ASSERT_OK(service_manager().start(kService));
    ASSERT_TRUE(reaches(ServiceState::Running));
    pid_t first = status_of().pid;

    // Taken before the kill, so the measured time cannot come out shorter than the delay really
    // was.
    auto killed_at = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
        auto status = status_of();
        return status.state == ServiceState::Running && status.pid != first;
    }));
    // The delay is honoured: 20 s of system time are 1 s of real time here.
    EXPECT_GE(std::chrono::steady_clock::now() - killed_at, std::chrono::milliseconds(900));
    // One line from the first start and one from the restart.
    EXPECT_EQ(lines_starting(record(), "running").size(), 2u);

    // A service that crashes by itself counts the same.
    pid_t second = status_of().pid;
    ASSERT_OK(service_manager().control(kService, 201));
    ASSERT_TRUE(eventually([&] {
        auto status = status_of();
        return status.state == ServiceState::Running && status.pid != second;
    }));

    ASSERT_OK(service_manager().stop(kService));
    ASSERT_TRUE(reaches(ServiceState::Stopped));
    // A failed assertion inside the helper returns only from the helper; this wrapper makes it end
    // the test as well.
    ASSERT_NO_FATAL_FAILURE(witness_a_later_restart());
    EXPECT_EQ(status_of().state, ServiceState::Stopped);
    // One start and two restarts, after the kill and after the crash. A fourth line would mean
    // that the requested stop had been taken for a failure.
    EXPECT_EQ(lines_starting(record(), "running").size(), 3u);

    auto events = lines_of_file(event_log_file_path());
    // One event for each unexpected end; the requested stop adds none. The witness was killed too,
    // but its event carries its own name and does not match this prefix.
    EXPECT_EQ(lines_starting(events, "kovsvcd 7031 The service kovtestsvc ended unexpectedly").size(), 2u);
}

TEST_F(BuiltinServiceTest, AServiceRemovedWhileRunningGoesOnButIsNeverRestarted)
{
    ASSERT_OK(service_manager().install(test_service()));
    ASSERT_OK(service_manager().set_failure_actions(kService, FailureActions { kRestartDelay, std::nullopt }));
    ASSERT_OK(service_manager().start(kService));
    ASSERT_TRUE(reaches(ServiceState::Running));
    // Read before the removal, since the test needs the pid afterwards to check on the process and
    // to kill it.
    pid_t pid = status_of().pid;

    ASSERT_OK(service_manager().remove(kService));
    EXPECT_TRUE(is_alive(pid));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Waits until the supervisor has noticed the end and dropped the service. Only then does the
    // witness prove anything about a restart that might still be owed.
    ASSERT_TRUE(eventually([&] { return service_manager().query_status(kService).error().code == ErrorCode::NotFound; }));
    ASSERT_NO_FATAL_FAILURE(witness_a_later_restart());
    // Still only the line from the first start, although a restart delay was set before the
    // removal.
    EXPECT_EQ(lines_starting(record(), "running").size(), 1u);
}

TEST_F(BuiltinServiceTest, AProgramStartedByHandRunsAsAPlainProcess)
{
    ASSERT_OK(service_manager().install(test_service()));
    // Even while the supervisor runs and the service is installed, the
    // supervisor does not own a process it did not start.
    auto [status, output] = run_helper("test_service", { record_path() });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "plain\n");

    stop_supervisor();
    auto [status_alone, output_alone] = run_helper("test_service", { record_path() });
    EXPECT_EQ(output_alone, "plain\n");
    // The plain runs were given the same record path, yet neither wrote a "running" line, so the
    // program never acted as a service.
    EXPECT_EQ(lines_starting(record(), "running").size(), 0u);
}

TEST_F(BuiltinServiceTest, TheRunCommandStartsTheAutomaticServicesWithWhatTheyDependOn)
{
    auto helper = test_service();
    helper.name = "kovhelpersvc";
    helper.arguments = { machine().root() + "/helper.record" };
    ASSERT_OK(service_manager().install(helper));
    auto automatic = test_service();
    automatic.start_type = ServiceStartType::Automatic;
    // The dependency is named in another case than it was installed with and must still be found.
    automatic.dependencies = { kAlwaysRunningService, "KOVHELPERSVC" };
    ASSERT_OK(service_manager().install(automatic));

    // A second start of the service manager asks the running one.
    auto run_command = ChildProcess::start(machine().bin_dir() + "/kovsvcd", {});
    // The output is collected before the exit status is checked, so that a failure can show it.
    auto output = run_command.output();
    ASSERT_EQ(run_command.wait(), 0) << output;
    ASSERT_TRUE(reaches(ServiceState::Running));
    ASSERT_TRUE(reaches(ServiceState::Running, "kovhelpersvc"));
    // This service is reported as running although the test never installed or started it.
    EXPECT_EQ(status_of(kAlwaysRunningService).state, ServiceState::Running);

    // And a supervisor that starts starts them.
    EXPECT_EQ(stop_supervisor(), 0);
    // A status can be asked for without a supervisor, and every installed service then counts as
    // stopped.
    EXPECT_EQ(status_of().state, ServiceState::Stopped);
    EXPECT_EQ(lines_starting(record(), "stopped").size(), 1u);
    // No start is requested this time: the new supervisor has to find the definitions on the
    // machine and start the automatic service and its dependency by itself.
    start_supervisor();
    ASSERT_TRUE(reaches(ServiceState::Running));
    ASSERT_TRUE(reaches(ServiceState::Running, "kovhelpersvc"));
}

TEST_F(BuiltinServiceTest, ARebootStopsEveryServiceAndStartsTheAutomaticOnesAgain)
{
    auto config = test_service();
    config.start_type = ServiceStartType::Automatic;
    ASSERT_OK(service_manager().install(config));
    // The supervisor was already running when the service was installed, so this first start has
    // to be requested.
    ASSERT_OK(service_manager().start(kService));
    ASSERT_TRUE(reaches(ServiceState::Running));
    pid_t before = status_of().pid;

    ASSERT_OK(service_manager().reboot());
    ASSERT_TRUE(eventually([&] {
        auto status = status_of();
        // Right after the request the old process may still be seen running, so the test waits for
        // a different pid.
        return status.state == ServiceState::Running && status.pid != before;
    }));
    // The "stopped" line shows that the reboot let the service end by itself, as a killed process
    // could not have written it.
    EXPECT_EQ(lines_starting(record(), "stopped").size(), 1u);
    EXPECT_EQ(lines_starting(lines_of_file(event_log_file_path()), "kovsvcd 1074 ").size(), 1u);
}

TEST_F(BuiltinServiceTest, AnyoneMayAskForAStatusButOnlyRootStartsOrStops)
{
    ASSERT_OK(service_manager().install(test_service()));
    // A user id and group id other than root's, with no further groups.
    const Identity user { 5001, 5001, {} };
    EXPECT_EQ(run_helper("service_client", { "status", kService }, user).second, "ok stopped\n");
    EXPECT_EQ(run_helper("service_client", { "start", kService }, user).second, "error access denied\n");
    // The refused start must also have had no effect, which the reported state shows better than
    // the error text alone.
    EXPECT_EQ(status_of().state, ServiceState::Stopped);

    ASSERT_OK(service_manager().start(kService));
    ASSERT_TRUE(reaches(ServiceState::Running));
    EXPECT_EQ(run_helper("service_client", { "status", kService }, user).second, "ok running\n");
    EXPECT_EQ(run_helper("service_client", { "stop", kService }, user).second, "error access denied\n");
    EXPECT_EQ(status_of().state, ServiceState::Running);
}

TEST_F(BuiltinServiceTest, ServicesEndWithTheirManager)
{
    ASSERT_OK(service_manager().install(test_service()));
    ASSERT_OK(service_manager().start(kService));
    ASSERT_TRUE(reaches(ServiceState::Running));
    pid_t pid = status_of().pid;

    EXPECT_EQ(stop_supervisor(), 0);
    // Checked at once and without polling: the supervisor must not exit before its services have
    // ended.
    EXPECT_FALSE(is_alive(pid));
    auto lines = record();
    EXPECT_EQ(lines_starting(lines, "control"), std::vector<std::string> { "control 1" });
    EXPECT_EQ(lines_starting(lines, "stopped").size(), 1u);

    // Without its manager nothing runs, and nothing can be started.
    EXPECT_EQ(status_of().state, ServiceState::Stopped);
    // Starting needs a supervisor, unlike asking for a status, which was still answered just
    // above.
    EXPECT_EQ(service_manager().start(kService).error().code, ErrorCode::NotFound);
}

TEST_F(BuiltinServiceTest, AServiceOutlivesAManagerThatDiesAndTheNextOneTakesItOver)
{
    ASSERT_OK(service_manager().install(test_service()));
    ASSERT_OK(service_manager().start(kService));
    ASSERT_TRUE(reaches(ServiceState::Running));
    pid_t pid = status_of().pid;

    // SIGKILL leaves the supervisor no chance to stop its services, unlike stop_supervisor().
    m_supervisor.kill(SIGKILL);
    m_supervisor.wait();
    start_supervisor();
    // The same process, running, under the new manager: no second one.
    ASSERT_TRUE(reaches(ServiceState::Running));
    EXPECT_EQ(status_of().pid, pid);
    EXPECT_TRUE(is_alive(pid));
    EXPECT_TRUE(lines_starting(record(), "stopped").empty());
    // Each process of the service writes one "started" line, so a single line rules out a second
    // process that was started and then replaced.
    EXPECT_EQ(lines_starting(record(), "started").size(), 1u);

    // It obeys its new manager, which sees it end.
    ASSERT_OK(service_manager().stop(kService));
    ASSERT_TRUE(reaches(ServiceState::Stopped));
    // The reported state may change slightly before the process is gone, so its end is polled for.
    ASSERT_TRUE(eventually([&] { return !is_alive(pid); }));
    EXPECT_EQ(lines_starting(record(), "stopped").size(), 1u);
}

TEST_F(BuiltinServiceTest, AServiceThatEndsAtItsStartIsReportedWithItsStatusAndLastOutput)
{
    auto config = test_service();
    config.binary_path = "/bin/sh";
    // The shell never reports itself as a running service and ends with status 3. One line goes to
    // each output stream, because the event must contain both, joined by " | ".
    config.arguments = { "-c", "echo first line; echo 'cannot open the settings' >&2; exit 3" };
    ASSERT_OK(service_manager().install(config));
    ASSERT_OK(service_manager().start(kService));
    std::string log;
    ASSERT_TRUE(eventually([&] {
        // Assigned inside the poll, so that a timeout prints the log as it was last read.
        log = read_file(event_log_file_path());
        return log.find("kovsvcd 7000 ") != std::string::npos;
    })) << log;
    EXPECT_NE(log.find("The service " + std::string(kService) + " could not start: it ended with exit status 3 before it ran."
                  " Its last output: first line | cannot open the settings"),
        std::string::npos)
        << log;
}
