// The service manager over systemd, against the stand-in systemctl that a
// test machine provides: which units it writes and which verbs it calls.
#include "platform/service_manager.h"
#include "platform/systemd_units.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace kov::platform;
using kov::testing::running_as_root;

namespace {

constexpr char kSystemdTestService[] = "kovtestsvc";
// The unit name is the service name between "kovra-" and ".service", so the two constants have to
// change together.
constexpr char kUnit[] = "kovra-kovtestsvc.service";

using kov::testing::read_file;

// Compares whole lines. A plain substring search would also accept "After=kovra-kovother.service"
// with a further unit behind it, which is just what the dependency check must rule out.
bool has_line(const std::string& text, const std::string& line)
{
    std::istringstream lines(text);
    for (std::string item; std::getline(lines, item);) {
        if (item == line)
            return true;
    }
    return false;
}

// Gives each test a machine whose profile selects systemd and whose systemctl is a small shell
// script. Script and test talk through two files under the machine's root: the script appends its
// arguments to systemctl.calls, and a test writes systemctl.show to decide which state the manager
// will read.
class SystemdServiceTest : public kov::testing::MachineTest {
protected:
    std::string profile_text() const override { return "service_backend = systemd\n"; }

    void SetUp() override
    {
        MachineTest::SetUp();
        // Must be set before install_systemctl, because the paths written into the script are
        // built from it.
        m_root = machine().root();
        // The profile, which chooses systemd, counts only when root owns it.
        if (!running_as_root())
            GTEST_SKIP() << "the machine's profile needs root";
        install_systemctl(0);
    }

    // A systemctl that records its arguments, answers "show" from a file and
    // ends with `exit_status`.
    void install_systemctl(int exit_status)
    {
        std::string folder = machine().root() + "/usr/bin";
        std::filesystem::create_directories(folder);
        std::string path = folder + "/systemctl";
        // Opening the stream truncates the file, so a second call replaces the script, for
        // instance with one that fails. "$*" joins the arguments with blanks, which gives one line
        // per call. A missing show file is no error: the script then prints nothing and still ends
        // with the chosen status.
        std::ofstream(path) << "#!/bin/sh\n"
                            << "echo \"$*\" >> '" << calls_path() << "'\n"
                            << "if [ \"$1\" = show ]; then cat '" << show_path() << "' 2>/dev/null; fi\n"
                            << "exit " << exit_status << "\n";
        ::chmod(path.c_str(), 0755);
    }

    std::string calls_path() const { return m_root + "/systemctl.calls"; }
    std::string show_path() const { return m_root + "/systemctl.show"; }
    std::string unit_path() const { return m_root + "/etc/systemd/system/" + kUnit; }

    // Removes the file after reading it, so a call returns only what was recorded since the one
    // before. Comparing the result therefore also proves that no further systemctl call was made
    // in between.
    std::vector<std::string> calls()
    {
        std::vector<std::string> lines;
        std::istringstream text(read_file(calls_path()));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        std::remove(calls_path().c_str());
        return lines;
    }

    ServiceConfig config()
    {
        ServiceConfig config;
        config.name = kSystemdTestService;
        config.display_name = kSystemdTestService;
        config.binary_path = machine().bin_dir() + "/kovtestsvc";
        // Both arguments need care in a unit file: the blank requires quotes, and a percent sign
        // starts a specifier in systemd, so it has to be written twice.
        config.arguments = { "a b", "100%" };
        config.start_type = ServiceStartType::Automatic;
        config.dependencies = { kAlwaysRunningService, "kovother" };
        return config;
    }

    std::string m_root;
};

} // namespace

TEST_F(SystemdServiceTest, InstallWritesTheUnitAndEnablesAnAutomaticService)
{
    auto& manager = service_manager();
    ASSERT_TRUE(manager.install(config()).ok());
    // systemd reads new unit files on daemon-reload, so the reload comes before the unit is
    // enabled by name.
    EXPECT_EQ(calls(), (std::vector<std::string> { "daemon-reload", std::string("enable ") + kUnit }));

    auto unit = read_file(unit_path());
    EXPECT_TRUE(has_line(unit, "ExecStart=\"" + machine().bin_dir() + "/kovtestsvc\" \"a b\" \"100%%\"")) << unit;
    EXPECT_TRUE(has_line(unit, "Environment=\"KOVRA_MACHINE_ROOT=" + machine().root() + "\"")) << unit;
    EXPECT_TRUE(has_line(unit, "Type=notify")) << unit;
    // "RPCSS" is always there: only the service's own dependency is a unit.
    EXPECT_TRUE(has_line(unit, "After=kovra-kovother.service")) << unit;
    EXPECT_TRUE(has_line(unit, "Requires=kovra-kovother.service")) << unit;
    EXPECT_TRUE(has_line(unit, "WantedBy=multi-user.target")) << unit;
    EXPECT_TRUE(has_line(unit, "Restart=no")) << unit;

    // Installed in lower case and opened in upper case: service names are matched without regard
    // to case.
    auto recorded = manager.open("KOVTESTSVC");
    ASSERT_TRUE(recorded.ok());
    // Both dependencies come back, including the one that has no line in the unit, so the record
    // keeps more than the After and Requires lines show.
    EXPECT_EQ(recorded->dependencies, config().dependencies);
}

