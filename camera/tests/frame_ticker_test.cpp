#include "camera/frame_ticker.h"
#include "camera/tests/recording_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

// A clock for this test alone, installed for its lifetime; it moves only when
// told to (or when someone sleeps).
class TickerClock {
public:
    TickerClock() { platform::set_clock_for_testing(&m_clock); }
    ~TickerClock() { platform::set_clock_for_testing(nullptr); }

    platform::FakeClock& operator*() { return m_clock; }
    platform::FakeClock* operator->() { return &m_clock; }
    // Milliseconds since the clock was made.
    int64_t elapsed() const { return std::chrono::duration_cast<Millis>(m_clock.steady_now() - m_start).count(); }

private:
    platform::FakeClock m_clock;
    platform::SteadyTime m_start { m_clock.steady_now() };
};

// Offers a frame every millisecond for `span` ms; the milliseconds at which
// the ticker let one be taken.
std::vector<int64_t> taken_every_millisecond(FrameTicker& ticker, TickerClock& clock, int64_t span)
{
    std::vector<int64_t> taken;
    for (int64_t ms = 0; ms < span; ++ms, clock->advance(Millis(1)))
        if (ticker.take())
            taken.push_back(clock.elapsed());
    return taken;
}

} // namespace

// ---- The rate ----

TEST(FrameTicker, LetsOneFrameBeTakenEveryThousandDivTheRateMilliseconds)
{
    struct Case {
        int32_t frames_per_second;
        int64_t period;
    };
    // Rates below 1 work as 1; above 1000 the period stays 1 ms.
    const std::vector<Case> cases { { 3, 333 }, { 7, 142 }, { 1, 1000 }, { 10, 100 }, { 0, 1000 }, { -5, 1000 }, { 2000, 1 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames_per_second) + " frames per second");
        EXPECT_EQ(FrameTicker::period_of(c.frames_per_second), Millis(c.period));
        TickerClock clock;
        FrameTicker ticker;
        ticker.set_settings(at_rate(c.frames_per_second));
        ticker.Start();
        // The first tick is due at the start, then one a period.
        EXPECT_EQ(taken_every_millisecond(ticker, clock, 3 * c.period + 1), (std::vector<int64_t> { 0, c.period, 2 * c.period, 3 * c.period }));
    }
}

