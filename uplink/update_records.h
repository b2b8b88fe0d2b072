// Two records that are read but that no program writes: the dynamic-IP record
// ("DYNIP", 1040 bytes, guarded by "KOVRADynIPMutex") and the update record
// ("UpDate", 812 bytes) that the update check loads. Both keep their defaults
// when nothing is stored.
#pragma once

#include "foundation/record_support.h"
#include "foundation/settings_store.h"
#include "foundation/system_time_fields.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kov {

inline constexpr char kDynamicIpSection[] = "DYNIP";
inline constexpr char kDynamicIpMutexName[] = "KOVRADynIPMutex";
inline constexpr char kUpdateSection[] = "UpDate";

struct DynamicIpFields {
    char Text0[260];
    char Text1[260];
    char Text2[260];
    int32_t WebPort;
    uint8_t reserved_784[256];
};
static_assert(std::endian::native == std::endian::little, "the record is stored in the machine's own byte order");
static_assert(sizeof(DynamicIpFields) == 1040);
static_assert(offsetof(DynamicIpFields, WebPort) == 780);

class DynamicIpRecord {
public:
    // Empty texts and the web server's port, then the stored record, if any.
    DynamicIpRecord();

    void Load();

    std::string GetText(int index) const; // "" outside 0..2
    int32_t GetWebPort() const { return m_record.WebPort; }
    const DynamicIpFields& record() const { return m_record; }

private:
    SettingsStore m_store;
    DynamicIpFields m_record;
    platform::NamedMutex m_mutex;
};

// Three texts, three numbers, a time; the last 4 bytes are reserved, zero.
struct UpdateFields {
    char Text0[260];
    char Text1[260];
    char Text2[260];
    int32_t Value0;
    int32_t Value1;
    int32_t Value2;
    SystemTimeFields Time;
    uint8_t reserved_808[4];
};
static_assert(sizeof(UpdateFields) == 812);
static_assert(offsetof(UpdateFields, Value0) == 780);
static_assert(offsetof(UpdateFields, Time) == 792);
static_assert(offsetof(UpdateFields, reserved_808) == 808);

class UpdateRecord {
public:
    // "", ".", ".", 0, 0, 1 and the current local time, then the stored
    // record, if any.
    UpdateRecord();

    void Load();

    const UpdateFields& record() const { return m_record; }

private:
    SettingsStore m_store;
    UpdateFields m_record;
};

} // namespace kov
