// Measures an enter or leave delay: after the given number of seconds it sets
// its owner's flag, which the owner polls while it processes frames or lines.
// The count-down runs on a thread of its own in steps of 100 ms (through the
// clock seam) and sets the flag when it runs out and also when Stop() ends it
// early.
//
// A timer counts down once: after it has run out, Start() is refused until
// Stop(). Owners create a fresh timer for every delay and stop it before they
// write the flag themselves. One owner thread calls Start and Stop; the flag
// must outlive the count-down, which Stop() and the destructor wait for.
#pragma once

#include "platform/result.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kov {

// Immediate: the delay is switched off, the flag is set at once.
enum class DelayStart { CountDown, Immediate };

class DelayTimer {
public:
    DelayTimer() = default;
    ~DelayTimer();
    DelayTimer(const DelayTimer&) = delete;
    DelayTimer& operator=(const DelayTimer&) = delete;

    // Immediate: sets the flag to 1 and changes nothing else. CountDown: clears
    // the flag and starts counting `seconds` down (negative counts as 0); on a
    // timer that is counting already, the running count-down sets this flag
    // instead at its end. Refused on a timer that has run out, and when no
    // thread can be started (the flag stays 0 then).
    platform::Status Start(int32_t seconds, DelayStart, std::atomic<int32_t>& flag);

    // Ends a count-down (setting the flag) or leaves the ran-out state; waits
    // for the thread. Does nothing on an idle timer.
    void Stop();

    // From Start until Stop, including after the count-down ran out.
    bool running() const { return m_thread.joinable(); }
    bool ran_out() const;

    static constexpr int kStepMilliseconds = 100;

private:
    void count_down(int64_t milliseconds);

    std::atomic<bool> m_running { false }; // the count-down goes on while set
    mutable std::mutex m_lock;             // the target and the ran-out mark
    std::atomic<int32_t>* m_target { nullptr };
    bool m_ran_out { false };
    std::thread m_thread;
};

} // namespace kov
