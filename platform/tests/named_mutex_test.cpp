/*
 * Checks that a named mutex belongs to a thread, counts repeated locks by its owner, and passes
 * between processes. Ownership is probed from a second thread, or from helper processes that run a
 * list of steps and answer in lines. The tests keep two endings apart: an orderly unlock, after
 * which the next owner gets Acquired, and the death of the holder, after which it gets Abandoned.
 * In the latter the test's own open handle keeps the mutex in being while the holder dies.
 */
#include "platform/named_mutex.h"
#include "platform/tests/object_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace kov::platform;
using namespace kov::testing;

class NamedMutexTest : public MachineTest { };

namespace {

// Whether another thread of this process can take the mutex right now.
bool free_for_another_thread(const std::string& name)
{
    // The probe needs a thread of its own, since the owning thread would simply lock once more and
    // succeed. A failed open also gives false, so a false answer means "held" only while the name
    // exists. A successful probe unlocks again and leaves the mutex as it was.
    return std::async(std::launch::async, [&] {
        auto mutex = NamedMutex::open(name, OpenMode::OpenExisting);
        if (!mutex)
            return false;
        auto locked = mutex->lock(Millis(0));
        if (!locked)
            return false;
        return bool(mutex->unlock());
    }).get();
}

} // namespace

TEST_F(NamedMutexTest, RecursivePerThread)
{
    auto mutex = NamedMutex::open("Global\\KOVRAGlobalMutex", OpenMode::OpenOrCreate);
    ASSERT_TRUE(mutex);
    EXPECT_TRUE(mutex->created());
    // The fallback value turns an error into something other than Acquired, so one comparison
    // rejects both a failed lock and an abandoned one.
    ASSERT_EQ(mutex->lock().value_or(LockResult::Abandoned), LockResult::Acquired);
    ASSERT_EQ(mutex->lock().value_or(LockResult::Abandoned), LockResult::Acquired);
    EXPECT_FALSE(free_for_another_thread("Global\\KOVRAGlobalMutex"));
    // Two locks need two unlocks: after this one the count is 1 and the other thread is still
    // refused, after the next it is 0.
    ASSERT_TRUE(mutex->unlock());
    EXPECT_FALSE(free_for_another_thread("Global\\KOVRAGlobalMutex")) << "still held once";
    ASSERT_TRUE(mutex->unlock());
    EXPECT_TRUE(free_for_another_thread("Global\\KOVRAGlobalMutex"));

    // The count is already 0, so this thread is no longer the owner and the call has to fail
    // rather than count below zero.
    auto not_owner = mutex->unlock();
    ASSERT_FALSE(not_owner);
    EXPECT_EQ(not_owner.error().code, ErrorCode::InvalidArgument);
}

TEST_F(NamedMutexTest, GuardUnlocksWhenItGoes)
{
    auto mutex = NamedMutex::open("Global\\KOVRASoundMutex", OpenMode::OpenOrCreate);
    ASSERT_TRUE(mutex);
    {
        auto guard = mutex->acquire();
        ASSERT_TRUE(guard);
        EXPECT_FALSE(guard->abandoned());
        EXPECT_FALSE(free_for_another_thread("Global\\KOVRASoundMutex"));
    }
    EXPECT_TRUE(free_for_another_thread("Global\\KOVRASoundMutex"));
}

TEST_F(NamedMutexTest, HeldByAnotherProcessTimesOutHere)
{
    // The helper must stay alive while holding the lock: if it ended, the lock below would report
    // an abandoned mutex instead of a time-out.
    auto helper = start_object_helper({ "mutex", "Global\\KOVRAConnectionMutex", "create", "lock", "Global\\KOVRAConnectionMutex",
        "say", "held", "hold" });
    ASSERT_EQ(helper.read_line(), "created");
    ASSERT_EQ(helper.read_line(), "acquired");
    ASSERT_EQ(helper.read_line(), "held");
    auto mutex = NamedMutex::open("Global\\KOVRAConnectionMutex", OpenMode::OpenExisting);
    ASSERT_TRUE(mutex);
    auto locked = mutex->lock(Millis(20));
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().code, ErrorCode::TimedOut);
    kill_and_reap(helper);
}

// A mutex whose holder is killed is handed to the next owner as abandoned,
// whether that owner asks after the death or is already waiting.
enum class Asked { AfterTheKill, WhileBlocked };

