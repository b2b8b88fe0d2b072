/*
 * Checks with real processes which sessions share a named object. Each test starts a helper in a
 * new session that carries out a script of steps, and reads its answer lines in script order to
 * learn whether a name was created, opened or not found. In the first two tests the creating
 * helper ends on a hold step, so that it is still alive while a second helper looks the names up,
 * and it is killed at the end. The tests skip when they do not run as root or no new session can
 * be made.
 */
#include "platform/named_event.h"
#include "platform/profile.h"
#include "platform/session.h"
#include "platform/tests/object_test_support.h"

#include <gtest/gtest.h>

using namespace kov::platform;
using namespace kov::testing;

// Processes in sessions of their own (new audit sessions; needs root).
class NamedObjectNamespace : public MachineTest {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp at once, so the machine is set up only for root.
        if (!running_as_root())
            GTEST_SKIP() << "needs root to open new sessions";
        MachineTest::SetUp();
    }

    // Starts a helper in a new session; empty when this system cannot make one.
    std::optional<ChildProcess> start_in_new_session(std::vector<std::string> steps)
    {
        // The helper must change session before it touches a name, so this step goes first. Its
        // answer is read here, and callers see only the answers to their own steps.
        steps.insert(steps.begin(), "new-session");
        auto child = start_object_helper(steps);
        std::string session = child.read_line();
        // A reply that names this process's own session counts as a failure too, as the tests need
        // separate namespaces.
        if (!session.starts_with("session ") || session == "session " + std::to_string(current_session_id()))
            return std::nullopt;
        return child;
    }
};

TEST_F(NamedObjectNamespace, NtLocalAndPlainNamesArePerSessionGlobalIsShared)
{
    auto creator = start_in_new_session({ "event", "Local\\KOVRATraySemaphore", "create", "event", "KOVRAPlain", "create", "event",
        "Global\\KOVRAShared", "create", "event", "KOVRATraySemaphore", "existing", "say", "ready", "hold" });
    if (!creator)
        GTEST_SKIP() << "no new sessions here";
    for (auto expected : { "created", "created", "created", "opened", "ready" })
        ASSERT_EQ(creator->read_line(), expected) << "a plain name is the session's local name";

    // KOVRAShared without a prefix is looked up in this helper's own session, so it is not found
    // although the Global one opens.
    auto other = start_in_new_session({ "event", "Local\\KOVRATraySemaphore", "existing", "event", "KOVRAPlain", "existing", "event",
        "Global\\KOVRAShared", "existing", "event", "KOVRAShared", "existing" });
    ASSERT_TRUE(other);
    for (auto expected : { "not-found", "not-found", "opened", "not-found" })
        EXPECT_EQ(other->read_line(), expected);
    EXPECT_EQ(other->wait(), 0);

    EXPECT_TRUE(NamedEvent::open("Global\\KOVRAShared", OpenMode::OpenExisting));
    if (current_session_id() == 0) {
        // Session 0 has no namespace of its own: its local names are the global ones.
        EXPECT_TRUE(NamedEvent::open("KOVRAShared", OpenMode::OpenExisting));
        EXPECT_TRUE(NamedEvent::open("Local\\KOVRAShared", OpenMode::OpenExisting));
        EXPECT_FALSE(NamedEvent::open("Local\\KOVRATraySemaphore", OpenMode::OpenExisting));
    }
    kill_and_reap(*creator);
}

TEST_F(NamedObjectNamespace, OnWin9xEveryNameIsMachineWideAsWritten)
{
    machine().write_profile("platform = 9x\nmajor = 4\nminor = 10\n");
    if (profile().platform != OsFamily::Win9x)
        GTEST_SKIP() << "the profile was not taken";
    auto creator = start_in_new_session({ "event", "KOVRAStopHTTPServerWin9x", "create", "event", "Local\\KOVRATray", "create", "say",
        "ready", "hold" });
    if (!creator)
        GTEST_SKIP() << "no new sessions here";
    ASSERT_EQ(creator->read_line(), "created");
    ASSERT_EQ(creator->read_line(), "created");
    ASSERT_EQ(creator->read_line(), "ready");

    auto other = start_in_new_session({ "event", "KOVRAStopHTTPServerWin9x", "existing", "event", "Local\\KOVRATray", "existing",
        "event", "KOVRATray", "existing", "event", "Global\\KOVRAStopHTTPServerWin9x", "existing" });
    ASSERT_TRUE(other);
    for (auto expected : { "opened", "opened", "not-found", "not-found" })
        EXPECT_EQ(other->read_line(), expected);
    EXPECT_EQ(other->wait(), 0);
    kill_and_reap(*creator);
}

TEST_F(NamedObjectNamespace, AWaitOverTwoNamespacesWakesOnEither)
{
    auto go = NamedEvent::open("Global\\TrayGo", OpenMode::OpenOrCreate);
    ASSERT_TRUE(go);
    auto waiter = start_in_new_session({ "event", "Local\\StopTrayEvent", "create", "event", "Global\\TrayGo", "existing", "wait",
        "Local\\StopTrayEvent,Global\\TrayGo", kHelperWait });
    if (!waiter)
        GTEST_SKIP() << "no new sessions here";
    ASSERT_EQ(waiter->read_line(), "created");
    ASSERT_EQ(waiter->read_line(), "opened");
    // Set any earlier, the event could be signalled before the helper sleeps and no wake-up would
    // be tested, so the sleeping waiter is awaited first.
    ASSERT_TRUE(eventually([&] { return go->sleeping_waiters_for_testing() == 1; }));
    ASSERT_TRUE(go->set());
    // The number is the zero-based place in the wait list: Global\TrayGo is the second name, hence
    // 1.
    EXPECT_EQ(waiter->read_line(), "signalled 1");
    EXPECT_EQ(waiter->wait(), 0);
}
