/*
 * Checks when a named object begins and ends: it lives while some process holds it, and no longer.
 * Helper processes create objects and then exit, are killed, or hold on, while the test looks for
 * the name from outside. An orderly exit removes the object's file; a kill leaves it behind, and
 * yet a new opener must not find the object and a new creator must start afresh. Forked children
 * are the last case: they inherit handles but hold nothing.
 */
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/shared_mapping.h"
#include "platform/tests/object_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>

using namespace kov::platform;
using namespace kov::testing;

class NamedObjectLifetime : public MachineTest { };

TEST_F(NamedObjectLifetime, SignalIfExistsIsANoOpOnceTheWaiterHasExited)
{
    // The helper creates the event and is its only holder, so the object must end with it. The
    // test opens no handle of its own, which would keep it alive.
    auto waiter = start_object_helper({ "event", "Global\\KOVRANewInfoEvent", "create", "say", "waiting", "wait",
        "Global\\KOVRANewInfoEvent", kHelperWait });
    ASSERT_EQ(waiter.read_line(), "created");
    ASSERT_EQ(waiter.read_line(), "waiting");
    // This may come just before the helper's wait begins. The event stays set, so the wait
    // succeeds all the same.
    ASSERT_TRUE(signal_event_if_exists("Global\\KOVRANewInfoEvent"));
    EXPECT_EQ(waiter.read_line(), "signalled 0");
    // The helper has to be gone before the next signal, or that one could still find the event.
    ASSERT_EQ(waiter.wait(), 0);

    // The waiter is gone: signalling finds nothing, sets nothing, makes nothing.
    ASSERT_TRUE(signal_event_if_exists("Global\\KOVRANewInfoEvent"));
    auto after = NamedEvent::open("Global\\KOVRANewInfoEvent", OpenMode::OpenExisting);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().code, ErrorCode::NotFound);
    auto path = object_file_path("Global\\KOVRANewInfoEvent");
    ASSERT_TRUE(path);
    EXPECT_NE(::access(path->c_str(), F_OK), 0) << "the object file outlived its last holder";
}

// What a killed process leaves behind is no object: a new opener does not
// find it, and a new creator starts from a fresh state.
struct StaleCase {
    const char* what;
    std::vector<std::string> helper_steps; // leave the object changed, then say "ready"
    // Runs in the test process after the kill. It returns void, as gtest's ASSERT macros need, and
    // a failed one leaves only this function, not the test that called it.
    std::function<void()> expect_fresh;
};

class NamedObjectStale : public MachineTest, public ::testing::WithParamInterface<StaleCase> { };

TEST_P(NamedObjectStale, AKilledProcesssObjectIsNotSeenByANewOpener)
{
    auto steps = GetParam().helper_steps;
    steps.insert(steps.end(), { "say", "ready", "hold" });
    auto helper = start_object_helper(steps);
    std::string line;
    // The kinds give different answers before "ready", so the lines are read until it comes. An
    // empty line or an error ends the test, which keeps the loop from going on for ever when the
    // helper has died.
    do {
        line = helper.read_line();
        ASSERT_FALSE(line.empty() || line.starts_with("error")) << line;
    } while (line != "ready");
    auto path = object_file_path("Global\\Left");
    ASSERT_TRUE(path);
    ASSERT_EQ(::access(path->c_str(), F_OK), 0);

    kill_and_reap(helper);
    // The file must still be there, or the checks that follow would show nothing: a missing file
    // is trivially fresh. It is the opener that has to see that nobody holds it.
    ASSERT_EQ(::access(path->c_str(), F_OK), 0) << "a killed process cannot tidy up";
    GetParam().expect_fresh();
}