class NamedMutexAbandoned : public MachineTest, public ::testing::WithParamInterface<Asked> { };

TEST_P(NamedMutexAbandoned, KilledHoldersMutexIsAcquiredAsAbandoned)
{
    auto helper = start_object_helper({ "mutex", "Global\\KOVRAIjlMutex", "create", "lock", "Global\\KOVRAIjlMutex", "hold" });
    ASSERT_EQ(helper.read_line(), "created");
    ASSERT_EQ(helper.read_line(), "acquired");
    auto mutex = NamedMutex::open("Global\\KOVRAIjlMutex", OpenMode::OpenExisting);
    ASSERT_TRUE(mutex);

    // Starts as an error, so a lock that was never tried cannot pass for a success. In the blocked
    // case the waiter thread writes it and this thread reads it only after the join.
    Result<LockResult> result = make_error(ErrorCode::Io, "not asked");
    if (GetParam() == Asked::WhileBlocked) {
        // Zero means that the thread has not started yet. It stores its id before it locks, so
        // that this thread can look up whether it sleeps.
        std::atomic<pid_t> waiter_id { 0 };
        std::thread waiter([&] {
            waiter_id = kov::testing::this_thread_id();
            result = mutex->lock(Millis(30000));
        });
        // Only an EXPECT, because control must reach the join below: destroying a thread that was
        // not joined ends the whole test program.
        EXPECT_TRUE(kov::testing::eventually(
            [&] { return waiter_id != 0 && kov::testing::thread_sleeps_on_a_lock(waiter_id); }));
        // Killing the helper before the waiter sleeps would turn this into the other case, a lock
        // asked for after the death.
        kill_and_reap(helper);
        waiter.join();
    } else {
        kill_and_reap(helper);
        result = mutex->lock(Millis(30000));
    }
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, LockResult::Abandoned);

    // Only in this case does the test's own thread own the mutex. In the other the finished waiter
    // thread took it, and this thread could not unlock it.
    if (GetParam() == Asked::AfterTheKill) {
        // Taken over properly: it is an ordinary recursive mutex again.
        EXPECT_EQ(mutex->lock().value_or(LockResult::Abandoned), LockResult::Acquired);
        ASSERT_TRUE(mutex->unlock());
        // The first unlock undoes the recursive lock, this one the abandoned take-over. The mutex
        // is then free and the new helper gets it as "acquired": the abandonment was reported once
        // and is not passed on.
        ASSERT_TRUE(mutex->unlock());
        auto again = start_object_helper({ "mutex", "Global\\KOVRAIjlMutex", "existing", "lock", "Global\\KOVRAIjlMutex" });
        EXPECT_EQ(again.read_line(), "opened");
        EXPECT_EQ(again.read_line(), "acquired");
        EXPECT_EQ(again.wait(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, NamedMutexAbandoned, ::testing::Values(Asked::AfterTheKill, Asked::WhileBlocked),
    [](const auto& info) { return std::string(info.param == Asked::AfterTheKill ? "AskedAfterTheKill" : "AskedWhileBlocked"); });

TEST_F(NamedMutexTest, ReleasedMutexPassesToAnotherProcess)
{
    auto mutex = NamedMutex::open("Global\\KOVRAHttpDBMutex", OpenMode::OpenOrCreate);
    ASSERT_TRUE(mutex);
    ASSERT_TRUE(mutex->lock());
    auto helper = start_object_helper({ "mutex", "Global\\KOVRAHttpDBMutex", "existing", "lock", "Global\\KOVRAHttpDBMutex",
        "unlock", "Global\\KOVRAHttpDBMutex" });
    ASSERT_EQ(helper.read_line(), "opened");
    // The helper has opened the mutex but cannot get it before this line, whether it is already
    // blocked or has yet to ask.
    ASSERT_TRUE(mutex->unlock());
    EXPECT_EQ(helper.read_line(), "acquired");
    EXPECT_EQ(helper.read_line(), "ok");
    EXPECT_EQ(helper.wait(), 0);
    // The helper has exited by now, but it unlocked first, so its end must not count as the death
    // of an owner.
    EXPECT_EQ(mutex->lock().value_or(LockResult::Abandoned), LockResult::Acquired) << "an orderly release is no abandonment";
    ASSERT_TRUE(mutex->unlock());
}
