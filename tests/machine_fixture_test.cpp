// The test machine itself: its modules are registered in its own BIN, and
// what a test starts as another user runs from the machine, never from the
// build tree, which that user may be unable to reach (a checkout in a
// private folder); and nothing a test started on its machine outlives it.
#include "foundation/module_ids.h"
#include "platform/component_registration.h"
#include "platform/file_names.h"
#include "platform/proc_stat.h"
#include "platform/process_launch.h"
#include "platform/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>

using namespace kov;
using namespace kov::testing;
namespace fs = std::filesystem;

namespace {

// The build tree this test program runs from (its tests/ folder's parent).
std::string build_tree() { return fs::canonical("/proc/self/exe").parent_path().parent_path().string(); }

class MachineFixtureTest : public MachineTest { };

} // namespace

TEST_F(MachineFixtureTest, TheBuiltModulesAreRegisteredAtTheirPlaceInThisMachinesBin)
{
    auto path = platform::registry().get_string(platform::Hive::ClassesRoot, platform::server_key(CLSID_CAMNEW), "");
    ASSERT_TRUE(path.ok()) << path.error().message;
    EXPECT_EQ(*path, machine().bin_dir() + "/" + platform::module_file_name(platform::kCameraModule));
    EXPECT_TRUE(fs::is_regular_file(*path));
}

TEST_F(MachineFixtureTest, AnotherUsersHelperAndProgramRunWhileTheBuildTreeIsOutOfItsReach)
{
    if (!running_as_root())
        GTEST_SKIP() << "starting a program as another user needs root";

    // A helper of the tests, with its own user's hive on this machine.
    auto helper = run_helper("without_build_tree",
        { build_tree(), std::to_string(kNobody.uid), helper_path("registry_probe"), "user", "Software\\KOVRA", "Who",
            "nobody" });
    if (helper.first == 125)
        GTEST_SKIP() << "no mount namespace here to hide the build tree in";
    EXPECT_EQ(helper, (std::pair<int, std::string> { 0, "read nobody\n" }));

    // A program of BIN, with the platform library beside it: it runs and
    // tells its usage.
    auto program = run_helper("without_build_tree",
        { build_tree(), std::to_string(kNobody.uid), machine().bin_dir() + "/kovregsvr" });
    EXPECT_EQ(program.first, 2) << "the program could not load (a library in the build tree?)";
}

TEST_F(MachineFixtureTest, AProgramAnotherUserCannotReachFailsTheTestSayingWhy)
{
    const std::string closed = machine().root() + "/closed";
    fs::create_directory(closed);
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
    const std::string program = closed + "/registry_probe";
    fs::copy_file(helper_path("registry_probe"), program);

    EXPECT_EQ(why_unreachable(program, Identity { 0, 0, {} }), "");
    EXPECT_EQ(why_unreachable(helper_path("registry_probe"), kNobody), "");
    EXPECT_NE(why_unreachable(program, kNobody).find("uid 65534 may not search " + closed), std::string::npos)
        << why_unreachable(program, kNobody);

    if (running_as_root()) {
        // The folder's group may search it.
        ASSERT_EQ(::chmod(closed.c_str(), 0710), 0);
        ASSERT_EQ(::chown(closed.c_str(), 0, 4242), 0);
        EXPECT_EQ(why_unreachable(program, Identity { 4343, 4343, { 4242 } }), "");
        EXPECT_NE(why_unreachable(program, kNobody), "");

        ChildProcess child;
        EXPECT_NONFATAL_FAILURE(child = ChildProcess::start(program, { "machine" }, kNobody), "may not search");
        EXPECT_FALSE(child.started());
    }
}

TEST_F(MachineFixtureTest, WhatATestLeftRunningOnItsMachineEndsWithTheMachine)
{
    // A program of the machine that never ends by itself, once detached (as
    // services and the watchdog run) and once as the test's own child.
    pid_t detached = 0;
    pid_t child_pid = 0;
    ChildProcess child;
    {
        TestMachine left_behind;
        const std::string program = left_behind.bin_dir() + "/kovwdog";
        fs::remove(program); // a hard link to a built program, never written through
        fs::copy_file("/bin/sleep", program);
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
        platform::ProcessStart start;
        start.program = program;
        start.arguments = { "600" };
        auto started = platform::start_detached(start);
        ASSERT_TRUE(started.ok()) << started.error().message;
        detached = *started;
        child = ChildProcess::start(program, { "600" });
        ASSERT_TRUE(child.started());
        child_pid = child.pid();
        // Both run the machine's program before the machine ends: a fork
        // that has not reached its exec yet runs no program of the machine.
        auto runs_program = [&](pid_t pid) {
            std::error_code error;
            return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string() == program;
        };
        ASSERT_TRUE(eventually([&] { return runs_program(detached) && runs_program(child_pid); }));
    }
    auto ended = [](pid_t pid) {
        auto stat = platform::read_proc_stat(pid);
        return !stat.ok() || stat->state == 'Z' || stat->state == 'X';
    };
    EXPECT_TRUE(ended(detached));
    EXPECT_TRUE(ended(child_pid));
    if (ended(child_pid))
        EXPECT_EQ(child.wait(), 128 + SIGKILL);
    else
        child.end(); // failed above already: never wait for it without a bound
}
