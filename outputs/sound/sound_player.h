// The sounds of one SOUND object: the leave and enter attention sounds, the
// bad sound and the siren, each a wave file played looped until its stop
// timer ends it, one at a time. A sound that cannot play is one line in the
// error log; its timer still runs and still gives back the siren's hold.
#pragma once

#include "outputs/sound/sound_settings.h"
#include "outputs/sound/sound_stop_timer.h"
#include "platform/wave_player.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

namespace kov {

enum class Sound { Alarm, Leave, Enter, Bad };

class SoundPlayer {
public:
    SoundPlayer(std::unique_ptr<platform::WavePlayer>, std::unique_ptr<SoundTimerPace>);
    ~SoundPlayer();

    // Plays an attention sound (leave, enter, bad) for the global state's
    // sound seconds; nothing when it plays already or is off.
    void StartAttention(Sound);
    // Plays the siren for the alarm time; in state Alarm it holds the alarm
    // (the alarm busy count) until its time has run out.
    void StartAlarm();
    // Stops whatever plays and the timer.
    void StopSound();

    bool playing(Sound sound) const { return m_playing[index(sound)].load(); }
    bool timer_running() const { return m_timer.running(); }

private:
    static size_t index(Sound sound) { return static_cast<size_t>(sound); }
    void play(Sound, const std::string& file);
    void clear_flags();

    std::mutex m_turn;
    SoundSettings m_settings;
    std::unique_ptr<platform::WavePlayer> m_output;
    std::array<std::atomic<bool>, 4> m_playing {};
    SoundStopTimer m_timer; // last: its thread uses the members above
};

} // namespace kov
