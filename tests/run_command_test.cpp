// The run command's install step (scripts/install.sh, which run.sh calls after
// building) on a test machine, run again and again as users do: what runs
// stays running, a changed program is restarted once, a supervisor that died
// is replaced without a second engine, and where systemd is the init system
// the services become its units.
#include "engine/engine_service.h"
#include "platform/event_log.h"
#include "platform/proc_stat.h"
#include "platform/process_snapshot.h"
#include "platform/service_manager.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace kov;
using namespace kov::platform;
using kov::testing::ChildProcess;
using kov::testing::eventually;
using kov::testing::read_file;
using kov::testing::running_as_root;

namespace {

std::vector<pid_t> pids_of(const std::string& program)
{
    std::vector<pid_t> pids;
    auto found = find_processes(program);
    if (found.ok()) {
        for (const auto& process : *found)
            pids.push_back(process.pid);
    }
    return pids;
}

bool is_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

} // namespace

class RunCommandTest : public kov::testing::MachineTest {
protected:
    std::string profile_text() const override { return "service_backend = builtin\ntime_scale = 60\neventlog = file\n"; }

    void SetUp() override
    {
        MachineTest::SetUp();
        if (!running_as_root())
            GTEST_SKIP() << "the run command starts the services as root";
    }

    void TearDown() override
    {
        // The supervisor runs detached: end it the way the system does, which
        // stops the engine first.
        auto engines = pids_of(kEngineServiceName);
        for (pid_t pid : pids_of("kovsvcd"))
            ::kill(pid, SIGTERM);
        EXPECT_TRUE(eventually([&] {
            for (pid_t pid : engines) {
                if (is_alive(pid))
                    return false;
            }
            return pids_of("kovsvcd").empty();
        }));
        MachineTest::TearDown();
    }

    // The install step on this machine; its output.
    std::string run_command(int expected_status = 0)
    {
        auto child = ChildProcess::start("/bin/sh",
            { "-c", "exec \"$0\" \"$1\" 2>&1", std::string(KOVRA_SOURCE_DIR) + "/scripts/install.sh", KOVRA_BUILD_DIR });
        std::string said = child.output();
        EXPECT_EQ(child.wait(), expected_status) << said;
        return said;
    }

    // The one engine, the service's process. An engine that starts a
    // program is two processes of its name for a moment (the forked copy
    // before it executes the program): wait, bounded, until one is left.
    pid_t the_engine()
    {
        std::vector<pid_t> pids;
        ServiceStatus status;
        bool one = eventually([&] {
            pids = pids_of(kEngineServiceName);
            auto queried = service_manager().query_status(kEngineServiceName);
            status = queried.ok() ? *queried : ServiceStatus {};
            return pids.size() == 1 && status.state == ServiceState::Running && status.pid == pids.front();
        });
        EXPECT_TRUE(one) << "engines: " << described(pids) << "; the service: state " << int(status.state) << ", pid "
                         << status.pid;
        return pids.empty() ? 0 : pids.front();
    }

    // "pid (state, parent pid)" of each process.
    static std::string described(const std::vector<pid_t>& pids)
    {
        std::string text;
        for (pid_t pid : pids) {
            auto stat = read_proc_stat(pid);
            text += std::to_string(pid) + (stat.ok() ? std::string(" (") + stat->state + ", parent "
                    + std::to_string(stat->parent) + ") " : std::string(" (ended) "));
        }
        return text;
    }

    // A new build of the engine's program, put in place as an older install did.
    void change_installed_engine()
    {
        std::string program = machine().bin_dir() + "/" + kEngineServiceName;
        std::string changed = program + ".changed";
        std::filesystem::copy_file(program, changed);
        std::ofstream(changed, std::ios::app) << "changed";
        ::chmod(changed.c_str(), 0755);
        std::filesystem::rename(changed, program);
    }
};