TEST_F(SystemdServiceTest, DescriptionAndFailureActionsRewriteTheUnit)
{
    auto& manager = service_manager();
    auto on_demand = config();
    // An on-demand service is written and loaded but not enabled, so there is one call only and no
    // WantedBy line in the unit.
    on_demand.start_type = ServiceStartType::OnDemand;
    ASSERT_TRUE(manager.install(on_demand).ok());
    EXPECT_EQ(calls(), std::vector<std::string> { "daemon-reload" });
    EXPECT_FALSE(has_line(read_file(unit_path()), "WantedBy=multi-user.target"));

    ASSERT_TRUE(manager.set_description(kSystemdTestService, "KOVRA alarm engine").ok());
    ASSERT_TRUE(manager.set_failure_actions(kSystemdTestService, FailureActions { Millis(60000), std::nullopt }).ok());
    // Each of the two changes rewrites the unit and is followed by its own reload.
    EXPECT_EQ(calls(), (std::vector<std::string> { "daemon-reload", "daemon-reload" }));
    auto unit = read_file(unit_path());
    EXPECT_TRUE(has_line(unit, "Description=KOVRA alarm engine")) << unit;
    EXPECT_TRUE(has_line(unit, "Restart=on-failure")) << unit;
    // The delay of 60000 ms is written in whole seconds.
    EXPECT_TRUE(has_line(unit, "RestartSec=60s")) << unit;
    // Zero switches off systemd's limit on starts within an interval, so repeated failures do not
    // make it give up restarting.
    EXPECT_TRUE(has_line(unit, "StartLimitIntervalSec=0")) << unit;

    auto recorded = manager.open(kSystemdTestService);
    ASSERT_TRUE(recorded.ok());
    EXPECT_EQ(recorded->description, "KOVRA alarm engine");
    EXPECT_EQ(recorded->failure_actions, (FailureActions { Millis(60000), std::nullopt }));
}

TEST_F(SystemdServiceTest, StartStopAndRemoveGoThroughSystemctl)
{
    auto& manager = service_manager();
    ASSERT_TRUE(manager.install(config()).ok());
    // Throws away the calls made by install, so that the comparison below begins with the first
    // start.
    calls();

    // The script does not change any state when told to start or stop, so the test writes by hand
    // what the next "show" will answer.
    std::ofstream(show_path()) << "ActiveState=inactive\nSubState=dead\nMainPID=0\nExecMainStatus=0\n";
    ASSERT_TRUE(manager.start(kSystemdTestService).ok());
    std::ofstream(show_path()) << "ActiveState=active\nSubState=running\nMainPID=4321\nExecMainStatus=0\n";
    EXPECT_EQ(manager.start(kSystemdTestService).error().code, ErrorCode::AlreadyExists);
    auto stopping = manager.stop(kSystemdTestService);
    ASSERT_TRUE(stopping.ok());
    EXPECT_EQ(stopping->pid, 4321);
    ASSERT_TRUE(manager.stop(kSystemdTestService).ok());

    std::string show = std::string("show --property=LoadState,ActiveState,SubState,MainPID,ExecMainStatus ") + kUnit;
    // Start asks for the state before it acts, and stop asks after it has acted. The first start
    // gives show and start; the second finds the unit active and ends after show with
    // AlreadyExists; each stop gives stop and show, which is where the pid 4321 comes from. With
    // --no-block, systemctl returns without waiting for the job to finish.
    EXPECT_EQ(calls(),
        (std::vector<std::string> { show, std::string("start --no-block ") + kUnit, show,
            std::string("stop --no-block ") + kUnit, show, std::string("stop --no-block ") + kUnit, show }));

    ASSERT_TRUE(manager.remove(kSystemdTestService).ok());
    EXPECT_EQ(calls(), (std::vector<std::string> { std::string("disable ") + kUnit, "daemon-reload" }));
    struct stat st {};
    // A stat that fails shows that the unit file itself is gone, not just the manager's record of
    // the service.
    EXPECT_NE(::stat(unit_path().c_str(), &st), 0);
    EXPECT_EQ(manager.open(kSystemdTestService).error().code, ErrorCode::NotFound);

    ASSERT_TRUE(manager.reboot().ok());
    EXPECT_EQ(calls(), std::vector<std::string> { "reboot" });
}

