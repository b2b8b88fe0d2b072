// kovstop on a test machine: the engine stopped and removed, the Start menu
// swapped back, every tray of every session ended and the tray's log-on
// value gone.
#include "foundation/start_steps.h"
#include "platform/autostart.h"
#include "platform/service_manager.h"
#include "platform/shell_links.h"
#include "tools/startstop/tests/start_stop_support.h"

using namespace kov;
using namespace kov::testing;
using platform::SpecialFolder;

namespace {

constexpr char kStartLink[] = "KOVRA Alarm\\Start Engine.lnk";
constexpr char kStopLink[] = "KOVRA Alarm\\Stop Engine.lnk";
constexpr char kDialogLink[] = "KOVRA Alarm\\KOVRA Dialog.lnk";

// Looks for the link's own entry file, so a link counts as present whatever it points to.
bool link_exists(const char* link)
{
    return fs::exists(*platform::link_entry_path(SpecialFolder::Programs, link));
}

class StopProgramTest : public StartStopTest { };

// These lines open the machine's profile, so the programs in this fixture's tests run against the
// 9x family instead of the default one.
class StopProgramOn9xTest : public StartStopTest {
protected:
    std::string family() const override { return "platform = 9x\nmajor = 4\nminor = 10\n"; }
};

} // namespace

