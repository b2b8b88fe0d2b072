/*
 * Checks named events within one process and against helper processes. A helper is given a flat
 * list of steps and answers in lines, which the tests read in step order; a line that has been
 * read also proves that its step is over, and so orders the two processes. Tests of wake-ups first
 * poll the count of sleeping waiters and set the event only then, so that the set meets a real
 * sleeper. Long time-outs are bounds for a failing run, not expected durations.
 */
#include "platform/named_event.h"
#include "platform/tests/object_test_support.h"
#include "platform/wake_word.h"

#include <gtest/gtest.h>

#include <thread>

using namespace kov::platform;
using namespace kov::testing;

class NamedEventTest : public MachineTest { };

TEST_F(NamedEventTest, OpenExistingFailsUntilSomeoneCreatesIt)
{
    // The failed open must leave nothing behind: if it did, the OpenOrCreate below would find an
    // object and created() would be false.
    auto absent = NamedEvent::open("Global\\KOVRAStateChangeEvent", OpenMode::OpenExisting);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().code, ErrorCode::NotFound);

    auto created = NamedEvent::open("Global\\KOVRAStateChangeEvent", OpenMode::OpenOrCreate);
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_TRUE(created->created());
    EXPECT_FALSE(created->is_set());

    auto opened = NamedEvent::open("Global\\KOVRAStateChangeEvent", OpenMode::OpenExisting);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->created());
}

TEST_F(NamedEventTest, ManualResetStaysSetUntilReset)
{
    // Two handles on one name in one process. What is set through the first must be seen through
    // the second, and a reset through the second by the first.
    auto event = NamedEvent::open("Global\\E", OpenMode::OpenOrCreate);
    auto other = NamedEvent::open("Global\\E", OpenMode::OpenOrCreate);
    ASSERT_TRUE(event && other);
    EXPECT_FALSE(other->created());

    ASSERT_TRUE(event->set());
    // A zero time-out only looks at the state. An event that a successful wait used up would
    // answer true in the first pass and false in the second.
    for (int i = 0; i < 3; ++i) {
        auto woke = other->wait(Millis(0));
        ASSERT_TRUE(woke);
        EXPECT_TRUE(*woke) << "a manual-reset event stays set for every wait";
    }
    ASSERT_TRUE(other->reset());
    EXPECT_FALSE(event->is_set());
    auto woke = event->wait(Millis(0));
    ASSERT_TRUE(woke);
    EXPECT_FALSE(*woke);
}

TEST_F(NamedEventTest, SignalIfExistsCreatesNothing)
{
    // Signalling a name nobody holds counts as success, so the return value cannot tell the two
    // cases apart. The open after it shows that no event was made, and is_set() further down that
    // a real one was reached.
    EXPECT_TRUE(signal_event_if_exists("Global\\KOVRAToAdminEvent"));
    auto after = NamedEvent::open("Global\\KOVRAToAdminEvent", OpenMode::OpenExisting);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().code, ErrorCode::NotFound);

    auto waiter = NamedEvent::open("Global\\KOVRAToAdminEvent", OpenMode::OpenOrCreate);
    ASSERT_TRUE(waiter);
    EXPECT_TRUE(signal_event_if_exists("Global\\KOVRAToAdminEvent"));
    EXPECT_TRUE(waiter->is_set());
}

TEST_F(NamedEventTest, ANameTakenByAnotherKindIsRefused)
{
    auto event = NamedEvent::open("Global\\Shared", OpenMode::OpenOrCreate);
    ASSERT_TRUE(event);
    // The event stays open here until the test ends, so its name is taken for both attempts. The
    // helper goes on after a refused step, which is why two error lines and an exit status of 0
    // are expected.
    auto helper = start_object_helper({ "mutex", "Global\\Shared", "create", "mapping", "Global\\Shared", "create", "8", "rw" });
    EXPECT_EQ(helper.read_line(), "error \"Global\\Shared\" names another kind of object");
    EXPECT_EQ(helper.read_line(), "error \"Global\\Shared\" names another kind of object");
    EXPECT_EQ(helper.wait(), 0);
}

struct LowestIndexCase {
    // Indexes into the four-event list of the test, in the order in which they are set.
    std::vector<size_t> set;
    // Empty when the wait is to end with nothing signalled.
    std::optional<size_t> expected;
};

class NamedEventWaitAny : public MachineTest, public ::testing::WithParamInterface<LowestIndexCase> { };

