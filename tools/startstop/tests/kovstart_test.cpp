// kovstart on a test machine: the root-only rule, the tray started as the
// user it acts for, the engine installed and started, the console asked for
// in the program's session, the links and the removal copy; on the 9x family
// the registration, the watchdog, the Startup link and the restart.
#include "engine/tests/engine_test_support.h"
#include "foundation/start_steps.h"
#include "platform/service_manager.h"
#include "platform/shell_links.h"
#include "tests/support/session_launch.h"
#include "tools/startstop/tests/start_stop_support.h"

#include <algorithm>

using namespace kov;
using namespace kov::testing;
using platform::SpecialFolder;

namespace {

// The tests expect this number back from the tray and the console, which shows that the session
// was carried through.
constexpr uint32_t kSession = 31;

// Checks only that the entry exists and does not read the link, so it serves to show a link's
// absence as well.
bool link_exists(SpecialFolder folder, const char* link)
{
    return fs::exists(*platform::link_entry_path(folder, link));
}

// Compares whole strings: "DISPLAY=:5" is not found in a list that holds only "DISPLAY=:50".
bool has(const std::vector<std::string>& items, const std::string& item)
{
    return std::find(items.begin(), items.end(), item) != items.end();
}

// The console is observed through a file in the install root. It may appear after kovstart has
// ended, so wait with console_appeared() before reading console_report().
class StartProgramTest : public StartStopTest {
protected:
    std::string console_report() { return read_file(machine().install_root() + "/console-report"); }
    bool console_appeared() { return eventually([&] { return fs::exists(machine().install_root() + "/console-report"); }); }
};

// Runs its tests under a 9x profile, where the root check, the registration and the restart of the
// computer take their other paths.
class StartProgramOn9xTest : public StartStopTest {
protected:
    std::string family() const override { return "platform = 9x\nmajor = 4\nminor = 10\n"; }
};

} // namespace