// The supervisor is not started and the engine program is replaced by a script, so everything
// kovstop does here happens without an engine service. Two trays of different accounts, in
// sessions 21 and 22, stand for several logged-on users.
TEST_F(StopProgramTest, WithoutTheServiceItStillUnregistersSwapsTheLinksAndEndsTheTraysOfEverySession)
{
    // An engine program that only records how it was run.
    fs::remove(bin("kovengnt"));
    // The entry is removed first, so the script becomes a new file instead of being written
    // through a link. Each run appends one line, so comparing the whole file later checks the
    // arguments and also that there was exactly one run.
    std::ofstream(bin("kovengnt")) << "#!/bin/sh\necho \"$*\" >> " << machine().root() << "/engine-runs\n";
    fs::permissions(bin("kovengnt"), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

    SettingsStore store;
    // The value and its autostart entry must be there beforehand, or their absence at the end
    // would prove nothing.
    write_tray_run_value(store);
    ASSERT_TRUE(fs::exists(platform::autostart_entry_path(kTrayRunValueName)));
    // The stop and dialog links are made here to be removed. The start link is not, so finding it
    // after the run shows that kovstop made it.
    ASSERT_TRUE(platform::create_link(SpecialFolder::Programs, kStopLink, { "", bin("kovstop"), true, "", 0 }).ok());
    ASSERT_TRUE(platform::create_link(SpecialFolder::Programs, kDialogLink, { "", bin("kovstadm"), false, "", 1 }).ok());

    // Two sessions' trays; the second lets the first set pass, as a busy tray
    // that finds the event reset by the other would.
    std::ofstream(reports() + "/ignore-first-22") << "";
    // start_tray returns once the tray has written its report, or 0 if it could not be started, so
    // both trays are up before kovstop runs.
    pid_t first = start_tray(21, Identity { 4501, 4501, {} });
    pid_t second = start_tray(22, Identity { 4502, 4502, {} });
    ASSERT_TRUE(first && second);

    // Run in session 21 alone, yet the tray in session 22 has to end as well.
    ToolRun run = run_tool("kovstop", 21);
    EXPECT_EQ(run.status, 0) << run.error_output << error_log();

    EXPECT_EQ(read_file(machine().root() + "/engine-runs"), "-UnregServer\n");
    EXPECT_FALSE(platform::service_manager().open("kovengnt").ok());
    EXPECT_TRUE(tray_ended(first));
    EXPECT_TRUE(tray_ended(second));
    // Together with the tray's end mark, this shows that a single set of the event was not enough
    // for the second tray.
    EXPECT_TRUE(fs::exists(reports() + "/" + std::to_string(second) + ".ignored"));
    EXPECT_TRUE(processes("kovtray").empty());

    auto start = platform::read_link(SpecialFolder::Programs, kStartLink);
    ASSERT_TRUE(start.ok());
    EXPECT_EQ(start->target, bin("kovstart"));
    EXPECT_TRUE(start->run_as_administrator);
    EXPECT_FALSE(link_exists(kStopLink));
    EXPECT_FALSE(link_exists(kDialogLink));

    std::string value;
    EXPECT_FALSE(SettingsStore().ReadString(kRunKey, kTrayRunValueName, value));
    EXPECT_FALSE(fs::exists(platform::autostart_entry_path(kTrayRunValueName)));
}

TEST_F(StopProgramTest, ARunningEngineServiceIsStoppedAndRemoved)
{
    start_supervisor();
    ASSERT_EQ(ChildProcess::start(bin("kovengnt"), { "-Service" }).wait(), 0);
    ASSERT_TRUE(platform::service_manager().start("kovengnt").ok());
    // The engine has to be seen running first, or the empty process list after kovstop would say
    // nothing about stopping it.
    ASSERT_TRUE(eventually([&] { return processes("kovengnt").size() == 1; }));

    ToolRun run = run_tool("kovstop", 0);
    EXPECT_EQ(run.status, 0) << run.error_output << error_log();
    EXPECT_TRUE(processes("kovengnt").empty());
    auto service = platform::service_manager().open("kovengnt");
    ASSERT_FALSE(service.ok());
    // NotFound tells a removed service from one that is still registered but could not be opened
    // for another reason.
    EXPECT_EQ(service.error().code, platform::ErrorCode::NotFound);
}

TEST_F(StopProgramOn9xTest, TheEngineAndTheWatchdogEndThroughTheFlagAndTheBootValueGoes)
{
    // On this family the same registration leaves a RunServices value, checked next, and the test
    // then starts the engine itself as its own child.
    ASSERT_EQ(ChildProcess::start(bin("kovengnt"), { "-Service" }).wait(), 0);
    std::string boot;
    ASSERT_TRUE(SettingsStore().ReadString("Software\\Microsoft\\Windows\\CurrentVersion\\RunServices", "KOVRA Alarm", boot));
    auto engine = ChildProcess::start(bin("kovengnt"), {});
    ASSERT_EQ(engine.read_line(), "The service was started.");
    ASSERT_TRUE(eventually([&] { return processes("kovwdog").size() == 1; })) << "no watchdog started";

    ToolRun run = run_tool("kovstop", 0);
    EXPECT_EQ(run.status, 0) << run.error_output << error_log();
    EXPECT_TRUE(processes("kovengnt").empty());
    EXPECT_TRUE(processes("kovwdog").empty());
    // Status 0 shows that the engine came to its own end.
    EXPECT_EQ(engine.wait(), 0);
    EXPECT_FALSE(SettingsStore().ReadString("Software\\Microsoft\\Windows\\CurrentVersion\\RunServices", "KOVRA Alarm", boot));
    EXPECT_TRUE(link_exists(kStartLink));
}

TEST_F(StopProgramTest, ALinkThatCannotBeMadeIsSkippedAndLogged)
{
    fs::remove(bin("kovengnt"));
    std::ofstream(bin("kovengnt")) << "#!/bin/sh\n";
    fs::permissions(bin("kovengnt"), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // A file where the links' folder belongs.
    std::string folder = fs::path(*platform::link_entry_path(SpecialFolder::Programs, kStartLink)).parent_path();
    // Only the level above is made, then a plain file takes the folder's name. Root ignores
    // permission bits, so a read-only folder would not stop kovstop from making the link.
    fs::create_directories(fs::path(folder).parent_path());
    std::ofstream(folder) << "in the way";
    pid_t tray = start_tray(21, Identity { 4501, 4501, {} });

    ToolRun run = run_tool("kovstop", 21);
    EXPECT_EQ(run.status, 0) << run.error_output << error_log();
    EXPECT_NE(error_log().find("The link KOVRA Alarm\\Start Engine.lnk could not be made"), std::string::npos)
        << error_log();
    EXPECT_TRUE(tray_ended(tray)) << "the steps after the links still ran";
}