INSTANTIATE_TEST_SUITE_P(Kinds, NamedObjectStale,
    ::testing::Values(
        StaleCase { "event", { "event", "Global\\Left", "create", "set", "Global\\Left" },
            [] {
                // The order matters: OpenExisting has to fail first, since after the OpenOrCreate
                // below the name exists again and would be found.
                auto opened = NamedEvent::open("Global\\Left", OpenMode::OpenExisting);
                ASSERT_FALSE(opened);
                EXPECT_EQ(opened.error().code, ErrorCode::NotFound);
                auto created = NamedEvent::open("Global\\Left", OpenMode::OpenOrCreate);
                ASSERT_TRUE(created);
                EXPECT_TRUE(created->created());
                auto woke = created->wait(Millis(0));
                ASSERT_TRUE(woke);
                EXPECT_FALSE(*woke) << "a newly started waiter saw a stale set";
            } },
        StaleCase { "mutex", { "mutex", "Global\\Left", "create", "lock", "Global\\Left" },
            [] {
                auto opened = NamedMutex::open("Global\\Left", OpenMode::OpenExisting);
                ASSERT_FALSE(opened);
                EXPECT_EQ(opened.error().code, ErrorCode::NotFound);
                auto created = NamedMutex::open("Global\\Left", OpenMode::OpenOrCreate);
                ASSERT_TRUE(created);
                EXPECT_TRUE(created->created());
                // The helper was killed while it owned the mutex, but nobody else had it open, so
                // the mutex ended with it. The new one has no dead owner and gives Acquired, not
                // Abandoned.
                EXPECT_EQ(created->lock(Millis(30000)).value_or(LockResult::Abandoned), LockResult::Acquired);
                ASSERT_TRUE(created->unlock());
            } },
        StaleCase { "mapping", { "mapping", "Global\\Left", "create", "16", "rw", "write", "Global\\Left", "0", "stale" },
            [] {
                auto opened = SharedMapping::open("Global\\Left", OpenMode::OpenExisting, 0, Access::ReadOnly);
                ASSERT_FALSE(opened);
                EXPECT_EQ(opened.error().code, ErrorCode::NotFound);
                auto created = SharedMapping::open("Global\\Left", OpenMode::OpenOrCreate, 16, Access::ReadOnly);
                ASSERT_TRUE(created);
                EXPECT_TRUE(created->created());
                auto bytes = created->bytes();
                // The helper wrote "stale" into the first five bytes. All 16 must be zero, so the
                // old contents may not show through even though the file was left behind.
                EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte { 0 }; }));
            } }),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(NamedObjectLifetime, AnObjectLivesWhileAnyProcessHoldsIt)
{
    auto helper = start_object_helper({ "event", "Global\\Kept", "create", "set", "Global\\Kept", "say", "ready", "hold" });
    ASSERT_EQ(helper.read_line(), "created");
    ASSERT_EQ(helper.read_line(), "ok");
    ASSERT_EQ(helper.read_line(), "ready");
    {
        // Opened before the kill, so there is no moment without a holder. Opened after it, the
        // event would not be found.
        auto mine = NamedEvent::open("Global\\Kept", OpenMode::OpenExisting);
        ASSERT_TRUE(mine);
        kill_and_reap(helper);
        // Still held here, so still the same object, still set.
        auto again = NamedEvent::open("Global\\Kept", OpenMode::OpenOrCreate);
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->created());
        EXPECT_TRUE(again->is_set());
    }
    // Both handles were closed at the end of the block above and the helper is dead, so the last
    // hold is gone.
    auto gone = NamedEvent::open("Global\\Kept", OpenMode::OpenExisting);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, ErrorCode::NotFound);
}

TEST_F(NamedObjectLifetime, AForkedChildHoldsNothing)
{
    auto event = NamedEvent::open("Global\\Parent", OpenMode::OpenOrCreate);
    ASSERT_TRUE(event);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status and leaves with _exit, so it runs neither the
    // parent's destructors nor the rest of the test.
    if (child == 0) {
        // The inherited handle must refuse to work here and its closing must
        // not touch the parent's record.
        bool refused = !event->set();
        event->close();
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The refusal alone is not enough: the child's attempt must not have reached the shared state
    // either.
    EXPECT_FALSE(event->is_set());
    EXPECT_TRUE(NamedEvent::open("Global\\Parent", OpenMode::OpenExisting)) << "the child's close dropped the parent's hold";

    // A living forked copy does not keep the object alive either.
    pid_t sleeper = ::fork();
    ASSERT_GE(sleeper, 0);
    if (sleeper == 0) {
        ::pause();
        ::_exit(0);
    }
    // The sleeper was forked while the event was open and has its own copy of the handle. Closing
    // the parent's must still end the object.
    event->close();
    auto gone = NamedEvent::open("Global\\Parent", OpenMode::OpenExisting);
    // Only an EXPECT, so that the sleeper below is killed and reaped even when the check fails.
    EXPECT_FALSE(gone);
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, &status, 0);
}
