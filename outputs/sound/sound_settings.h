// The sound settings: the wave file of each of the four sounds (enter, leave,
// bad, alarm), whether each is on, and how long the siren holds an alarm.
// Stored sealed in "SOUNDS" "Binary1" under "KOVRASoundMutex". Every getter
// loads the record, every setter loads, changes and saves it, each in one
// hold of the mutex, so that the settings dialog and the engine's players in
// other processes always meet the stored values.
#pragma once

#include "foundation/record_support.h"
#include "foundation/settings_store.h"
#include "platform/named_mutex.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kov {

inline constexpr char kSoundSettingsSection[] = "SOUNDS";
inline constexpr char kSoundSettingsMutexName[] = "KOVRASoundMutex";

// How long the siren may be set to sound.
inline constexpr int32_t kMinAlarmSoundSeconds = 30;
inline constexpr int32_t kMaxAlarmSoundSeconds = 600;

struct SoundRecord {
    char EnterFile[260];
    char LeaveFile[260];
    char BadFile[260];
    char AlarmFile[260];
    int32_t LeaveOn;
    int32_t EnterOn;
    int32_t BadOn;
    int32_t AlarmOn;
    int32_t AlarmSeconds;
};

static_assert(std::endian::native == std::endian::little, "the record is stored in the machine's own byte order");
static_assert(sizeof(SoundRecord) == 1060);
static_assert(offsetof(SoundRecord, LeaveFile) == 260);
static_assert(offsetof(SoundRecord, AlarmFile) == 780);
static_assert(offsetof(SoundRecord, LeaveOn) == 1040);
static_assert(offsetof(SoundRecord, AlarmSeconds) == 1056);

// The defaults: the installation's own sounds in `root`'s Data folder, all
// on, three minutes of siren.
SoundRecord default_sound_record(std::string_view root);

class SoundSettings {
public:
    // The defaults, then the stored record; a record that is not stored yet
    // is stored with the defaults.
    SoundSettings();

    std::string GetEnterFile() { return text_field(load().EnterFile); }
    std::string GetLeaveFile() { return text_field(load().LeaveFile); }
    std::string GetBadFile() { return text_field(load().BadFile); }
    std::string GetAlarmFile() { return text_field(load().AlarmFile); }
    int32_t GetEnterOn() { return load().EnterOn; }
    int32_t GetLeaveOn() { return load().LeaveOn; }
    int32_t GetBadOn() { return load().BadOn; }
    int32_t GetAlarmOn() { return load().AlarmOn; }
    // As stored; the siren itself keeps to kMinAlarmSoundSeconds..kMaxAlarmSoundSeconds.
    int32_t GetAlarmTime() { return load().AlarmSeconds; }

    void SetEnterFile(std::string_view file);
    void SetLeaveFile(std::string_view file);
    void SetBadFile(std::string_view file);
    void SetAlarmFile(std::string_view file);
    void SetEnterOn(int32_t value) { change([&](SoundRecord& r) { r.EnterOn = value; }); }
    void SetLeaveOn(int32_t value) { change([&](SoundRecord& r) { r.LeaveOn = value; }); }
    void SetBadOn(int32_t value) { change([&](SoundRecord& r) { r.BadOn = value; }); }
    void SetAlarmOn(int32_t value) { change([&](SoundRecord& r) { r.AlarmOn = value; }); }
    void SetAlarmTime(int32_t value) { change([&](SoundRecord& r) { r.AlarmSeconds = value; }); }

    // The whole record at once, for the dialog's copy it restores on cancel.
    SoundRecord GetRecord() { return load(); }
    void SetRecord(const SoundRecord& record);

    SettingsStore& store() { return m_store; }

private:
    const SoundRecord& load();
    template<typename Change>
    void change(Change&& apply)
    {
        RecordHold hold(m_mutex);
        read();
        apply(m_record);
        write();
    }
    void read();
    void write();

    SettingsStore m_store;
    SoundRecord m_record;
    platform::NamedMutex m_mutex;
};

// The siren's time in seconds, kept to its range.
int32_t clamped_alarm_seconds(int32_t stored);

} // namespace kov