TEST_F(SystemdServiceTest, TheUnitsStateReadsAsTheServiceState)
{
    ASSERT_TRUE(service_manager().install(config()).ok());
    struct Case {
        std::string show;
        ServiceState state;
        pid_t pid;
    };
    // ActiveState alone does not decide. "activating" means StartPending with the substate
    // "start", but Stopped with "auto-restart", where the unit waits for its next start and has no
    // process. An answer without any known property also reads as Stopped with pid 0, not as an
    // error.
    const Case cases[] = {
        { "ActiveState=active\nSubState=running\nMainPID=77\n", ServiceState::Running, 77 },
        { "ActiveState=activating\nSubState=start\nMainPID=78\n", ServiceState::StartPending, 78 },
        { "ActiveState=deactivating\nSubState=stop-sigterm\nMainPID=79\n", ServiceState::StopPending, 79 },
        { "ActiveState=failed\nSubState=failed\nMainPID=0\nExecMainStatus=3\n", ServiceState::Stopped, 0 },
        { "ActiveState=activating\nSubState=auto-restart\nMainPID=0\n", ServiceState::Stopped, 0 },
        { "garbage\n", ServiceState::Stopped, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.show);
        std::ofstream(show_path()) << c.show;
        auto status = service_manager().query_status(kSystemdTestService);
        ASSERT_TRUE(status.ok()) << status.error().message;
        EXPECT_EQ(status->state, c.state);
        EXPECT_EQ(status->pid, c.pid);
    }
    // The show file still holds the last row, which would read as Stopped, so this Running does
    // not come from systemctl's answer.
    EXPECT_EQ(service_manager().query_status(kAlwaysRunningService)->state, ServiceState::Running);
}

TEST_F(SystemdServiceTest, AFailingSystemctlLeavesNothingInstalled)
{
    // Replaces the script from SetUp with one that records its calls but ends with 1. Install must
    // then undo its work, leaving neither a record nor a unit file behind.
    install_systemctl(1);
    auto installed = service_manager().install(config());
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(service_manager().open(kSystemdTestService).error().code, ErrorCode::NotFound);
    struct stat st {};
    EXPECT_NE(::stat(unit_path().c_str(), &st), 0);
}

TEST_F(SystemdServiceTest, ATestMachineWithoutItsOwnSystemctlNeverCallsTheSystemsOne)
{
    // Takes away the script from SetUp. Falling back to the systemctl of the host would act on the
    // real system, so install has to fail with NotFound and leave no record.
    std::remove((machine().root() + "/usr/bin/systemctl").c_str());
    auto installed = service_manager().install(config());
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().code, ErrorCode::NotFound);
    EXPECT_EQ(service_manager().open(kSystemdTestService).error().code, ErrorCode::NotFound);
}

// Uses no fixture, since the function works on the text alone; it therefore needs neither a
// machine nor root.
TEST(SystemdUnits, OnlyOurUnitsInTheSystemSliceNameAService)
{
    struct Case {
        std::string cgroup;
        std::optional<std::string> service;
    };
    // A name is found only if a path is exactly /system.slice/kovra-NAME.service. The second row
    // shows that the match may stand on any line, here that of the named systemd hierarchy, while
    // the last line is just the root. A unit in a user's slice, one without the prefix, a group
    // below the unit and a name with a slash in it give no service.
    const Case cases[] = {
        { "0::/system.slice/kovra-kovengnt.service\n", "kovengnt" },
        { "12:pids:/x\n1:name=systemd:/system.slice/kovra-kovhttp.service\n0::/\n", "kovhttp" },
        { "0::/user.slice/user-1000.slice/user@1000.service/app.slice/kovra-kovengnt.service\n", std::nullopt },
        { "0::/system.slice/kovengnt.service\n", std::nullopt },
        { "0::/system.slice/kovra-kovengnt.service/child\n", std::nullopt },
        { "0::/system.slice/kovra-../x.service\n", std::nullopt },
        { "0::/\n", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cgroup);
        EXPECT_EQ(service_of_cgroup(c.cgroup), c.service);
    }
}
