// One web user of the web server: name, password, whether the user is enabled
// and may switch the alarm. Records of 192 bytes, value "Binary1" of the
// numbered sections "SVRUSER\\000", "SVRUSER\\001", ...; no mutex, as their
// editor is the only writer. A plain value object.
#pragma once

#include "foundation/record_support.h"
#include "foundation/settings_store.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kov {

inline constexpr char kServerUsersList[] = "SVRUSER";

struct ServerUserRecord {
    char Name[32];
    int32_t Enabled;
    char Password[32];
    int32_t MaySwitchAlarm; // from the web pages
    uint8_t reserved_72[120];
};

static_assert(std::endian::native == std::endian::little, "the record is stored in the machine's own byte order");
static_assert(sizeof(ServerUserRecord) == 192);
static_assert(offsetof(ServerUserRecord, Enabled) == 32);
static_assert(offsetof(ServerUserRecord, Password) == 36);
static_assert(offsetof(ServerUserRecord, MaySwitchAlarm) == 68);
static_assert(offsetof(ServerUserRecord, reserved_72) == 72);

class ServerUserSettings {
public:
    // An empty, disabled user: every byte zero.
    ServerUserSettings();

    // Loads the n-th web user; one still stored under its old plain number is
    // moved to its three-digit name. False when there is no such user (the
    // fields are then unchanged).
    bool Load(int number);
    void Save(int number);

    std::string GetName() const { return text_field(m_record.Name); }
    void SetName(std::string_view text) { set_text_field(m_record.Name, text); }
    bool IsEnabled() const { return m_record.Enabled != 0; }
    void SetEnabled(bool on) { m_record.Enabled = on ? 1 : 0; }
    std::string GetPassword() const { return text_field(m_record.Password); }
    void SetPassword(std::string_view text) { set_text_field(m_record.Password, text); }
    bool GetMaySwitchAlarm() const { return m_record.MaySwitchAlarm != 0; }
    void SetMaySwitchAlarm(bool on) { m_record.MaySwitchAlarm = on ? 1 : 0; }

    const ServerUserRecord& record() const { return m_record; }

private:
    SettingsStore m_store;
    ServerUserRecord m_record;
};

} // namespace kov
