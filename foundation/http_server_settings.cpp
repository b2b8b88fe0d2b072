/*
 * Keeps the web server's settings as one fixed-size record that is copied whole between memory and
 * the settings store. Construction fills in the defaults, then either reads the stored record over
 * them or stores them. Load and Save move the record later under the same named mutex; a change
 * made through a setter lasts only once Save has run.
 */
#include "foundation/http_server_settings.h"

#include "platform/computer_name.h"

#include <cstring>

namespace kov {

HttpServerRecord default_http_server_record()
{
    HttpServerRecord record;
    // The record is stored byte for byte, so fields not set below must hold zero, not leftover
    // stack bytes.
    std::memset(&record, 0, sizeof record);
    record.Port = 16080;
    record.NameMode = int32_t(ServerNameMode::ComputerName);
    record.LogHits = 1;
    record.Enabled = 1;
    set_text_field(record.DnsName, "kovra.example.invalid");
    record.RunHours = 2;
    record.RunMode = int32_t(ServerRunMode::Always);
    record.reserved_556 = 1;
    record.PasswordExpiryHours = 2;
    return record;
}

HttpServerSettings::HttpServerSettings()
    : m_record(default_http_server_record())
    , m_mutex(open_record_mutex(m_store, kHttpServerSettingsMutexName))
{
    // One hold for both steps, and a save only of a missing record, so that an
    // editor's save is never overwritten by a stale copy.
    RecordHold hold(m_mutex);
    if (m_store.ReadValue(kHttpServerSettingsSection, kRecordValueName, record_bytes(m_record), KeySetMode::Installation) == 0)
        m_store.WriteValue(kHttpServerSettingsSection, kRecordValueName, record_bytes(m_record), KeySetMode::Installation);
}

void HttpServerSettings::Load()
{
    RecordHold hold(m_mutex);
    m_store.ReadValue(kHttpServerSettingsSection, kRecordValueName, record_bytes(m_record), KeySetMode::Installation);
}

void HttpServerSettings::Save()
{
    RecordHold hold(m_mutex);
    m_store.WriteValue(kHttpServerSettingsSection, kRecordValueName, record_bytes(m_record), KeySetMode::Installation);
}

std::string HttpServerSettings::HostName() const
{
    // The stored number is not range-checked, so an unknown mode falls into the default like
    // DynamicIp.
    switch (ServerNameMode(m_record.NameMode)) {
    case ServerNameMode::FixedName:
        return GetDnsName();
    case ServerNameMode::ComputerName:
        return platform::computer_name();
    default:
        return {};
    }
}

} // namespace kov
