// The alarm information that the web server seals into the pictures it serves
// to other installations: telephone numbers, the guarded object's address and
// what to include. A plain record of 400 bytes, value kRecordValueName of section
// "INFO"; no mutex, as its editor is the only writer. The editor sets
// "KOVRANewInfoEvent" after saving so that the web server reloads it.
#pragma once

#include "foundation/record_support.h"
#include "foundation/settings_store.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kov {

inline constexpr char kInfoSettingsSection[] = "INFO";
inline constexpr char kNewInfoEventName[] = "KOVRANewInfoEvent";

struct InfoSettings {
    int32_t SendEnabled;
    char AlarmPhone[32];
    char FirstKeyHolderPhone[32];
    char SecondKeyHolderPhone[32];
    char GuardedObjectPhone[32];
    char GuardedObjectAddress[260]; // several lines
    int32_t IncludeAlarmState;
    int32_t IncludeLastAlarms; // the last five
};

static_assert(std::endian::native == std::endian::little, "the record is stored in the machine's own byte order");
static_assert(sizeof(InfoSettings) == 400);
static_assert(offsetof(InfoSettings, AlarmPhone) == 4);
static_assert(offsetof(InfoSettings, FirstKeyHolderPhone) == 36);
static_assert(offsetof(InfoSettings, SecondKeyHolderPhone) == 68);
static_assert(offsetof(InfoSettings, GuardedObjectPhone) == 100);
static_assert(offsetof(InfoSettings, GuardedObjectAddress) == 132);
static_assert(offsetof(InfoSettings, IncludeAlarmState) == 392);
static_assert(offsetof(InfoSettings, IncludeLastAlarms) == 396);

// Every field zero: nothing is sent.
inline InfoSettings default_info_settings()
{
    InfoSettings info;
    std::memset(&info, 0, sizeof info);
    return info;
}

// The stored record, or the defaults where it is missing or unreadable.
inline InfoSettings load_info_settings(SettingsStore& store)
{
    InfoSettings info = default_info_settings();
    store.ReadValue(kInfoSettingsSection, kRecordValueName, record_bytes(info), KeySetMode::Installation);
    return info;
}

inline void save_info_settings(SettingsStore& store, const InfoSettings& info)
{
    store.WriteValue(kInfoSettingsSection, kRecordValueName, record_bytes(info), KeySetMode::Installation);
}

} // namespace kov