TEST_P(NamedEventWaitAny, ReturnsTheLowestSignalledIndexInListOrder)
{
    // Named and unnamed events in one list.
    auto first = NamedEvent::open("Global\\First", OpenMode::OpenOrCreate);
    Event second;
    auto third = NamedEvent::open("Local\\Third", OpenMode::OpenOrCreate);
    Event fourth;
    ASSERT_TRUE(first && third);
    // The events are set in the row's order, not in list order. The row { 3, 1 } sets the fourth
    // event before the second and still expects 1: the place in the list decides, not which set
    // came first.
    for (size_t index : GetParam().set) {
        switch (index) {
        case 0: ASSERT_TRUE(first->set()); break;
        case 1: second.set(); break;
        case 2: ASSERT_TRUE(third->set()); break;
        case 3: fourth.set(); break;
        }
    }
    // A time-out is no error here: the call succeeds and holds an empty optional, which the row
    // with no sets compares with nullopt.
    auto result = wait_any({ *first, second, *third, fourth }, Millis(0));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, NamedEventWaitAny,
    ::testing::Values(LowestIndexCase { {}, std::nullopt }, LowestIndexCase { { 3 }, 3 }, LowestIndexCase { { 3, 1 }, 1 },
        LowestIndexCase { { 2, 1, 3 }, 1 }, LowestIndexCase { { 2, 0 }, 0 }, LowestIndexCase { { 2 }, 2 }),
    [](const auto& info) {
        // The indexes are strung together, so { 2, 1, 3 } gives "Set213". The order stays in the
        // name, and test names in a suite must differ.
        std::string name = "Set";
        for (size_t index : info.param.set)
            name += std::to_string(index);
        return info.param.set.empty() ? std::string("NoneSet") : name;
    });

TEST_F(NamedEventTest, WaitAnyAcrossProcessesReturnsTheLowestIndex)
{
    // C is set before B, so the expected index 1 can come neither from the earliest set nor from
    // the last entry. The helper then holds on, because the events live only as long as some
    // process has them open.
    auto helper = start_object_helper({ "event", "Global\\A", "create", "event", "Global\\B", "create", "event", "Global\\C", "create",
        "set", "Global\\C", "set", "Global\\B", "say", "ready", "hold" });
    for (auto expected : { "created", "created", "created", "ok", "ok", "ready" })
        ASSERT_EQ(helper.read_line(), expected);
    auto a = NamedEvent::open("Global\\A", OpenMode::OpenExisting);
    auto b = NamedEvent::open("Global\\B", OpenMode::OpenExisting);
    auto c = NamedEvent::open("Global\\C", OpenMode::OpenExisting);
    ASSERT_TRUE(a && b && c);
    // Two events are already set by now, so this returns without using its bound.
    auto result = wait_any({ *a, *b, *c }, Millis(30000));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 1u);
    kill_and_reap(helper);
}

TEST_F(NamedEventTest, WaiterInAnotherProcessWakesOnSet)
{
    auto event = NamedEvent::open("Global\\KOVRAStateChangeEvent", OpenMode::OpenOrCreate);
    ASSERT_TRUE(event);
    auto helper = start_object_helper({ "event", "Global\\KOVRAStateChangeEvent", "existing", "wait", "Global\\KOVRAStateChangeEvent", kHelperWait });
    ASSERT_EQ(helper.read_line(), "opened");
    // A set made before the helper sleeps would be found by its first look at the state, and the
    // wake-up across processes would go untested.
    ASSERT_TRUE(eventually([&] { return event->sleeping_waiters_for_testing() == 1; }));
    ASSERT_TRUE(event->set());
    EXPECT_EQ(helper.read_line(), "signalled 0");
    EXPECT_EQ(helper.wait(), 0);
}

// Named and unnamed events sleep on different words: one sleep covers both,
// with the kernel's vector wait or, where it is missing, by polling.
class NamedEventTwoWords : public MachineTest, public ::testing::WithParamInterface<bool> {
protected:
    // A failed ASSERT leaves the test body at once, so the setting is put back here, where it is
    // reached in that case too, and the next test does not inherit the polling.
    void TearDown() override
    {
        set_vector_waits_for_testing(true);
        MachineTest::TearDown();
    }
};

