/*
 * Counts a sound's time down on a thread of its own and calls the end action on that thread,
 * whether the time ran out or Stop cut it short. Start, Stop and the thread share the flags, the
 * remaining time and the hold count under one mutex; the waits go through the pace outside it.
 * Start and Stop may join the thread, so the end action must call neither.
 */
#include "outputs/sound/sound_stop_timer.h"

#include "foundation/global_state.h"

namespace kov {

namespace {

void (*g_hold)() = nullptr;
void (*g_release)() = nullptr;

class ClockPace final : public SoundTimerPace {
public:
    void wait_step(platform::Millis step) override
    {
        std::unique_lock guard(m_mutex);
        // The flag is tested before sleeping too, so an interrupt that came before this wait still
        // ends it at once.
        m_wake.wait_for(guard, platform::current_clock().real_timeout(step), [&] { return m_interrupted; });
    }

    void interrupt() override
    {
        {
            std::lock_guard guard(m_mutex);
            m_interrupted = true;
        }
        m_wake.notify_all();
    }

    void reset() override
    {
        std::lock_guard guard(m_mutex);
        m_interrupted = false;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_interrupted { false };
};

} // namespace

std::unique_ptr<SoundTimerPace> make_clock_pace()
{
    return std::make_unique<ClockPace>();
}

void set_sound_thread_hold(void (*hold)(), void (*release)())
{
    g_hold = hold;
    g_release = release;
}

SoundStopTimer::SoundStopTimer(std::unique_ptr<SoundTimerPace> pace, std::function<void()> on_end)
    : m_pace(std::move(pace))
    , m_on_end(std::move(on_end))
{
}

SoundStopTimer::~SoundStopTimer()
{
    Stop();
}

void SoundStopTimer::Start(platform::Millis time, bool with_hold)
{
    {
        std::lock_guard guard(m_mutex);
        if (m_running) {
            m_remaining = time;
            m_holds += with_hold ? 1 : 0;
            return;
        }
    }
    // A run that is just ending finishes its end action first.
    join();
    std::lock_guard guard(m_mutex);
    m_running = true;
    m_active = true;
    m_remaining = time;
    m_holds = with_hold ? 1 : 0;
    // An earlier Stop leaves the pace interrupted; without this reset each step would return at
    // once and the new run would end immediately.
    m_pace->reset();
    if (g_hold)
        g_hold();
    m_thread = std::thread([this] { run(); });
}

void SoundStopTimer::Stop()
{
    {
        std::lock_guard guard(m_mutex);
        // Cleared before the interrupt, so the woken thread finds it false at its next check and
        // leaves the loop.
        m_running = false;
    }
    m_pace->interrupt();
    join();
}

bool SoundStopTimer::running() const
{
    std::lock_guard guard(m_mutex);
    return m_active;
}

void SoundStopTimer::join()
{
    // A run that ended by itself leaves its thread joinable, so its release comes only with the
    // next Start or Stop.
    if (!m_thread.joinable())
        return;
    m_thread.join();
    if (g_release)
        g_release();
}

void SoundStopTimer::run()
{
    int holds = 0;
    for (;;) {
        {
            std::lock_guard guard(m_mutex);
            if (!m_running || m_remaining.count() <= 0) {
                m_running = false;
                holds = m_holds;
                m_holds = 0;
                break;
            }
        }
        m_pace->wait_step(kSoundTimerStep);
        std::lock_guard guard(m_mutex);
        m_remaining -= kSoundTimerStep;
    }
    // The siren's holds end with it, but only in the alarm they were taken for.
    if (holds > 0 && m_store.GetAlarmState() == AlarmState::Alarm) {
        for (int i = 0; i < holds; ++i)
            m_store.DecrementAlarmBusyCount();
    }
    // Called without the mutex, so the end action may ask running(), which is still true here.
    m_on_end();
    std::lock_guard guard(m_mutex);
    m_active = false;
}

} // namespace kov
