/*
 * Checks how DelayTimer drives a flag owned by the caller. A count-down clears the flag, sleeps in
 * short steps on its own thread and then sets it to 1; an immediate start sets it without a
 * thread. The tests poll the atomic flag because another thread writes it, and declare it before
 * the timer so that it outlives it.
 */
#include "camera/delay_timer.h"
#include "camera/tests/recording_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace kov;
using kov::platform::Millis;
using kov::testing::RecordingClock;

namespace {

// Polls the flag until it reads `value`; false after a generous bound.
bool flag_becomes(const std::atomic<int32_t>& flag, int32_t value)
{
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (flag.load() != value) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

TEST(DelayTimer, ClearsTheFlagAndSetsItAfterTheSecondsInStepsOfAHundredMilliseconds)
{
    struct Case {
        int32_t seconds;
        size_t steps;
    };
    // 30 seconds are 300 steps of 100 ms; a negative time counts as zero and takes no step.
    const std::vector<Case> cases { { 0, 0 }, { 1, 10 }, { 30, 300 }, { -4, 0 } };
    for (const auto& c : cases) {
        RecordingClock clock;
        // Held before the start, so the count-down cannot finish before the cleared flag has been
        // seen.
        clock.hold();
        std::atomic<int32_t> flag { 7 };
        DelayTimer timer;
        ASSERT_TRUE(timer.Start(c.seconds, DelayStart::CountDown, flag));
        // Without a step there is no sleep to hold, so the flag may already be 1 here.
        if (c.steps > 0) {
            EXPECT_EQ(flag.load(), 0) << c.seconds << " s";
        }
        clock.release();
        ASSERT_TRUE(flag_becomes(flag, 1)) << c.seconds << " s";
        auto sleeps = clock.sleeps();
        EXPECT_EQ(sleeps.size(), c.steps) << c.seconds << " s";
        EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](Millis slept) { return slept == Millis(100); }));
        timer.Stop();
    }
}

TEST(DelayTimer, ImmediateSetsTheFlagAtOnceAndStartsNoThread)
{
    std::atomic<int32_t> flag { 0 };
    DelayTimer timer;
    ASSERT_TRUE(timer.Start(30, DelayStart::Immediate, flag));
    EXPECT_EQ(flag.load(), 1);
    EXPECT_FALSE(timer.running());
}

TEST(DelayTimer, StopDuringTheCountDownEndsItAndSetsTheFlag)
{
    std::atomic<int32_t> flag { 0 };
    DelayTimer timer;
    // An hour long, so only Stop can have set the flag.
    ASSERT_TRUE(timer.Start(3600, DelayStart::CountDown, flag));
    EXPECT_TRUE(timer.running());
    timer.Stop();
    EXPECT_EQ(flag.load(), 1);
    EXPECT_FALSE(timer.running());
    timer.Stop(); // a second Stop, and the destructor after it, touch no thread
}

TEST(DelayTimer, ATimerThatRanOutIsRefusedUntilStopped)
{
    std::atomic<int32_t> first { 0 };
    DelayTimer timer;
    ASSERT_TRUE(timer.Start(0, DelayStart::CountDown, first));
    ASSERT_TRUE(flag_becomes(first, 1));
    // The flag and ran_out() are waited for separately, since seeing the one does not prove the
    // other yet.
    while (!timer.ran_out())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Counting again would clear the new flag and never set it.
    std::atomic<int32_t> second { 5 };
    auto refused = timer.Start(0, DelayStart::CountDown, second);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, platform::ErrorCode::InvalidArgument);
    // A refused start must leave the caller's flag untouched.
    EXPECT_EQ(second.load(), 5);
    // Switching the delay off needs no count-down and is still possible.
    ASSERT_TRUE(timer.Start(0, DelayStart::Immediate, second));
    EXPECT_EQ(second.load(), 1);

    timer.Stop();
    EXPECT_FALSE(timer.ran_out());
    second.store(5);
    ASSERT_TRUE(timer.Start(0, DelayStart::CountDown, second));
    EXPECT_TRUE(flag_becomes(second, 1));
}
