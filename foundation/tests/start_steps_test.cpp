/*
 * Runs copy_removal_program against a fixture machine and checks the copy it leaves: a second run
 * replaces the first copy, while a run without the source program keeps the old copy and writes to
 * the error log.
 */
#include "foundation/start_steps.h"

#include "platform/machine.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace kov;
using kov::testing::read_file;

namespace {

class StartStepsTest : public kov::testing::MachineTest {
protected:
    std::string program() { return platform::machine().bin_dir + "/kovrem"; }
    std::string error_log() { return read_file(platform::machine().install_root + "/Data/Error.log"); }
};

} // namespace

TEST_F(StartStepsTest, TheRemovalCopyIsReplacedAndKeptWhenTheProgramIsMissing)
{
    SettingsStore store;
    std::ofstream(program()) << "first";
    copy_removal_program(store);
    std::ofstream(program()) << "second";
    copy_removal_program(store);
    EXPECT_EQ(read_file(removal_copy_path()), "second");
    EXPECT_EQ(std::filesystem::status(removal_copy_path()).permissions() & std::filesystem::perms::owner_exec,
        std::filesystem::perms::owner_exec);

    // With the source gone the third call has nothing to copy, so the text must still be the
    // second run's, and no file with the .new suffix may remain.
    std::filesystem::remove(program());
    copy_removal_program(store);
    EXPECT_EQ(read_file(removal_copy_path()), "second") << "a failed copy leaves the old one";
    EXPECT_NE(error_log().find("The removal program kovrem is missing"), std::string::npos) << error_log();
    EXPECT_FALSE(std::filesystem::exists(removal_copy_path() + ".new"));
}