// Runs both programs as an administrator and as a plain user, then on the 9x family, and ends by
// checking that a run without root left nothing behind.
TEST_F(StartProgramTest, OnlyRootRunsItAnAdministratorIsRestartedThroughPkexec)
{
    install_pkexec();
    // What decides the outcome is the membership in kAdminGroup, which the 4401 identities have
    // and the 4402 ones lack.
    struct Case {
        const char* name;
        const char* program;
        Identity who;
        bool restarted; // else only the message
    } cases[] = {
        { "administrator, start", "kovstart", { 4401, 4401, { kAdminGroup } }, true },
        { "administrator, stop", "kovstop", { 4401, 4401, { kAdminGroup } }, true },
        { "plain user, start", "kovstart", { 4402, 4402, {} }, false },
        { "plain user, stop", "kovstop", { 4402, 4402, {} }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string output;
        ToolRun run = run_tool(c.program, kSession, {}, c.who, &output);
        if (c.restarted) {
            // 7 differs from the tool's own failure status 1, so it can only have come through
            // pkexec.
            EXPECT_EQ(run.status, 7) << "pkexec's exit status";
            EXPECT_EQ(output, "pkexec " + bin(c.program) + "\n");
        } else {
            EXPECT_EQ(run.status, 1);
            // The test's pkexec prints a line when it runs, so empty output shows that it was not
            // reached.
            EXPECT_EQ(output, "");
            std::string expected = std::string("kovra: message box \"") + c.program
                + "\": Only an administrator can run this program";
            EXPECT_NE(run.error_output.find(expected), std::string::npos) << run.error_output;
        }
    }
    // On the 9x family nothing is checked: whoever is not root is restarted.
    machine().write_profile("platform = 9x\nmajor = 4\nminor = 10\nprompt_answers = /dev/null\n");
    // The identity 4402, refused above, is now restarted: require_root() asks about administrators
    // only on the NT family.
    for (const char* program : { "kovstart", "kovstop" }) {
        SCOPED_TRACE(std::string("9x, plain user, ") + program);
        std::string output;
        ToolRun run = run_tool(program, kSession, {}, Identity { 4402, 4402, {} }, &output);
        EXPECT_EQ(run.status, 7);
        EXPECT_EQ(output, "pkexec " + bin(program) + "\n");
    }
    // Nothing else happened.
    std::string value;
    // Each check stands for one later step of a start: the tray's run value, the links, the
    // engine's service and the tray itself.
    EXPECT_FALSE(SettingsStore().ReadString(kRunKey, kTrayRunValueName, value));
    EXPECT_FALSE(fs::exists(platform::special_folder_path(SpecialFolder::Programs)));
    EXPECT_FALSE(platform::service_manager().open("kovengnt").ok());
    EXPECT_TRUE(tray_reports().empty());
}

// Follows one complete start on the NT family, with the user named by PKEXEC_UID, and checks the
// groups, the tray, the engine, the console and the links in turn.
TEST_F(StartProgramTest, AFreshRunMakesTheGroupsStartsTheTrayAsTheUserAndTheEngineAndAsksForTheConsole)
{
    auto account = daemon_account();
    if (!account)
        GTEST_SKIP() << "no account \"daemon\" on this machine";
    machine().register_module("fake_ntuser");
    start_supervisor();
    // The user's runtime folder, and display variables of which only some are the user's.
    std::string runtime = machine().root() + "/run/user/" + std::to_string(account->uid);
    // The folder is given to the account and closed to others, as a real user's runtime folder is;
    // the tray is expected to get it as XDG_RUNTIME_DIR.
    fs::create_directories(runtime);
    ASSERT_EQ(::chown(runtime.c_str(), account->uid, account->gid), 0);
    fs::permissions(runtime, fs::perms::owner_all);

    // Of these four, only DISPLAY may reach the tray. XAUTHORITY names a file that the account
    // does not own, and the other two are no part of a user's environment.
    ToolRun run = run_tool("kovstart", kSession,
        { "PKEXEC_UID=" + std::to_string(account->uid), "DISPLAY=:5", "XAUTHORITY=/etc/passwd", "KOVRA_TEST_PRIVATE=1" });
    ASSERT_EQ(run.status, 0) << run.error_output << error_log();

    // Comparing the whole list also shows that the groups were made exactly once.
    EXPECT_EQ(calls_of("NTUSER"), std::vector<std::string> { "NTUSER.MakeGroups()" });

    auto tray = first_tray();
    ASSERT_TRUE(tray.has_value());
    EXPECT_EQ(tray->uid, account->uid);
    EXPECT_EQ(tray->gid, account->gid);
    EXPECT_EQ(tray->session, kSession);
    auto& env = tray->environment;
    EXPECT_TRUE(has(env, "DISPLAY=:5"));
    EXPECT_TRUE(has(env, "XDG_RUNTIME_DIR=" + runtime));
    EXPECT_TRUE(has(env, "USER=daemon"));
    EXPECT_TRUE(has(env, "LOGNAME=daemon"));
    EXPECT_TRUE(has(env, std::string("HOME=") + ::getpwnam("daemon")->pw_dir));
    for (const auto& variable : env) {
        // rfind with position 0 matches only at the start of the string, so npos means that the
        // entry is not this variable.
        EXPECT_EQ(variable.rfind("XAUTHORITY=", 0), std::string::npos) << "a file not the user's";
        EXPECT_EQ(variable.rfind("KOVRA_TEST_PRIVATE=", 0), std::string::npos);
        EXPECT_EQ(variable.rfind("PKEXEC_UID=", 0), std::string::npos);
    }
    // Two reports mean that the tray was started twice. Only after the second one does it make
    // sense to check that the first tray survived.
    EXPECT_TRUE(eventually([&] { return tray_reports().size() == 2; })) << "the second start's tray ends at once";
    EXPECT_FALSE(tray_ended(tray->pid)) << "the first tray still runs";

    auto status = platform::service_manager().query_status("kovengnt");
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->state, platform::ServiceState::Running);

    // Waited for, because the program's exit does not mean that the console has written its file
    // yet.
    ASSERT_TRUE(console_appeared()) << error_log();
    EXPECT_NE(console_report().find("session=" + std::to_string(kSession) + "\n"), std::string::npos) << console_report();

    auto stop = platform::read_link(SpecialFolder::Programs, "KOVRA Alarm\\Stop Engine.lnk");
    ASSERT_TRUE(stop.ok());
    EXPECT_EQ(stop->target, bin("kovstop"));
    // kovstop needs root, so its link asks for it; the dialog's link further down must not.
    EXPECT_TRUE(stop->run_as_administrator);
    auto dialog = platform::read_link(SpecialFolder::Programs, "KOVRA Alarm\\KOVRA Dialog.lnk");
    ASSERT_TRUE(dialog.ok());
    EXPECT_EQ(dialog->target, bin("kovstadm"));
    EXPECT_FALSE(dialog->run_as_administrator);
    EXPECT_EQ(dialog->icon_source, bin("kovtray"));
    EXPECT_EQ(dialog->icon_index, 1);
    // The start and stop entries take each other's place: after a start only the stop entry is
    // there.
    EXPECT_FALSE(link_exists(SpecialFolder::Programs, "KOVRA Alarm\\Start Engine.lnk"));
    auto repair = platform::read_link(SpecialFolder::Programs, "KOVRA Alarm\\Repair Remove Uninstall all.lnk");
    ASSERT_TRUE(repair.ok());
    EXPECT_EQ(repair->target, removal_copy_path());
    EXPECT_EQ(repair->icon_index, 0);
    EXPECT_TRUE(repair->run_as_administrator);
    // The content shows that the program was really copied, not just that a link points to the
    // place.
    EXPECT_EQ(read_file(removal_copy_path()), "removal program");
    EXPECT_FALSE(link_exists(SpecialFolder::Startup, "KOVRA Admin.lnk")) << "only the 9x family";
}