TEST_F(RunCommandTest, RunAgainItLeavesTheEngineRunningAndRestartsItOnceForANewProgram)
{
    std::string first = run_command();
    EXPECT_NE(first.find("engine service installed"), std::string::npos) << first;
    EXPECT_NE(first.find("Data/Error.log"), std::string::npos) << first;
    std::string actions = read_file(machine().root() + "/usr/share/polkit-1/actions/org.kovra.startstop.policy");
    EXPECT_NE(actions.find(">" + machine().bin_dir() + "/kovstart<"), std::string::npos) << actions;
    EXPECT_NE(actions.find(">" + machine().bin_dir() + "/kovstop<"), std::string::npos) << actions;
    pid_t engine = the_engine();

    std::string second = run_command();
    EXPECT_NE(second.find("up to date"), std::string::npos) << second;
    EXPECT_EQ(second.find("installed again"), std::string::npos) << second;
    EXPECT_EQ(the_engine(), engine);

    change_installed_engine();
    std::string third = run_command();
    EXPECT_NE(third.find("stopped to run its new program"), std::string::npos) << third;
    pid_t restarted = the_engine();
    EXPECT_NE(restarted, engine);
    EXPECT_FALSE(is_alive(engine));

    run_command();
    EXPECT_EQ(the_engine(), restarted);
}

TEST_F(RunCommandTest, AfterTheSupervisorWasKilledTheNextRunTakesTheEngineOver)
{
    run_command();
    pid_t engine = the_engine();
    auto supervisors = pids_of("kovsvcd");
    ASSERT_EQ(supervisors.size(), 1u);
    ::kill(supervisors.front(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return !is_alive(supervisors.front()) || pids_of("kovsvcd").empty(); }));
    EXPECT_TRUE(is_alive(engine));

    run_command();
    EXPECT_EQ(the_engine(), engine);
    EXPECT_EQ(pids_of("kovsvcd").size(), 1u);
    EXPECT_NE(read_file(event_log_file_path()).find("kovsvcd 7036 took over kovengnt"), std::string::npos);
}

class RunCommandUnderSystemdTest : public RunCommandTest {
protected:
    std::string profile_text() const override { return "eventlog = file\n"; }

    void SetUp() override
    {
        RunCommandTest::SetUp();
        if (IsSkipped())
            return;
        // systemd as the init system: its run folder, and a systemctl that
        // records its calls and reports a unit running once it was started.
        std::string root = machine().root();
        std::filesystem::create_directories(root + "/run/systemd/system");
        std::filesystem::create_directories(root + "/usr/bin");
        std::string systemctl = root + "/usr/bin/systemctl";
        std::ofstream(systemctl) << "#!/bin/sh\n"
                                 << "echo \"$*\" >> '" << root << "/systemctl.calls'\n"
                                 << "case \"$1\" in\n"
                                 << "start) touch '" << root << "/systemctl.started' ;;\n"
                                 << "show) if [ -e '" << root << "/systemctl.started' ]; then\n"
                                 << "  printf 'LoadState=loaded\\nActiveState=active\\nSubState=running\\nMainPID=0\\n'\n"
                                 << "else printf 'LoadState=loaded\\nActiveState=inactive\\nSubState=dead\\nMainPID=0\\n'; fi ;;\n"
                                 << "esac\n";
        ::chmod(systemctl.c_str(), 0755);
    }

    void TearDown() override { MachineTest::TearDown(); }
};

TEST_F(RunCommandUnderSystemdTest, TheServicesBecomeUnitsThatStartAtBoot)
{
    std::string said = run_command();
    EXPECT_NE(read_file(machine().state_dir() + "/profile").find("service_backend = systemd"), std::string::npos);
    std::string unit = read_file(machine().root() + "/etc/systemd/system/kovra-kovengnt.service");
    EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Restart=on-failure"), std::string::npos) << unit;
    std::string calls = read_file(machine().root() + "/systemctl.calls");
    EXPECT_NE(calls.find("enable kovra-kovengnt.service"), std::string::npos) << calls;
    EXPECT_NE(calls.find("start --no-block kovra-kovengnt.service"), std::string::npos) << calls;
    EXPECT_TRUE(pids_of("kovsvcd").empty()) << said;
    EXPECT_NE(said.find("systemctl"), std::string::npos) << said;
}
