/*
 * Checks that a string value under the machine-wide Run key appears as a desktop entry file, and
 * that the file goes away with the value. Each test writes through registry() and then looks at
 * the path autostart_entry_path() gives for the value's name.
 */
#include "platform/autostart.h"
#include "platform/registry.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace kov::platform;

namespace {

using kov::testing::read_file;

class AutostartTest : public kov::testing::MachineTest { };

} // namespace

TEST_F(AutostartTest, AValueOfTheMachinesRunKeyStartsItsProgramAtLogOnUntilDeleted)
{
    std::string entry = autostart_entry_path("KOVRA Tray");
    EXPECT_EQ(std::filesystem::path(entry).filename(), "kovra-tray.desktop");
    // The key is spelled in lower case here and deleted through kRunKeyPath below, so both
    // spellings have to reach the same key.
    ASSERT_TRUE(registry().set_string(Hive::LocalMachine, "software\\microsoft\\windows\\currentversion\\run", "KOVRA Tray",
        "/opt/kovra/BIN/kov tray", Terminator::Omitted).ok());
    std::string text = read_file(entry);
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("\nName=KOVRA Tray\n"), std::string::npos);
    // The program's path contains a space, so Exec must hold it in quotes to stay one word.
    EXPECT_NE(text.find("\nExec=\"/opt/kovra/BIN/kov tray\"\n"), std::string::npos);

    ASSERT_TRUE(registry().delete_value(Hive::LocalMachine, kRunKeyPath, "KOVRA Tray").ok());
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(AutostartTest, ValuesOfOtherKeysAndHivesStartNothing)
{
    // RunServices starts with the same text as Run, so matching the key by prefix would fail here.
    ASSERT_TRUE(registry().set_string(Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices",
        "KOVRA Tray", "/x", Terminator::Omitted).ok());
    ASSERT_TRUE(registry().set_string(Hive::CurrentUser, kRunKeyPath, "KOVRA Tray", "/x", Terminator::Omitted).ok());
    EXPECT_FALSE(std::filesystem::exists(autostart_entry_path("KOVRA Tray")));
}
