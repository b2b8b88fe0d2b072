#include "outputs/sound/sound_player.h"

#include "foundation/global_state.h"

namespace kov {

SoundPlayer::SoundPlayer(std::unique_ptr<platform::WavePlayer> output, std::unique_ptr<SoundTimerPace> pace)
    : m_output(std::move(output))
    , m_timer(std::move(pace), [this] {
        // Whatever plays ends with the timer, and every flag with it, so that
        // a sound that replaced another can start again later.
        m_output->stop();
        clear_flags();
    })
{
}

SoundPlayer::~SoundPlayer()
{
    // A run's end stops whatever plays; without a run nothing does.
    m_timer.Stop();
}

void SoundPlayer::StartAttention(Sound sound)
{
    std::lock_guard turn(m_turn);
    if (playing(sound))
        return;
    std::string file;
    int32_t on = 0;
    switch (sound) {
    case Sound::Leave:
        on = m_settings.GetLeaveOn();
        file = m_settings.GetLeaveFile();
        break;
    case Sound::Enter:
        on = m_settings.GetEnterOn();
        file = m_settings.GetEnterFile();
        break;
    case Sound::Bad:
        on = m_settings.GetBadOn();
        file = m_settings.GetBadFile();
        break;
    case Sound::Alarm:
        return;
    }
    if (!on)
        return;
    m_timer.Start(platform::Millis(int64_t(m_settings.store().GetSoundSeconds()) * 1000), false);
    play(sound, file);
}

void SoundPlayer::StartAlarm()
{
    std::lock_guard turn(m_turn);
    if (playing(Sound::Alarm) || !m_settings.GetAlarmOn())
        return;
    SettingsStore& store = m_settings.store();
    const bool hold = store.GetAlarmState() == AlarmState::Alarm;
    if (hold)
        store.IncrementAlarmBusyCount();
    m_timer.Start(platform::Millis(int64_t(clamped_alarm_seconds(m_settings.GetAlarmTime())) * 1000), hold);
    play(Sound::Alarm, m_settings.GetAlarmFile());
}

void SoundPlayer::StopSound()
{
    std::lock_guard turn(m_turn);
    // A run's end stops the sound; without one, the stop is told here, so
    // that whatever a failed or earlier start left is silent too.
    const bool had_run = m_timer.running();
    m_timer.Stop();
    if (!had_run)
        m_output->stop();
    clear_flags();
}

void SoundPlayer::play(Sound sound, const std::string& file)
{
    auto played = m_output->play_looped(file);
    if (!played.ok())
        m_settings.store().LogError("Sound: " + played.error().message);
    clear_flags();
    m_playing[index(sound)] = true;
}

void SoundPlayer::clear_flags()
{
    for (auto& flag : m_playing)
        flag = false;
}

} // namespace kov
