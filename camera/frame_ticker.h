// Decides how often a camera engine takes a frame: while it runs, its thread
// sets the owner's frame-wanted flag to 1 and sleeps 1000 / FramesPerSecond
// milliseconds (the rate read anew every round); when it stops, it sets the
// flag to 0. The owner takes a frame only when the flag is 1 and clears it,
// so at most one frame per tick is processed.
//
// The ticks are counted, so that a single-picture camera's fetcher asks for
// a picture no more often than the frames are taken (wait_for_tick_after).
//
// Start and Stop come from one owner thread; set_settings, ticks and
// wait_for_tick_after from any. The flag must outlive the ticker's thread:
// Stop and the destructor wait for it (at most one period).
#pragma once

#include "camera/motion_settings.h"
#include "platform/clock.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kov {

class FrameTicker {
public:
    FrameTicker() = default;
    ~FrameTicker();
    FrameTicker(const FrameTicker&) = delete;
    FrameTicker& operator=(const FrameTicker&) = delete;

    // Takes the rate from the camera's settings (clamped to at least 1).
    void set_settings(const MotionSettings&);

    // Makes `frame_wanted` the flag to set and starts the thread unless it
    // runs already. False when the thread cannot be started.
    bool Start(std::atomic<int32_t>& frame_wanted);
    // Ends the thread and waits for it; the flag is 0 afterwards.
    void Stop();

    bool running() const { return m_thread.joinable(); }

    // How many ticks there have been; each sets the flag first.
    uint64_t ticks() const { return m_ticks.load(); }
    // Returns once there has been a tick after the `seen`-th, or at once when
    // the ticker does not run; also soon after `stop` is set.
    void wait_for_tick_after(uint64_t seen, const std::atomic<bool>& stop);

    // The sleep between two ticks: 1000 div the rate, at least 1 ms.
    static platform::Millis period_of(int32_t frames_per_second);

private:
    void tick();

    std::atomic<int32_t> m_frames_per_second { MotionSettings {}.FramesPerSecond };
    std::atomic<std::atomic<int32_t>*> m_target { nullptr };
    std::atomic<bool> m_running { false };
    std::atomic<uint64_t> m_ticks { 0 };
    std::mutex m_tick_mutex;
    std::condition_variable m_ticked;
    std::thread m_thread;
};

} // namespace kov
