// Decides how often a camera engine takes a frame, from the clock alone: while
// it runs, ticks fall due 1000 / FramesPerSecond milliseconds apart (the rate
// read anew for every tick), the first at Start. No thread of its own wakes
// to tick: the owner's thread, which wakes for its frames anyway, asks take()
// with each frame, and take() is true once for every tick that has fallen due
// since the last frame taken. So at most one frame per tick is processed, and
// a tick that passes with no frame to take costs nothing.
//
// A single-picture camera's fetcher has no frames to wake it: it sleeps until
// the tick after the one its request went out in (wait_for_tick_after), so
// that it asks for a picture no more often than the frames are taken.
//
// Every member may be called from any thread.
#pragma once

#include "camera/motion_settings.h"
#include "platform/clock.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace kov {

class FrameTicker {
public:
    FrameTicker() = default;
    FrameTicker(const FrameTicker&) = delete;
    FrameTicker& operator=(const FrameTicker&) = delete;

    // Takes the rate from the camera's settings (clamped to at least 1).
    void set_settings(const MotionSettings&);

    // Lets the ticks fall due, the first at once; a running ticker goes on
    // as it is.
    void Start();
    // No frame is taken until the next Start.
    void Stop();
    bool running() const;

    // True when a tick has fallen due since the last frame taken: the caller
    // takes its frame, and the next tick is due a period after the last one
    // that fell due. False while the ticker does not run.
    bool take();

    // Returns once the first tick after `time` has fallen due, at once when
    // the ticker does not run; also soon after `stop` is set.
    void wait_for_tick_after(platform::SteadyTime time, const std::atomic<bool>& stop) const;

    // The time between two ticks: 1000 div the rate, at least 1 ms.
    static platform::Millis period_of(int32_t frames_per_second);

private:
    // The first tick after `time` on the ticks' grid; with m_mutex held.
    platform::SteadyTime tick_after(platform::SteadyTime time) const;

    mutable std::mutex m_mutex;
    int32_t m_frames_per_second { MotionSettings {}.FramesPerSecond };
    bool m_running { false };
    platform::SteadyTime m_due {}; // the tick no frame has been taken for yet
};

} // namespace kov