// The engine runs before kovstart does, so the test can tell by its process id whether it was left
// alone.
TEST_F(StartProgramTest, WithTheEngineRunningNothingIsStartedAndTheConsoleIsStillAskedFor)
{
    auto account = daemon_account();
    if (!account)
        GTEST_SKIP() << "no account \"daemon\" on this machine";
    start_supervisor();
    // "-Service" registers the engine with the service manager, which has to happen before the
    // start by name below.
    ASSERT_EQ(ChildProcess::start(bin("kovengnt"), { "-Service" }).wait(), 0);
    ASSERT_TRUE(platform::service_manager().start("kovengnt").ok());
    ASSERT_TRUE(eventually([&] { return processes("kovengnt").size() == 1; }));
    pid_t engine = processes("kovengnt")[0].pid;

    // Not started through pkexec: the user is the owner of the session's
    // entry, who is in the session.
    std::string release = machine().root() + "/release";
    auto owner = start_helper_in_session(kSession, *account, "tray_request", { "stay", release });
    // Waiting for this line makes sure that the session has its owner before kovstart looks for
    // one.
    ASSERT_EQ(owner.read_line(), "entered");

    // Without the groups module (none is registered) the run logs it and goes on.
    ToolRun run = run_tool("kovstart", kSession);
    // Creating the file lets the helper end. This comes before the checks on the run, since a
    // failed ASSERT returns at once and would leave the helper waiting.
    std::ofstream(release) << "";
    EXPECT_EQ(owner.wait(), 0);
    ASSERT_EQ(run.status, 0) << run.error_output << error_log();
    EXPECT_NE(error_log().find("the Windows groups module is missing"), std::string::npos) << error_log();
    auto tray = first_tray();
    ASSERT_TRUE(tray.has_value());
    EXPECT_EQ(tray->uid, account->uid);
    // One process with the old id shows both that no second engine was started and that the first
    // was not replaced.
    ASSERT_EQ(processes("kovengnt").size(), 1u);
    EXPECT_EQ(processes("kovengnt")[0].pid, engine);
    ASSERT_TRUE(console_appeared()) << error_log();
    EXPECT_NE(console_report().find("session=" + std::to_string(kSession) + "\n"), std::string::npos);
}

// Having nobody to start the tray for is no failure: the status is 0 and the remaining steps are
// still done.
TEST_F(StartProgramTest, WithNoUserToActForNoTrayStartsAndThisIsLogged)
{
    start_supervisor();
    // Neither id is accepted as a user to act for; 0 is root itself.
    for (const char* who : { "0", "65534" }) {
        SCOPED_TRACE(who);
        ToolRun run = run_tool("kovstart", kSession, { std::string("PKEXEC_UID=") + who });
        EXPECT_EQ(run.status, 0) << run.error_output << error_log();
        EXPECT_NE(error_log().find("no user to start the tray for"), std::string::npos) << error_log();
        EXPECT_TRUE(tray_reports().empty());
    }
    // The links are still written, so the run went on past the tray.
    EXPECT_TRUE(link_exists(SpecialFolder::Programs, "KOVRA Alarm\\Stop Engine.lnk"));
}

