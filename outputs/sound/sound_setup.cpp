/*
 * Backs a sound setup dialog with settings that take effect as they are changed, plus test
 * playing. Setters write straight to the store, and restore() undoes them by writing back the
 * record read at construction. A test plays through a SoundPlayer that reads the store itself, so
 * it uses the values just set. That player is made at the first test and lives until stop_test()
 * or the destructor.
 */
#include "outputs/sound/sound_setup.h"

#include "platform/file_names.h"
#include "platform/paths.h"

#include <algorithm>

namespace kov {

SoundSetupModel::SoundSetupModel(PlayerFactory make_player)
    : m_opened(m_settings.GetRecord())
    , m_make_player(std::move(make_player))
{
    // An empty factory means real output and the real clock; passing one lets a caller supply a
    // different player.
    if (!m_make_player)
        m_make_player = [] { return std::make_unique<SoundPlayer>(platform::make_wave_player(), make_clock_pace()); };
}

SoundSetupModel::~SoundSetupModel()
{
    stop_test();
}

std::string SoundSetupModel::file(SoundGroup group)
{
    switch (group) {
    case SoundGroup::Leave: return m_settings.GetLeaveFile();
    case SoundGroup::Enter: return m_settings.GetEnterFile();
    case SoundGroup::Bad: return m_settings.GetBadFile();
    case SoundGroup::Alarm: return m_settings.GetAlarmFile();
    }
    // Reached just for a value outside the four groups, which gets an empty path.
    return {};
}

void SoundSetupModel::set_file(SoundGroup group, const std::string& path)
{
    switch (group) {
    case SoundGroup::Leave: m_settings.SetLeaveFile(path); break;
    case SoundGroup::Enter: m_settings.SetEnterFile(path); break;
    case SoundGroup::Bad: m_settings.SetBadFile(path); break;
    case SoundGroup::Alarm: m_settings.SetAlarmFile(path); break;
    }
}

bool SoundSetupModel::on(SoundGroup group)
{
    switch (group) {
    case SoundGroup::Leave: return m_settings.GetLeaveOn() != 0;
    case SoundGroup::Enter: return m_settings.GetEnterOn() != 0;
    case SoundGroup::Bad: return m_settings.GetBadOn() != 0;
    case SoundGroup::Alarm: return m_settings.GetAlarmOn() != 0;
    }
    return false;
}

void SoundSetupModel::set_on(SoundGroup group, bool value)
{
    const int32_t flag = value ? 1 : 0;
    switch (group) {
    case SoundGroup::Leave: m_settings.SetLeaveOn(flag); break;
    case SoundGroup::Enter: m_settings.SetEnterOn(flag); break;
    case SoundGroup::Bad: m_settings.SetBadOn(flag); break;
    case SoundGroup::Alarm: m_settings.SetAlarmOn(flag); break;
    }
}

int32_t SoundSetupModel::alarm_time()
{
    return m_settings.GetAlarmTime();
}

void SoundSetupModel::step_alarm_time(int delta)
{
    const int32_t now = alarm_time();
    // From 590 a step of 30 gives 600, not 620. Another step up changes nothing and so writes
    // nothing. A stored 0 comes up to 30 with a step of 10.
    const int32_t next = std::clamp(now + delta, kMinAlarmSoundSeconds, kMaxAlarmSoundSeconds);
    if (next != now)
        m_settings.SetAlarmTime(next);
}

void SoundSetupModel::test(SoundGroup group)
{
    // Must come before the start, because StartAttention reads these seconds from the store for
    // its timer. The siren uses the alarm time instead. A group that is switched off stays silent
    // here too, as the player checks its flag.
    m_settings.store().SetSoundSeconds(10);
    if (!m_player)
        m_player = m_make_player();
    switch (group) {
    case SoundGroup::Leave: m_player->StartAttention(Sound::Leave); break;
    case SoundGroup::Enter: m_player->StartAttention(Sound::Enter); break;
    case SoundGroup::Bad: m_player->StartAttention(Sound::Bad); break;
    case SoundGroup::Alarm: m_player->StartAlarm(); break;
    }
}

void SoundSetupModel::stop_test()
{
    if (m_player) {
        m_player->StopSound();
        m_player.reset();
    }
}

void SoundSetupModel::restore()
{
    m_settings.SetRecord(m_opened);
}

std::string SoundSetupModel::data_folder()
{
    auto folder = platform::join_path(m_settings.store().RootFolder(), platform::kDataFolder);
    return folder.ok() ? *folder : std::string();
}

} // namespace kov