TEST_P(NamedEventTwoWords, AThreadWaitingOnNamedAndUnnamedEventsWakesOnEither)
{
    set_vector_waits_for_testing(GetParam());
    auto named = NamedEvent::open("Global\\Named", OpenMode::OpenOrCreate);
    ASSERT_TRUE(named);
    Event unnamed;
    // The first round sets the named event and the second the unnamed one. Both are reset at the
    // end of a round, or the second wait would return at once with the first round's signal.
    for (size_t which : { 0u, 1u }) {
        // Stays empty on an error, on a time-out and on a wait that took the whole 30 seconds, so
        // the one comparison after the join catches all three. The join also makes the read here
        // safe without a lock.
        std::optional<size_t> woke;
        std::thread waiter([&] {
            // A wait that lasts its whole bound lost its wake-up.
            auto started = std::chrono::steady_clock::now();
            auto result = wait_any({ *named, unnamed }, Millis(30000));
            if (result && std::chrono::steady_clock::now() - started < std::chrono::seconds(30))
                woke = *result;
        });
        // The named event's count serves both rounds: the waiter is counted there even when the
        // unnamed event is the one about to be set.
        ASSERT_TRUE(eventually([&] { return named->sleeping_waiters_for_testing() == 1; }));
        if (which == 0) {
            ASSERT_TRUE(named->set());
        } else {
            unnamed.set();
        }
        waiter.join();
        EXPECT_EQ(woke, which);
        ASSERT_TRUE(named->reset());
        unnamed.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, NamedEventTwoWords, ::testing::Bool(),
    [](const auto& info) { return std::string(info.param ? "VectorWait" : "PollingFallback"); });

// Every waiter blocked when the event is set is released, even when the
// event is reset again at once: by the first waiter to wake, or by the setter.
enum class Resetter { FirstWaiter, Setter };

class NamedEventRelease : public MachineTest, public ::testing::WithParamInterface<Resetter> { };

TEST_P(NamedEventRelease, ASetReleasesEveryBlockedWaiter)
{
    constexpr int kWaiters = 4;
    auto event = NamedEvent::open("Global\\Pulse", OpenMode::OpenOrCreate);
    ASSERT_TRUE(event);
    // With "wait-reset" each helper clears the event after waking, so the first one to run may
    // clear it before the other three have looked.
    std::string wait_step = GetParam() == Resetter::FirstWaiter ? "wait-reset" : "wait";
    std::vector<ChildProcess> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.push_back(start_object_helper({ "event", "Global\\Pulse", "existing", wait_step, "Global\\Pulse", kHelperWait }));
        ASSERT_EQ(waiters.back().read_line(), "opened");
    }
    // All four must be asleep before the set. One that came after the reset would find the event
    // unset and wait for a set that never comes.
    ASSERT_TRUE(eventually([&] { return event->sleeping_waiters_for_testing() == kWaiters; }));

    ASSERT_TRUE(event->set());
    // A woken waiter that merely looked at the state again would find it unset and go back to
    // sleep. Four "signalled 0" answers therefore need the release itself to be noticed, not just
    // the current state.
    if (GetParam() == Resetter::Setter) {
        ASSERT_TRUE(event->reset());
    }

    for (auto& waiter : waiters) {
        EXPECT_EQ(waiter.read_line(), "signalled 0");
        EXPECT_EQ(waiter.wait(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Resetters, NamedEventRelease, ::testing::Values(Resetter::FirstWaiter, Resetter::Setter),
    [](const auto& info) { return std::string(info.param == Resetter::FirstWaiter ? "ResetByFirstWaiter" : "ResetBySetter"); });

TEST_F(NamedEventTest, SetAndResetRacingAcrossProcessesLoseNoWakeUp)
{
    // The helper waits, resets and answers; the next set comes only after the
    // answer, so every round must go through however the two interleave.
    constexpr int kRounds = 200;
    auto go = NamedEvent::open("Global\\Go", OpenMode::OpenOrCreate);
    auto done = NamedEvent::open("Global\\Done", OpenMode::OpenOrCreate);
    ASSERT_TRUE(go && done);
    // The whole run is one helper with a long step list: six words for the two opens and five for
    // each of the 200 rounds, 1006 in all.
    std::vector<std::string> steps { "event", "Global\\Go", "existing", "event", "Global\\Done", "existing" };
    for (int round = 0; round < kRounds; ++round)
        steps.insert(steps.end(), { "wait-reset", "Global\\Go", kHelperWait, "set", "Global\\Done" });
    auto helper = start_object_helper(steps);
    ASSERT_EQ(helper.read_line(), "opened");
    ASSERT_EQ(helper.read_line(), "opened");

    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(go->set());
        auto answered = done->wait(Millis(30000));
        ASSERT_TRUE(answered && *answered) << "round " << round;
        // Must come before the next set of Go, or the answer of this round would pass for that of
        // the next.
        ASSERT_TRUE(done->reset());
        ASSERT_EQ(helper.read_line(), "signalled 0") << "round " << round;
        ASSERT_EQ(helper.read_line(), "ok");
    }
    EXPECT_EQ(helper.wait(), 0);
}

TEST_F(NamedEventTest, TimeOutsGoThroughTheClockSeam)
{
    // A fake clock never lets real time pass: a timed wait looks once and ends.
    auto event = NamedEvent::open("Global\\Idle", OpenMode::OpenOrCreate);
    ASSERT_TRUE(event);
    FakeClock clock;
    // The time-out is an hour, so a wait that went by real time would be noticed at once. The
    // clock is a local of this test and is taken out again before the checks, as a failed ASSERT
    // would otherwise leave a pointer to a dead object.
    set_clock_for_testing(&clock);
    auto result = event->wait(Millis(3600 * 1000));
    set_clock_for_testing(nullptr);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
}

TEST_F(NamedEventTest, ClosedHandlesAndEmptyListsAreRefused)
{
    NamedEvent closed;
    EXPECT_FALSE(closed.set());
    EXPECT_FALSE(wait_any({ closed }, Millis(0)));
    EXPECT_FALSE(wait_any(std::span<const EventRef>(), Millis(0)));
    Event one;
    // Every entry refers to the same usable event, so no closed handle in the list can be the
    // cause of the refusal.
    std::vector<EventRef> too_many(65, EventRef(one));
    EXPECT_FALSE(wait_any(too_many, Millis(0)));
}
