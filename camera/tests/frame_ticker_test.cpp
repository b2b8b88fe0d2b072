#include "camera/frame_ticker.h"
#include "camera/tests/recording_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

using namespace kov;
using kov::platform::Millis;
using kov::testing::RecordingClock;

namespace {

MotionSettings at_rate(int32_t frames_per_second)
{
    MotionSettings settings;
    settings.FramesPerSecond = frames_per_second;
    return settings;
}

} // namespace

TEST(FrameTicker, SleepsAThousandDivTheRateBetweenTicks)
{
    struct Case {
        int32_t frames_per_second;
        Millis period;
    };
    // Rates below 1 work as 1; above 1000 the period stays 1 ms instead of spinning.
    const std::vector<Case> cases { { 3, Millis(333) }, { 7, Millis(142) }, { 1, Millis(1000) }, { 10, Millis(100) },
        { 0, Millis(1000) }, { -5, Millis(1000) }, { 2000, Millis(1) } };
    for (const auto& c : cases) {
        RecordingClock clock;
        std::atomic<int32_t> frame_wanted { 0 };
        FrameTicker ticker;
        ticker.set_settings(at_rate(c.frames_per_second));
        ASSERT_TRUE(ticker.Start(frame_wanted));
        ASSERT_TRUE(clock.wait_until([](const auto& sleeps) { return sleeps.size() >= 2; }));
        ticker.Stop();
        auto sleeps = clock.sleeps();
        EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [&](Millis slept) { return slept == c.period; }))
            << c.frames_per_second << " frames per second: first sleep " << sleeps.front().count() << " ms";
    }
}

TEST(FrameTicker, ReadsTheRateAnewInEveryRound)
{
    RecordingClock clock;
    std::atomic<int32_t> frame_wanted { 0 };
    FrameTicker ticker;
    ticker.set_settings(at_rate(3));
    ASSERT_TRUE(ticker.Start(frame_wanted));
    ASSERT_TRUE(clock.wait_until([](const auto& sleeps) { return sleeps.size() >= 3; }));
    ticker.set_settings(at_rate(7));
    ASSERT_TRUE(clock.wait_until([](const auto& sleeps) { return sleeps.back() == Millis(142); }));
    ticker.Stop();

    auto sleeps = clock.sleeps();
    auto first_fast = std::find(sleeps.begin(), sleeps.end(), Millis(142));
    EXPECT_GE(first_fast - sleeps.begin(), 3);
    EXPECT_TRUE(std::all_of(sleeps.begin(), first_fast, [](Millis slept) { return slept == Millis(333); }));
    EXPECT_TRUE(std::all_of(first_fast, sleeps.end(), [](Millis slept) { return slept == Millis(142); }));
}

TEST(FrameTicker, SetsTheFlagEveryRoundAndClearsItWhenStopped)
{
    RecordingClock clock;
    std::atomic<int32_t> frame_wanted { 0 };
    std::vector<int32_t> seen; // the flag at every sleep, taken as the owner would
    clock.on_sleep([&] { seen.push_back(frame_wanted.exchange(0)); });

    FrameTicker ticker;
    ASSERT_TRUE(ticker.Start(frame_wanted));
    EXPECT_TRUE(ticker.Start(frame_wanted)) << "a running ticker starts no second thread";
    ASSERT_TRUE(clock.wait_until([](const auto& sleeps) { return sleeps.size() >= 5; }));
    ticker.Stop();
    EXPECT_FALSE(ticker.running());
    EXPECT_EQ(frame_wanted.load(), 0);
    clock.on_sleep({});
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int32_t flag) { return flag == 1; }));
    ticker.Stop(); // a second Stop does nothing
}