// A service that runs but never creates the engine's events makes kovstart wait until its bound
// and give up.
TEST_F(StartProgramTest, AnEngineThatNeverCreatesItsEventsEndsTheProgramAtItsBound)
{
    auto account = daemon_account();
    if (!account)
        GTEST_SKIP() << "no account \"daemon\" on this machine";
    start_supervisor();
    // A service that runs as the engine but creates nothing.
    platform::ServiceConfig silent;
    // Registered under the engine's name, so the service that kovstart starts is the helper.
    silent.name = "kovengnt";
    silent.display_name = "kovengnt";
    silent.binary_path = helper_path("test_service");
    // The helper writes its state to this file, which is how the test learns below that it was
    // started.
    silent.arguments = { machine().root() + "/silent-engine" };
    ASSERT_TRUE(platform::service_manager().install(silent).ok());

    ToolRun run = run_tool("kovstart", kSession, { "PKEXEC_UID=" + std::to_string(account->uid) });
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.error_output.find("kovra: message box \"kovstart\": The engine did not create its events."),
        std::string::npos)
        << run.error_output;
    // The text must be in the log as well as in the box, as step_failed() puts it in both.
    EXPECT_NE(error_log().find("The engine did not create its events."), std::string::npos) << error_log();
    EXPECT_NE(read_file(machine().root() + "/silent-engine").find("running"), std::string::npos)
        << "the service was started";
    // The missing link shows that the program gave up before that step instead of reporting the
    // failure and going on.
    EXPECT_FALSE(link_exists(SpecialFolder::Programs, "KOVRA Alarm\\Stop Engine.lnk")) << "the program ended there";
}

// Makes two runs on the 9x family: the first registers and starts everything, the second finds the
// engine running, and both end by restarting the computer.
TEST_F(StartProgramOn9xTest, ItRegistersAndStartsTheEngineWritesTheStartupLinkAndRestartsTheComputer)
{
    start_supervisor();
    ToolRun run = run_tool("kovstart", 0, { "PKEXEC_UID=0" });
    ASSERT_EQ(run.status, 0) << run.error_output << error_log();

    std::string boot;
    // Key and value are spelt out instead of taken from start_menu.h, so a change to the constants
    // there shows up here.
    EXPECT_TRUE(SettingsStore().ReadString("Software\\Microsoft\\Windows\\CurrentVersion\\RunServices", "KOVRA Alarm", boot));
    EXPECT_TRUE(eventually([&] { return processes("kovengnt").size() == 1; }));
    EXPECT_TRUE(eventually([&] { return processes("kovwdog").size() == 1; })) << "the engine starts the watchdog";

    auto admin = platform::read_link(SpecialFolder::Startup, "KOVRA Admin.lnk");
    ASSERT_TRUE(admin.ok());
    EXPECT_EQ(admin->target, bin("kovstadm"));
    EXPECT_EQ(admin->icon_source, bin("kovtray"));
    EXPECT_EQ(admin->icon_index, 1);

    EXPECT_NE(run.error_output.find("kovra: message box \"kovstart\": For windows 98 and ME\r\nyour computer will "
                                    "restart now !\r\nPlease close all programs,\r\nfor preventing data loss,\r\n"
                                    "before you press OK !"),
        std::string::npos)
        << run.error_output;
    // The supervisor logs this event, number 1074, when it gets a reboot request, so the entry
    // proves that the request arrived.
    EXPECT_NE(event_log().find("kovsvcd 1074 "), std::string::npos) << event_log();

    // A second run with the engine running registers nothing again but still restarts.
    pid_t engine = processes("kovengnt")[0].pid;
    // Removes what the first run wrote. Otherwise the old value would still be there and could not
    // tell whether the second run had registered again.
    SettingsStore().DeleteValueAndKey("Software\\Microsoft\\Windows\\CurrentVersion\\RunServices", "KOVRA Alarm");
    run = run_tool("kovstart", 0, { "PKEXEC_UID=0" });
    ASSERT_EQ(run.status, 0) << run.error_output;
    EXPECT_FALSE(SettingsStore().ReadString("Software\\Microsoft\\Windows\\CurrentVersion\\RunServices", "KOVRA Alarm", boot))
        << "no -Service with the engine running";
    EXPECT_EQ(processes("kovengnt")[0].pid, engine);
    std::string events = event_log();
    size_t restarts = 0;
    // Moving one character past each match keeps find from returning the same one again. The log
    // still holds the first run's entry, so two are expected.
    for (size_t at = 0; (at = events.find("kovsvcd 1074 ", at)) != std::string::npos; ++at)
        ++restarts;
    EXPECT_EQ(restarts, 2u) << "the computer is restarted again" << events;
}
