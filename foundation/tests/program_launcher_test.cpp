/*
 * Starts real programs through ProgramLauncher and checks where they run, what environment they
 * get and what the error log says. A helper process first opens a session as its owner; the
 * launcher then starts a probe there, and the probe leaves a report file that the test reads back.
 * The fixture holds the release file, the report path and the session owners for the whole test.
 * Starting into another user's session needs root, so the tests are skipped without it.
 */
#include "foundation/program_launcher.h"

#include "foundation/history_logger.h"
#include "foundation/tests/store_test_support.h"
#include "platform/process_launch.h"
#include "platform/session_table.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/session_launch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace kov;
using namespace kov::testing;

namespace {

namespace fs = std::filesystem;

// What the started program found out about itself, as read from its report file.
struct ProbeReport {
    uid_t uid { 0 };
    uint32_t session { 0 };
    std::vector<std::string> environment; // sorted
};

// Takes a copy, so the caller's list keeps its order. Both sides of an environment comparison go
// through this, which makes order irrelevant while a missing or extra variable still shows.
std::vector<std::string> sorted(std::vector<std::string> items)
{
    std::sort(items.begin(), items.end());
    return items;
}

class ProgramLauncherTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        if (!running_as_root())
            GTEST_SKIP() << "starting programs into other users' sessions needs root";
        ASSERT_TRUE(platform::prepare_session_table().ok());
        m_release = machine().root() + "/release";
        // A variable in the test's own environment, the launcher's caller. If the launcher passed
        // that environment on, it would turn up in the report and break the comparison.
        m_report = machine().install_root() + "/console-report";
        ::setenv("KOVRA_TEST_PRIVATE", "caller only", 1);
    }

    void TearDown() override
    {
        // The file comes before the waits: the owners were told to stay for it, so waiting first
        // would block forever. TearDown also runs after a skip in SetUp, with no owners to wait
        // for.
        std::ofstream(m_release) << "";
        for (auto& child : m_owners)
            child.wait();
        ::unsetenv("KOVRA_TEST_PRIVATE");
        MachineTest::TearDown();
    }

    // A live owner of `session` with these display variables.
    void open_session(uint32_t session, const Identity& owner, const std::vector<std::string>& display)
    {
        std::vector<std::string> args { "stay", m_release };
        args.insert(args.end(), display.begin(), display.end());
        m_owners.push_back(start_helper_in_session(session, owner, "tray_request", args));
        // Reading this line holds the test until the owner is inside the session, so that the
        // session is live when the launcher looks for it.
        ASSERT_EQ(m_owners.back().read_line(), "entered");
    }

    // The probe, under a path of the test's choosing.
    std::string probe_at(const std::string& name)
    {
        std::string path = machine().bin_dir() + "/" + name;
        // Creating the link throws if the name already exists, so a name can be used once per
        // test. The folder it lies in must exist beforehand.
        fs::create_symlink(helper_path("console_probe"), path);
        return path;
    }

    std::optional<ProbeReport> wait_for_report()
    {
        if (!eventually([&] { return fs::exists(m_report); }))
            return std::nullopt;
        ProbeReport report;
        std::ifstream in(m_report);
        std::string line;
        while (std::getline(in, line)) {
            // rfind with position 0 matches only at the start of the line, and the substr offsets
            // are the lengths of the prefixes: 4 for uid= and env=, 8 for session=.
            if (line.rfind("uid=", 0) == 0)
                report.uid = uid_t(std::stoul(line.substr(4)));
            else if (line.rfind("session=", 0) == 0)
                report.session = uint32_t(std::stoul(line.substr(8)));
            else if (line.rfind("env=", 0) == 0)
                report.environment.push_back(line.substr(4));
        }
        report.environment = sorted(report.environment);
        return report;
    }

    static std::string step_line(const char* step, int error)
    {
        // The exact wording of a log line. CreateProcessAsUserW with ENOENT gives
        // "CreateProcessAsUserW failed with error 2: No such file or directory".
        return std::string(step) + " failed with error " + std::to_string(error) + ": " + ::strerrordesc_np(error);
    }

    std::string m_release;
    std::string m_report;
    std::vector<ChildProcess> m_owners;
};

} // namespace

TEST_F(ProgramLauncherTest, TheProgramRunsAsRootInTheSessionWithOnlyItsDisplay)
{
    constexpr uint32_t kSession = 21;
    open_session(kSession, Identity { 4501, 4501, {} }, { "DISPLAY=:7" });
    HistoryLogger history;
    ProgramLauncher launcher(history);
    ASSERT_TRUE(launcher.Start(probe_at("kovhis"), true, kSession));
    auto report = wait_for_report();
    ASSERT_TRUE(report) << error_log_text();
    // The session belongs to user 4501, yet the program runs as root: the launcher borrows the
    // session and its display, not the owner's identity.
    EXPECT_EQ(report->uid, 0u);
    EXPECT_EQ(report->session, kSession);
    auto expected = platform::clean_environment();
    expected.push_back("DISPLAY=:7");
    EXPECT_EQ(report->environment, sorted(expected));
    EXPECT_EQ(error_log_text(), "");
}

TEST_F(ProgramLauncherTest, AMissingProgramGivesExactlyOneLine)
{
    constexpr uint32_t kSession = 22;
    open_session(kSession, Identity { 4502, 4502, {} }, { "DISPLAY=:7" });
    HistoryLogger history;
    ProgramLauncher launcher(history);
    // No link was made for this name, so the failure comes from the start itself.
    EXPECT_FALSE(launcher.Start(machine().bin_dir() + "/kovhis", true, kSession));
    std::string log = error_log_text();
    // The first count covers failures of any step and the second this exact line; both being 1
    // rules out a second message.
    EXPECT_EQ(count_of(log, " failed with error "), 1u) << log;
    EXPECT_EQ(count_of(log, "CreateProcessAsUserW failed with error 2: No such file or directory"), 1u) << log;
}

