/*
 * Drives a started AlarmEngine through its named events and checks the traces it leaves: the
 * launched console, the log-in flags in the settings store and the error log. In the first fixture
 * a helper process in a chosen session makes the request, and a probe in the console's place
 * leaves a report that the test reads back. The second fixture covers help and the connection
 * wizard, whose events the test process sets itself. The engine answers in its own time, so each
 * test starts it, makes the request and then polls for an effect before it checks the rest.
 */
#include "engine/alarm_engine.h"
#include "engine/console_launch.h"
#include "engine/engine_events.h"
#include "engine/tests/engine_test_support.h"
#include "foundation/settings_store.h"
#include "platform/named_event.h"
#include "platform/process_launch.h"
#include "platform/session.h"
#include "platform/session_table.h"
#include "tests/support/session_launch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace kov;
using namespace kov::testing;
using platform::NamedEvent;
using platform::OpenMode;

namespace {

namespace fs = std::filesystem;

// The profile lists this id under admin_groups, so an Identity below counts as an administrator's
// by holding it among its groups.
constexpr gid_t kAdminGroup = 4300;
constexpr int32_t kUntouched = 5; // a log-in flag value no request writes

// What the console probe saw, parsed from its report. A field whose line is absent from the report
// keeps its default.
struct ConsoleReport {
    uid_t uid { 0 };
    uint32_t session { 0 };
    std::vector<std::string> environment; // sorted
};

std::string base_profile() { return "admin_groups = " + std::to_string(kAdminGroup) + "\n"; }

class TrayRequestTest : public EngineMachineTest {
protected:
    std::string profile_text() const override { return base_profile(); }

    // The base SetUp comes first because the steps after it use machine(). The broker, the session
    // table and the probe are in place before a test starts its engine.
    void SetUp() override
    {
        EngineMachineTest::SetUp();
        if (!running_as_root())
            GTEST_SKIP() << "requests from other users' sessions need root";
        // The requesters write the tray buffer and set the engine's events.
        machine().start_object_broker();
        ASSERT_TRUE(platform::prepare_session_table().ok());
        // The probe stands in bin_dir under the name kovadm, so launching the console runs the
        // probe, which leaves the report that wait_for_console reads.
        fs::create_symlink(helper_path("console_probe"), machine().bin_dir() + "/kovadm");
        // Nothing of the engine's own environment may reach the console.
        ::setenv("KOVRA_TEST_PRIVATE", "engine only", 1);
        SettingsStore store;
        // With both flags at a value of their own, a test can tell an engine that wrote 0 from one
        // that wrote nothing.
        store.SetUserLoggedIn(kUntouched);
        store.SetAdministratorLoggedIn(kUntouched);
        m_release = machine().root() + "/release";
    }

    // GoogleTest calls this after a skipped SetUp as well, when no engine was made, hence the null
    // check.
    void TearDown() override
    {
        // Opening the stream is what creates the file; the requesters wait for it to appear. It
        // has to come before the loop, since wait() would otherwise block on children that are
        // still staying in their sessions.
        std::ofstream(m_release) << "";
        for (auto& child : m_requesters)
            child.wait();
        // The engine ends before the base TearDown, so that it does not outlive the machine it
        // works on.
        if (m_engine)
            m_engine->Stop();
        m_engine.reset();
        ::unsetenv("KOVRA_TEST_PRIVATE");
        EngineMachineTest::TearDown();
    }

    // Tests that need another profile write it before this call. ASSERT_TRUE needs a function
    // returning void, so a failed start is recorded here and ends this helper, not the calling
    // test.
    void start_engine(EngineHooks hooks = {})
    {
        m_engine = std::make_unique<AlarmEngine>(std::move(hooks));
        ASSERT_TRUE(m_engine->Start());
    }

