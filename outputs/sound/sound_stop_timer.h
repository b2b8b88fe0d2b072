// Ends a sound after its time: a thread counts the time down in steps of a
// second, then gives back the alarm holds its run took (only while the state
// is still Alarm) and calls the end action, which stops the sound. A start
// while it counts only sets the time that remains.
#pragma once

#include "foundation/settings_store.h"
#include "platform/clock.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kov {

inline constexpr platform::Millis kSoundTimerStep { 1000 };

// How the timer waits one step. The default waits on the clock seam; tests
// hand in a pace they release by hand.
class SoundTimerPace {
public:
    virtual ~SoundTimerPace() = default;
    // Waits one step; returns at once, now and later, after interrupt().
    virtual void wait_step(platform::Millis step) = 0;
    virtual void interrupt() = 0;
    // Ready for a new run.
    virtual void reset() = 0;
};

std::unique_ptr<SoundTimerPace> make_clock_pace();

// Whoever must stay loaded while a timer thread runs (the module) holds
// itself through these; they are called when a thread is started and after
// it has been joined.
void set_sound_thread_hold(void (*hold)(), void (*release)());

class SoundStopTimer {
public:
    SoundStopTimer(std::unique_ptr<SoundTimerPace>, std::function<void()> on_end);
    ~SoundStopTimer();

    SoundStopTimer(const SoundStopTimer&) = delete;
    SoundStopTimer& operator=(const SoundStopTimer&) = delete;

    // Counts `time` down. `with_hold`: the caller has just raised the alarm
    // busy count for this sound, and the run gives it back at its end. A
    // start while the timer runs only replaces the time that remains (and
    // adds the hold to the run's).
    void Start(platform::Millis time, bool with_hold);
    // Ends the count at once and waits until the end action has run.
    void Stop();

    // Whether a run is under way, its end action included.
    bool running() const;

private:
    void run();
    void join();

    std::unique_ptr<SoundTimerPace> m_pace;
    std::function<void()> m_on_end;
    SettingsStore m_store; // the thread's own
    mutable std::mutex m_mutex;
    bool m_running { false }; // counting down
    bool m_active { false };  // the thread has not finished its end action
    platform::Millis m_remaining { 0 };
    int m_holds { 0 };
    std::thread m_thread;
};

} // namespace kov