// Each failing step logs its own line and the later steps still run; without
// the session the program starts in the caller's own with nobody's display.
struct LauncherStepCase {
    LaunchStep step;
    bool in_session;
    bool started;
};

// WithParamInterface adds the parameter to the existing fixture, so its session and report helpers
// are shared.
class ProgramLauncherStepTest : public ProgramLauncherTest, public ::testing::WithParamInterface<LauncherStepCase> { };

TEST_P(ProgramLauncherStepTest, AFailingStepIsLoggedAndTheLaterOnesRun)
{
    const auto& c = GetParam();
    constexpr uint32_t kSession = 23;
    open_session(kSession, Identity { 4503, 4503, {} }, { "DISPLAY=:7" });
    HistoryLogger history;
    // The launcher asks this function about each step. EIO makes the chosen step fail and 0 lets
    // the others proceed, so a failure can be placed without disturbing the system.
    ProgramLauncher launcher(history, [&](LaunchStep asked) { return asked == c.step ? EIO : 0; });
    EXPECT_EQ(launcher.Start(probe_at("kovhis"), true, kSession).has_value(), c.started);
    std::string log = error_log_text();
    EXPECT_EQ(count_of(log, step_line(launch_step_name(c.step), EIO)), 1u) << log;
    EXPECT_EQ(count_of(log, " failed with error "), 1u) << log;
    if (!c.started)
        return;
    auto report = wait_for_report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->uid, 0u);
    if (c.in_session) {
        EXPECT_EQ(report->session, kSession);
    } else {
        // With SetTokenInformation failing, the program never gets the session, and DISPLAY=:7
        // must be absent as well: a display from a session it is not in would be wrong.
        EXPECT_NE(report->session, kSession);
        EXPECT_EQ(report->environment, sorted(platform::clean_environment()));
    }
}

// Of these steps only CreateProcessAsUserW prevents the start. The three privilege steps leave
// even the session intact, and SetTokenInformation costs the session but not the start.
INSTANTIATE_TEST_SUITE_P(Steps, ProgramLauncherStepTest,
    ::testing::Values(LauncherStepCase { LaunchStep::OpenProcessToken, true, true },
        LauncherStepCase { LaunchStep::LookupPrivilegeValue, true, true },
        LauncherStepCase { LaunchStep::AdjustTokenPrivileges, true, true },
        LauncherStepCase { LaunchStep::SetTokenInformation, false, true },
        LauncherStepCase { LaunchStep::CreateProcessAsUserW, true, false }),
    [](const auto& info) { return std::string(launch_step_name(info.param.step)); });

TEST_F(ProgramLauncherTest, ACommandLineOverItsLimitIsRefusedNeverCut)
{
    constexpr uint32_t kSession = 24;
    open_session(kSession, Identity { 4504, 4504, {} }, {});
    HistoryLogger history;
    ProgramLauncher launcher(history);
    // Paths of 259 and 260 bytes.
    std::string folder = machine().bin_dir() + "/";
    // Pads the file name so that folder and name make 259 bytes together: a folder of 30 bytes
    // gets 229 letters. The folder's path has to be shorter than 259 bytes.
    std::string name_259 = std::string(259 - folder.size(), 'p');
    std::string longest = probe_at(name_259);
    ASSERT_EQ(longest.size(), kMaxCommandLine);
    std::string too_long = probe_at(name_259 + "x");
    // Cut to 259 bytes it would name the other program.
    ASSERT_TRUE(launcher.Start(too_long, true, kSession) == std::nullopt);
    EXPECT_EQ(count_of(error_log_text(), step_line("CreateProcessAsUserW", ENAMETOOLONG)), 1u) << error_log_text();
    // Both links lead to the probe, so a start under the shortened name would have left a report
    // here.
    EXPECT_FALSE(fs::exists(m_report));
    EXPECT_TRUE(launcher.Start(longest, true, kSession));
    EXPECT_TRUE(wait_for_report());
}

TEST_F(ProgramLauncherTest, APathWithBlanksStartsAsOneProgram)
{
    constexpr uint32_t kSession = 25;
    open_session(kSession, Identity { 4505, 4505, {} }, {});
    HistoryLogger history;
    ProgramLauncher launcher(history);
    // Blanks in the folder and in the file name: split at the first one, the command would name a
    // program ending in /History.
    fs::create_directory(machine().bin_dir() + "/History Viewer");
    std::string program = probe_at("History Viewer/kov his");
    ASSERT_TRUE(launcher.Start(program, true, kSession));
    auto report = wait_for_report();
    ASSERT_TRUE(report) << error_log_text();
    EXPECT_EQ(report->session, kSession);
}

TEST_F(ProgramLauncherTest, OnThe9xFamilyTheProgramStartsAndNothingIsLogged)
{
    // Written before the launcher is made and used. No session is opened, as this family starts
    // the program without one.
    machine().write_profile("platform = 9x\nmajor = 4\nminor = 10\n");
    HistoryLogger history;
    ProgramLauncher launcher(history);
    ASSERT_TRUE(launcher.Start(probe_at("kovhis"), false, 0));
    EXPECT_TRUE(wait_for_report());
    // A failed start is silent too: the caller learns of it only from the empty result, unlike on
    // Nt, where a line is logged.
    EXPECT_FALSE(launcher.Start(machine().bin_dir() + "/missing", false, 0));
    EXPECT_EQ(error_log_text(), "");
}