    // A runtime folder of the user's own, as a session has.
    std::string runtime_folder_of(uid_t uid)
    {
        std::string folder = machine().root() + "/xdg-" + std::to_string(uid);
        fs::create_directory(folder);
        EXPECT_EQ(::chown(folder.c_str(), uid, uid), 0);
        // The mode is set separately because the one create_directory gives depends on the umask.
        EXPECT_EQ(::chmod(folder.c_str(), 0700), 0);
        return folder;
    }

    // Asks for the console from `session` as `who` (root when nullopt); the
    // requester stays in its session until the test ends.
    void request(uint32_t session, const std::optional<Identity>& who, const std::string& buffer_session, int admin,
        int user, const std::vector<std::string>& display)
    {
        // The helper takes its arguments by position: the mode, the session to write in the
        // buffer, the two claimed flags, the release file, then the display variables.
        // buffer_session is separate from session so that a requester can name a session it is not
        // in, as with "77" sent from session 12.
        std::vector<std::string> args { "request", buffer_session, std::to_string(admin), std::to_string(user), m_release };
        args.insert(args.end(), display.begin(), display.end());
        // The child is stored before its output is checked, so TearDown waits for it even when the
        // assertion fails. Reading "requested" blocks until the helper has made its request.
        m_requesters.push_back(start_helper_in_session(session, who, "tray_request", args));
        ASSERT_EQ(m_requesters.back().read_line(), "requested");
    }

    // The file exists once a console has run, so the tests take its absence as the sign that none
    // was started.
    std::string report_path() { return machine().install_root() + "/console-report"; }

    // Polls for the report and gives nullopt when none appears in time; callers then print the
    // error log, which tells why the launch failed.
    std::optional<ConsoleReport> wait_for_console()
    {
        if (!eventually([&] { return fs::exists(report_path()); }))
            return std::nullopt;
        ConsoleReport report;
        std::ifstream in(report_path());
        std::string line;
        while (std::getline(in, line)) {
            // rfind with position 0 matches at the start of the line alone. The substr offsets are
            // the prefix lengths, so "env=DISPLAY=:5" gives "DISPLAY=:5", with the second equals
            // sign kept.
            if (line.rfind("uid=", 0) == 0)
                report.uid = uid_t(std::stoul(line.substr(4)));
            else if (line.rfind("session=", 0) == 0)
                report.session = uint32_t(std::stoul(line.substr(8)));
            else if (line.rfind("env=", 0) == 0)
                report.environment.push_back(line.substr(4));
        }
        // The order of an environment carries no meaning; sorting lets it be compared as a whole
        // with a list passed through sorted().
        std::sort(report.environment.begin(), report.environment.end());
        return report;
    }

    // Tests that expect no console wait here first: once the refusal is logged, the request has
    // been handled and a missing report means something.
    bool error_logged(const std::string& text)
    {
        return eventually([&] { return error_log().find(text) != std::string::npos; });
    }

    static std::vector<std::string> sorted(std::vector<std::string> items)
    {
        std::sort(items.begin(), items.end());
        return items;
    }

