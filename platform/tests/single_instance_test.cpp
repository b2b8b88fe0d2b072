/*
 * Checks that a named instance lock admits one holder at a time, within a process and between
 * processes, and that it does not outlive its holder. The tests take a name through
 * SingleInstance::acquire in their own process or through a helper process, then try the same name
 * from the other side. A helper reports its progress as a line of text, and reading that line is
 * what orders the two processes: the next acquire runs only after the helper has got as far as it
 * says.
 */
#include "platform/single_instance.h"
#include "platform/tests/object_test_support.h"

#include <gtest/gtest.h>

using namespace kov::platform;
using namespace kov::testing;

class NamedSemaphoreTest : public MachineTest { };

TEST_F(NamedSemaphoreTest, SecondInstanceIsRefusedUntilTheFirstReleases)
{
    auto first = SingleInstance::acquire("Global\\KOVRAEngineSemaphore");
    ASSERT_TRUE(first) << first.error().message;
    auto second = SingleInstance::acquire("Global\\KOVRAEngineSemaphore");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, ErrorCode::Busy);

    auto helper = start_object_helper({ "instance", "Global\\KOVRAEngineSemaphore" });
    EXPECT_EQ(helper.read_line(), "busy");
    EXPECT_EQ(helper.wait(), 0);

    first->release();
    EXPECT_TRUE(SingleInstance::acquire("Global\\KOVRAEngineSemaphore"));
}

TEST_F(NamedSemaphoreTest, KilledHolderFreesIt)
{
    auto helper = start_object_helper({ "instance", "Global\\KOVRAAdminSemaphore", "hold" });
    // Without this read the acquire below could run before the helper has the name, and would then
    // succeed.
    ASSERT_EQ(helper.read_line(), "acquired");
    auto refused = SingleInstance::acquire("Global\\KOVRAAdminSemaphore");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::Busy);

    kill_and_reap(helper);
    auto taken = SingleInstance::acquire("Global\\KOVRAAdminSemaphore");
    EXPECT_TRUE(taken) << taken.error().message;
}

TEST_F(NamedSemaphoreTest, AProgramStartedByTheHolderDoesNotKeepIt)
{
    auto instance = SingleInstance::acquire("Global\\KOVRAHttpSvrSemaphore");
    ASSERT_TRUE(instance);
    // The helper is started (fork and exec) while the lock is held; once the
    // holder lets go, the lock must be free although the helper still runs.
    auto started = start_object_helper({ "say", "running", "hold" });
    ASSERT_EQ(started.read_line(), "running");
    instance->release();
    auto other = start_object_helper({ "instance", "Global\\KOVRAHttpSvrSemaphore" });
    EXPECT_EQ(other.read_line(), "acquired");
    EXPECT_EQ(other.wait(), 0);
    // Killed only now, so that the helper started under the lock is not ended by the test before
    // the other one has tried the name.
    kill_and_reap(started);
}
