// The start-menu fix-up and the console launcher, as the real programs on a
// test machine.
#include "foundation/tray_window.h"
#include "platform/process_launch.h"
#include "platform/shell_links.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"
#include "tests/support/window_thread.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace kov;
using namespace kov::platform;

namespace {

using kov::testing::read_file;

// Runs the installed programs as separate processes on the test machine and judges them by exit
// status and by what they leave on disk.
class StartMenuTest : public kov::testing::MachineTest {
protected:
    // The program's exit status, or -1 when it could not be run, so that a comparison with 0 or 1
    // fails then too.
    int run(const char* program)
    {
        auto status = run_and_wait(machine().bin_dir() + "/" + program, {});
        EXPECT_TRUE(status.ok()) << program;
        return status.ok() ? *status : -1;
    }
    static bool exists(const char* link)
    {
        return std::filesystem::exists(*link_entry_path(SpecialFolder::Programs, link));
    }
};

// The backslash parts the menu folder from the entry; link_entry_path() gives the file that stands
// for the entry on this machine.
constexpr char kStop[] = "KOVRA Alarm\\Stop Engine.lnk";
constexpr char kDialog[] = "KOVRA Alarm\\KOVRA Dialog.lnk";
constexpr char kInstallerRepair[] = "KOVRA Alarm\\Repair or Remove KOVRA Alarm.lnk";
constexpr char kRepair[] = "KOVRA Alarm\\Repair Remove Uninstall all.lnk";

} // namespace

TEST_F(StartMenuTest, TheFixUpLeavesOnlyTheRepairEntryUnderItsOwnName)
{
    // The second row has both repair entries at once: the one already there must win over the
    // installer's.
    struct Case {
        const char* name;
        bool running_entries;   // "Stop Engine" and "KOVRA Dialog" are there
        bool installer_repair;  // the installer's repair entry is there
        bool repair_already;    // "Repair Remove Uninstall all" is there already
    } cases[] = {
        { "after the installer", true, true, false },
        { "repair entry there already", true, true, true },
        { "nothing there", false, false, false },
        { "only the running entries", true, false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one test machine, so entries left by the row before would otherwise count
        // as this row's.
        std::filesystem::remove_all(special_folder_path(SpecialFolder::Programs));
        if (c.running_entries) {
            ASSERT_TRUE(create_link(SpecialFolder::Programs, kStop, { "", "/opt/kovra/BIN/kovstop", false, "", 0 }).ok());
            ASSERT_TRUE(create_link(SpecialFolder::Programs, kDialog, { "", "/opt/kovra/BIN/kovstadm", false, "", 1 }).ok());
        }
        if (c.installer_repair) {
            ASSERT_TRUE(create_link(SpecialFolder::Programs, kInstallerRepair, { "", "/installer/repair", false, "", 0 }).ok());
        }
        // The entry's bytes before the run, to show afterwards that it was not written anew.
        std::string kept;
        if (c.repair_already) {
            ASSERT_TRUE(create_link(SpecialFolder::Programs, kRepair, { "", "/windows/kovrem", false, "/windows/kovrem", 0 }).ok());
            kept = read_file(*link_entry_path(SpecialFolder::Programs, kRepair));
        }

        EXPECT_EQ(run("kovmnu"), 0);

        EXPECT_FALSE(exists(kStop));
        EXPECT_FALSE(exists(kDialog));
        EXPECT_FALSE(exists(kInstallerRepair));
        // An existing repair entry stays byte for byte; without one the installer's entry takes
        // its place, keeping its target; with neither, none may be made up.
        if (c.repair_already) {
            EXPECT_EQ(read_file(*link_entry_path(SpecialFolder::Programs, kRepair)), kept);
        } else if (c.installer_repair) {
            auto repair = read_link(SpecialFolder::Programs, kRepair);
            ASSERT_TRUE(repair.ok());
            EXPECT_EQ(repair->target, "/installer/repair");
            // The name follows the new file name without ".lnk", so the old name must not survive
            // inside the entry.
            EXPECT_EQ(repair->name, "Repair Remove Uninstall all");
        } else {
            EXPECT_FALSE(exists(kRepair));
        }
    }
}

TEST_F(StartMenuTest, TheConsoleLauncherAsksTheTrayOfItsSessionAndEnds)
{
    // Declared outside the block so that what it recorded can still be read once the window is
    // gone.
    kov::testing::RecordingWindow tray;
    {
        kov::testing::WindowThread window(kTrayWindowTitle, tray);
        // Without a registered window the launcher would take the path of the next test and exit
        // with 1.
        ASSERT_TRUE(window.registered);
        EXPECT_EQ(run("kovstadm"), 0);
    }
    EXPECT_EQ(tray.count.load(), 1);
    EXPECT_EQ(tray.last_code.load(), kTrayConsoleCommand);
    EXPECT_TRUE(tray.last_data.empty());
}

// No window is registered here, so the launcher must exit with 1 and leave the reason in the log.
TEST_F(StartMenuTest, WithoutATrayTheConsoleLauncherSaysSoAndFails)
{
    EXPECT_EQ(run("kovstadm"), 1);
    std::string log = read_file(machine().install_root() + "/Data/Error.log");
    EXPECT_NE(log.find("kovstadm: the console could not be opened: no tray runs in this session"), std::string::npos) << log;
}