    std::unique_ptr<AlarmEngine> m_engine;
    std::vector<ChildProcess> m_requesters;
    // Path of the file whose creation lets the requesters end.
    std::string m_release;
};

// The rights come from the session's owner, whatever the requester claims.
struct RightsCase {
    // Becomes the suffix of the test's name, so it must be unique and hold only characters
    // GoogleTest accepts there.
    const char* name;
    // nullopt stands for root.
    std::optional<Identity> who;
    int admin_flag, user_flag;           // what the requester writes
    int32_t administrator, user_logged;  // what the engine grants
};

class ConsoleRights : public TrayRequestTest, public ::testing::WithParamInterface<RightsCase> { };

TEST_P(ConsoleRights, FollowTheSessionsOwnerAndTheConsoleGetsOnlyItsDisplay)
{
    const RightsCase& c = GetParam();
    constexpr uint32_t kSession = 11;
    uid_t owner = c.who ? c.who->uid : 0;
    std::string runtime = runtime_folder_of(owner);
    // Root's file: an X authority of root's, and a forgery for anyone else.
    std::string xauthority = machine().root() + "/root-xauthority";
    std::ofstream(xauthority) << "cookie";
    ::chmod(xauthority.c_str(), 0600);

    start_engine();
    request(kSession, c.who, "own", c.admin_flag, c.user_flag,
        { "DISPLAY=:5", "XDG_RUNTIME_DIR=" + runtime, "XAUTHORITY=" + xauthority });
    // The flags are read below without polling, so the test relies on the engine having stored
    // them by the time the report exists.
    auto console = wait_for_console();
    ASSERT_TRUE(console) << error_log();

    SettingsStore store;
    EXPECT_EQ(store.GetAdministratorLoggedIn(), c.administrator);
    EXPECT_EQ(store.GetUserLoggedIn(), c.user_logged);
    // The console runs as root in the requester's session, whoever asked.
    EXPECT_EQ(console->uid, 0u);
    EXPECT_EQ(console->session, kSession);

    // The lists are compared whole, so one variable too many, such as KOVRA_TEST_PRIVATE, fails
    // the test just as a missing one does.
    std::vector<std::string> expected = platform::clean_environment();
    expected.push_back("DISPLAY=:5");
    expected.push_back("XDG_RUNTIME_DIR=" + runtime);
    // The authority file belongs to root with mode 0600, so it is passed on for root's own session
    // alone. For owner 4402 the same request yields DISPLAY and XDG_RUNTIME_DIR without
    // XAUTHORITY.
    if (owner == 0)
        expected.push_back("XAUTHORITY=" + xauthority);
    EXPECT_EQ(console->environment, sorted(expected));
}

// The last four numbers are the claimed administrator and user flags, then the granted ones. Root
// claims 0, 0 and gets 1, 1; user 4403 claims administrator with 1, 0 and gets 0, 1. Group 4999 is
// not in the profile, so holding it grants nothing.
INSTANTIATE_TEST_SUITE_P(Requesters, ConsoleRights,
    ::testing::Values(RightsCase { "Root", std::nullopt, 0, 0, 1, 1 },
        RightsCase { "Administrator", Identity { 4401, 4401, { kAdminGroup } }, 0, 1, 1, 1 },
        RightsCase { "PlainUser", Identity { 4402, 4402, {} }, 0, 1, 0, 1 },
        RightsCase { "PlainUserClaimingAdministrator", Identity { 4403, 4403, {} }, 1, 0, 0, 1 },
        RightsCase { "PlainUserClaimingNothing", Identity { 4404, 4404, { 4999 } }, 0, 0, 0, 1 }),
    [](const auto& info) { return std::string(info.param.name); });

// The requester sits in session 12 but names 77, for which no entry was made. It also claims
// administrator, so flags still at kUntouched show that the claim was not taken over.
TEST_F(TrayRequestTest, ARequestNamingASessionWithoutEntryStartsNothingAndGrantsNothing)
{
    start_engine();
    request(12, Identity { 4410, 4410, {} }, "77", 1, 0, { "DISPLAY=:5" });
    EXPECT_TRUE(error_logged("The console was not started for session 77"));
    SettingsStore store;
    EXPECT_EQ(store.GetAdministratorLoggedIn(), kUntouched);
    EXPECT_EQ(store.GetUserLoggedIn(), kUntouched);
    EXPECT_FALSE(fs::exists(report_path()));
}

TEST_F(TrayRequestTest, ARequestNamingASessionItsOwnerHasLeftStartsNothing)
{
    // An administrator's entry, left behind by a program that has ended.
    auto left = start_helper_in_session(13, Identity { 4411, 4411, { kAdminGroup } }, "tray_request", { "entry", "DISPLAY=:6" });
    // The helper must have ended before the request is made, while its entry must still be
    // readable. Otherwise the refusal could come from a missing entry, which the test above
    // covers.
    ASSERT_EQ(left.wait(), 0);
    ASSERT_TRUE(platform::read_session_entry(13).ok());

    start_engine();
    request(12, Identity { 4412, 4412, {} }, "13", 1, 0, { "DISPLAY=:5" });
    EXPECT_TRUE(error_logged("The console was not started for session 13"));
    SettingsStore store;
    EXPECT_EQ(store.GetAdministratorLoggedIn(), kUntouched);
    EXPECT_FALSE(fs::exists(report_path()));
}

TEST_F(TrayRequestTest, OnWindows9xTheBufferIsIgnoredAndTheUserIsAPlainOne)
{
    // The admin group stays in the profile and the requester holds it, so the plain rights
    // expected below come from the platform and not from an unknown group.
    machine().write_profile("platform = 9x\nmajor = 4\nminor = 10\n" + base_profile());
    start_engine();
    request(0, Identity { 4413, 4413, { kAdminGroup } }, "own", 1, 0, { "DISPLAY=:5" });
    auto console = wait_for_console();
    ASSERT_TRUE(console) << error_log();
    SettingsStore store;
    EXPECT_EQ(store.GetAdministratorLoggedIn(), 0);
    EXPECT_EQ(store.GetUserLoggedIn(), 1);
    EXPECT_EQ(console->uid, 0u);
    EXPECT_EQ(std::count(console->environment.begin(), console->environment.end(), "KOVRA_TEST_PRIVATE=engine only"), 0);
}

// Each privilege step's failure is logged and the launch goes on: without
// the session the console stays in the engine's own session with nobody's
// display; without the start there is no console.
struct StepCase {
    LaunchStep step;
    // Whether the console ends up in the requester's session with its display; it has no meaning
    // when console_started is false.
    bool console_in_session;
    bool console_started;
};

class LaunchStepFailure : public TrayRequestTest, public ::testing::WithParamInterface<StepCase> { };

TEST_P(LaunchStepFailure, IsLoggedAndTheLaunchGoesOn)
{
    const StepCase& c = GetParam();
    constexpr uint32_t kSession = 14;
    EngineHooks hooks;
    // Makes the one step under test fail with EIO; 0 lets the other steps run normally. The step
    // is captured by value, so the hook does not depend on the local reference c.
    hooks.launch_faults = [step = c.step](LaunchStep asked) { return asked == step ? EIO : 0; };
    start_engine(std::move(hooks));
    request(kSession, Identity { 4420, 4420, {} }, "own", 0, 1, { "DISPLAY=:5" });

    // On Linux EIO is 5, so the line reads as the step's name followed by " failed with error 5:
    // Input/output error".
    std::string line = std::string(launch_step_name(c.step)) + " failed with error " + std::to_string(EIO) + ": "
        + ::strerrordesc_np(EIO);
    ASSERT_TRUE(error_logged(line)) << error_log();
    SettingsStore store;
    // A failed start does not take the rights back: the flags hold the plain user's 0 and 1
    // although no console runs.
    if (!c.console_started) {
        EXPECT_FALSE(fs::exists(report_path()));
        EXPECT_EQ(store.GetAdministratorLoggedIn(), 0);
        EXPECT_EQ(store.GetUserLoggedIn(), 1);
        return;
    }
    auto console = wait_for_console();
    ASSERT_TRUE(console) << error_log();
    EXPECT_EQ(store.GetAdministratorLoggedIn(), 0);
    EXPECT_EQ(store.GetUserLoggedIn(), 1);
    EXPECT_EQ(console->uid, 0u);
    if (c.console_in_session) {
        EXPECT_EQ(console->session, kSession);
        EXPECT_EQ(std::count(console->environment.begin(), console->environment.end(), "DISPLAY=:5"), 1);
    } else {
        // The display belongs to the requester's session, so a console outside that session gets
        // the bare clean environment.
        EXPECT_NE(console->session, kSession);
        EXPECT_EQ(console->environment, sorted(platform::clean_environment()));
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, LaunchStepFailure,
    ::testing::Values(StepCase { LaunchStep::OpenProcessToken, true, true },
        StepCase { LaunchStep::LookupPrivilegeValue, true, true },
        StepCase { LaunchStep::AdjustTokenPrivileges, true, true },
        StepCase { LaunchStep::SetTokenInformation, false, true },
        StepCase { LaunchStep::CreateProcessAsUserW, true, false }),
    [](const auto& info) { return std::string(launch_step_name(info.param.step)); });

// Needs neither root nor a requester in another session, because the test process holds and sets
// the events itself.
class TrayHelpAndWizardTest : public EngineMachineTest {
protected:
    void TearDown() override
    {
        if (m_engine)
            m_engine->Stop();
        m_engine.reset();
        EngineMachineTest::TearDown();
    }

    void start_engine()
    {
        m_engine = std::make_unique<AlarmEngine>();
        ASSERT_TRUE(m_engine->Start());
    }

    std::unique_ptr<AlarmEngine> m_engine;
};

TEST_F(TrayHelpAndWizardTest, TheHelpRequestOpensTheTraysTopic)
{
    std::string record = machine().root() + "/help-record";
    machine().write_profile("help_record = " + record + "\n");
    // The enumerator serves as the index, so kEngineEventNames has to keep the order of
    // EngineEvent.
    NamedEvent help = hold_event(kEngineEventNames[size_t(EngineEvent::StartHelp)]);
    start_engine();
    ASSERT_TRUE(help.set().ok());
    // Waits for content rather than for the file, which may exist before its line is written.
    ASSERT_TRUE(eventually([&] { return !read_file(record).empty(); }));
    EXPECT_EQ(read_file(record), machine().install_root() + "/help/KOVRAhelp.chm::/Tray.htm\n");
    EXPECT_TRUE(eventually([&] { return !help.is_set(); }));
}

TEST_F(TrayHelpAndWizardTest, AnOpenWizardLeavesTheEngineServingAndIsAnsweredWhenItEnds)
{
    register_fakes({ "fake_connect" });
    // Set up before the engine starts, so that the wizard's Edit call blocks from its first use
    // until unblock().
    BlockedCall wizard_open("CONNECT", "Edit");
    NamedEvent done = hold_event(kEditConnectDoneEvent);
    NamedEvent edit = hold_event(kEngineEventNames[size_t(EngineEvent::StartEditConnect)]);
    NamedEvent ask = hold_event(kEngineEventNames[size_t(EngineEvent::AskTrayUpdate)]);
    NamedEvent tray = hold_event(tray_event_name(AlarmState::Idle));
    start_engine();
    ASSERT_TRUE(eventually([&] { return tray.is_set(); })); // the engine runs
    // The engine sets this event when it starts. Without the reset, the check after ask.set()
    // would pass on that old signal.
    ASSERT_TRUE(tray.reset().ok());

    ASSERT_TRUE(edit.set().ok());
    ASSERT_TRUE(eventually([&] { return count_of("CONNECT.Edit()") == 1; }));
    // While the wizard is open, the engine still answers the tray.
    ASSERT_TRUE(ask.set().ok());
    EXPECT_TRUE(eventually([&] { return tray.is_set() && !ask.is_set(); }));
    // Still unset here, which shows that the wizard is answered when it ends and not when it
    // opens.
    EXPECT_FALSE(done.is_set());

    wizard_open.unblock();
    EXPECT_TRUE(eventually([&] { return done.is_set(); }));
}

// No fake is registered here, so the engine finds no connection module. The log is read without
// polling, which relies on its line being written before the done event is set.
TEST_F(TrayHelpAndWizardTest, WithoutTheConnectionModuleTheWizardIsAnsweredDoneAndLogged)
{
    NamedEvent done = hold_event(kEditConnectDoneEvent);
    NamedEvent edit = hold_event(kEngineEventNames[size_t(EngineEvent::StartEditConnect)]);
    start_engine();
    ASSERT_TRUE(edit.set().ok());
    EXPECT_TRUE(eventually([&] { return done.is_set(); }));
    EXPECT_NE(error_log().find("the connection module is not installed"), std::string::npos);
}

} // namespace
