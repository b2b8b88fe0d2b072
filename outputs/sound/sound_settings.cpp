/*
 * Keeps a copy of the sound record in step with the settings store, under a mutex shared between
 * processes. The constructor fills in defaults and lets a stored record replace them; after that
 * getters go through load() and setters through change(), which reads again before it writes. So a
 * setter alters its own field and keeps what another process saved in the others. read() and
 * write() take no lock themselves and count on the caller's hold.
 */
#include "outputs/sound/sound_settings.h"

#include "platform/file_names.h"
#include "platform/paths.h"

#include <algorithm>
#include <cstring>

namespace kov {

namespace {

std::string data_file(std::string_view root, const char* name)
{
    auto path = platform::join_path(root, { platform::kDataFolder, name });
    return path.ok() ? *path : std::string();
}

} // namespace

SoundRecord default_sound_record(std::string_view root)
{
    SoundRecord record;
    // Clears the unused bytes behind each text too, since the record is stored as raw bytes, all
    // 1060 of them.
    std::memset(&record, 0, sizeof record);
    set_text_field(record.EnterFile, data_file(root, platform::kAlertSound));
    set_text_field(record.LeaveFile, data_file(root, platform::kDingSound));
    set_text_field(record.BadFile, data_file(root, platform::kBadSound));
    set_text_field(record.AlarmFile, data_file(root, platform::kSirenSound));
    record.LeaveOn = 1;
    record.EnterOn = 1;
    record.BadOn = 1;
    record.AlarmOn = 1;
    record.AlarmSeconds = 180;
    return record;
}

int32_t clamped_alarm_seconds(int32_t stored)
{
    // A stored 10 becomes 30 and a stored 900 becomes 600.
    return std::clamp(stored, kMinAlarmSoundSeconds, kMaxAlarmSoundSeconds);
}

SoundSettings::SoundSettings()
    : m_record(default_sound_record(m_store.RootFolder()))
    , m_mutex(open_record_mutex(m_store, kSoundSettingsMutexName))
{
    // One hold for both steps, and a save only of a missing record, so that an
    // editor's save is never overwritten by a stale copy.
    RecordHold hold(m_mutex);
    // Zero counts as no stored record; m_record then still holds the defaults, and these are
    // written.
    if (m_store.ReadValue(kSoundSettingsSection, kRecordValueName, record_bytes(m_record), KeySetMode::Installation) == 0)
        write();
}

const SoundRecord& SoundSettings::load()
{
    RecordHold hold(m_mutex);
    read();
    // The reference is to the shared copy, which the next load or change overwrites, so callers
    // take what they need at once.
    return m_record;
}

void SoundSettings::read()
{
    m_store.ReadValue(kSoundSettingsSection, kRecordValueName, record_bytes(m_record), KeySetMode::Installation);
}

void SoundSettings::write()
{
    m_store.WriteValue(kSoundSettingsSection, kRecordValueName, record_bytes(m_record), KeySetMode::Installation);
}

void SoundSettings::SetEnterFile(std::string_view file)
{
    change([&](SoundRecord& r) { set_text_field(r.EnterFile, file); });
}

void SoundSettings::SetLeaveFile(std::string_view file)
{
    change([&](SoundRecord& r) { set_text_field(r.LeaveFile, file); });
}

void SoundSettings::SetBadFile(std::string_view file)
{
    change([&](SoundRecord& r) { set_text_field(r.BadFile, file); });
}

void SoundSettings::SetAlarmFile(std::string_view file)
{
    change([&](SoundRecord& r) { set_text_field(r.AlarmFile, file); });
}

void SoundSettings::SetRecord(const SoundRecord& record)
{
    change([&](SoundRecord& r) { r = record; });
}

} // namespace kov