// Frames come when the camera sends them: the first after a tick takes it,
// and the ticks keep their times whenever the frames come (no catching up
// after a gap, no drift after a late frame).
TEST(FrameTicker, TheFirstFrameAfterATickTakesItAndTheTicksKeepTheirTimes)
{
    struct Case {
        const char* what;
        std::vector<int64_t> offered; // ms after the start, rising
        std::vector<int64_t> taken;
    };
    // 10 frames per second: ticks at 0, 100, 200, ...
    const std::vector<Case> cases {
        { "several frames a tick", { 0, 30, 60, 90, 120, 150, 180, 210 }, { 0, 120, 210 } },
        { "a frame late in its tick", { 0, 190, 200, 210 }, { 0, 190, 200 } },
        { "a long gap", { 0, 750, 760, 799, 800, 801 }, { 0, 750, 800 } },
        { "the first frame late", { 40, 99, 100 }, { 40, 100 } },
        { "a frame on every tick", { 0, 100, 200, 300 }, { 0, 100, 200, 300 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TickerClock clock;
        FrameTicker ticker;
        ticker.set_settings(at_rate(10));
        ticker.Start();
        std::vector<int64_t> taken;
        for (int64_t at : c.offered) {
            clock->advance(Millis(at - clock.elapsed()));
            if (ticker.take())
                taken.push_back(at);
        }
        EXPECT_EQ(taken, c.taken);
    }
}

TEST(FrameTicker, ReadsTheRateAnewForEveryTick)
{
    TickerClock clock;
    FrameTicker ticker;
    ticker.set_settings(at_rate(3));
    ticker.Start();
    EXPECT_EQ(taken_every_millisecond(ticker, clock, 334), (std::vector<int64_t> { 0, 333 }));
    // The tick due keeps its time; the ticks after it follow the new rate.
    ticker.set_settings(at_rate(7));
    EXPECT_EQ(taken_every_millisecond(ticker, clock, 700), (std::vector<int64_t> { 666, 808, 950 }));
}

// ---- Start and stop ----

TEST(FrameTicker, NoFrameIsTakenWhileStoppedAndAStartTicksAtOnce)
{
    TickerClock clock;
    FrameTicker ticker;
    ticker.set_settings(at_rate(10));
    EXPECT_FALSE(ticker.running());
    EXPECT_TRUE(taken_every_millisecond(ticker, clock, 300).empty()) << "never started";

    ticker.Start();
    EXPECT_TRUE(ticker.running());
    EXPECT_TRUE(ticker.take());
    clock->advance(Millis(50));
    ticker.Start(); // a running ticker goes on as it is
    EXPECT_FALSE(ticker.take());

    ticker.Stop();
    EXPECT_FALSE(ticker.running());
    EXPECT_TRUE(taken_every_millisecond(ticker, clock, 300).empty()) << "stopped";
    ticker.Stop(); // a second Stop does nothing

    clock->advance(Millis(17));
    ticker.Start();
    EXPECT_EQ(taken_every_millisecond(ticker, clock, 201), (std::vector<int64_t> { 667, 767, 867 }));
}

// ---- The fetcher's wait ----

// The fetcher asks for a picture, takes it and then waits for the tick after
// the one its request went out in.
TEST(FrameTicker, AWaitForTheTickAfterATimeEndsWhenThatTickIsDue)
{
    struct Case {
        const char* what;
        int32_t frames_per_second;
        int64_t asked;        // when the request went out, ms after the start
        int64_t taken;        // when its picture came (-1: none taken)
        int64_t waited_until; // where the wait ends
    };
    const std::vector<Case> cases {
        { "a quick answer", 3, 0, 5, 333 },
        { "asked late in its tick", 3, 300, 310, 333 },
        { "asked on a tick", 10, 100, 101, 200 },
        { "the answer came after the next tick", 10, 0, 150, 150 },
        { "the answer took several ticks", 10, 20, 480, 480 },
        { "no picture taken", 5, 0, -1, 200 },
        { "at the shortest period", 2000, 0, 0, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TickerClock clock;
        FrameTicker ticker;
        ticker.set_settings(at_rate(c.frames_per_second));
        ticker.Start();
        const platform::SteadyTime start = clock->steady_now();
        clock->advance(Millis(c.asked));
        if (c.taken >= 0) {
            clock->advance(Millis(c.taken - c.asked));
            ticker.take();
        }
        std::atomic<bool> stop { false };
        ticker.wait_for_tick_after(start + Millis(c.asked), stop);
        EXPECT_EQ(clock.elapsed(), c.waited_until);
    }
}

TEST(FrameTicker, AWaitEndsAtOnceWhenTheTickerDoesNotRunOrTheOwnerStops)
{
    TickerClock clock;
    FrameTicker ticker;
    std::atomic<bool> stop { false };
    ticker.wait_for_tick_after(clock->steady_now(), stop);
    EXPECT_EQ(clock.elapsed(), 0) << "not started";

    ticker.Start();
    stop.store(true);
    ticker.wait_for_tick_after(clock->steady_now(), stop);
    EXPECT_EQ(clock.elapsed(), 0) << "the owner stops";
}

// A fetcher waiting for a slow tick (one a second) sleeps in short steps and
// ends after the step in which its stop flag is set or the ticker stops.
TEST(FrameTicker, AWaitingFetcherLooksAtItsStopFlagEveryFewMilliseconds)
{
    for (bool by_flag : { true, false }) {
        SCOPED_TRACE(by_flag ? "stop flag" : "ticker stopped");
        RecordingClock clock;
        FrameTicker ticker;
        ticker.set_settings(at_rate(1));
        ticker.Start();
        ASSERT_TRUE(ticker.take());
        std::atomic<bool> stop { false };
        clock.hold();
        auto waiting = std::async(std::launch::async, [&] { ticker.wait_for_tick_after(platform::current_clock().steady_now(), stop); });
        const bool asleep = clock.wait_until([](const auto& sleeps) { return !sleeps.empty(); });
        if (by_flag)
            stop.store(true);
        else
            ticker.Stop();
        clock.release();
        ASSERT_TRUE(asleep);
        const bool ended = waiting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(ended);
        if (!ended) {
            stop.store(true);
            ticker.Stop();
        }
        waiting.get();
        EXPECT_EQ(clock.sleeps(), std::vector<Millis> { Millis(20) }) << "one short step, then it ended";
    }
}
