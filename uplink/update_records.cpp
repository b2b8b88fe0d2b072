/*
 * Builds two records by setting defaults first and then reading any stored bytes over them, and
 * writes neither of them back to the store.
 */
#include "uplink/update_records.h"

#include "foundation/http_server_settings.h"

#include <cstring>

namespace kov {

// m_store is declared before m_mutex, so it is already constructed when the mutex is opened with
// it.
DynamicIpRecord::DynamicIpRecord()
    : m_mutex(open_record_mutex(m_store, kDynamicIpMutexName))
{
    std::memset(&m_record, 0, sizeof m_record);
    // The web server's port as its record holds it, read without making
    // that record's object, which would store its defaults.
    HttpServerRecord web = default_http_server_record();
    m_store.ReadValue(kHttpServerSettingsSection, kRecordValueName, record_bytes(web), KeySetMode::Installation);
    // Has to come before Load, which overwrites this port when a dynamic-IP record is stored.
    m_record.WebPort = web.Port;
    Load();
}

void DynamicIpRecord::Load()
{
    RecordHold hold(m_mutex);
    m_store.ReadValue(kDynamicIpSection, kRecordValueName, record_bytes(m_record), KeySetMode::Installation);
}

std::string DynamicIpRecord::GetText(int index) const
{
    switch (index) {
    case 0: return text_field(m_record.Text0);
    case 1: return text_field(m_record.Text1);
    case 2: return text_field(m_record.Text2);
    default: return {};
    }
}

UpdateRecord::UpdateRecord()
{
    std::memset(&m_record, 0, sizeof m_record);
    set_text_field(m_record.Text1, ".");
    set_text_field(m_record.Text2, ".");
    m_record.Value2 = 1;
    // A default only: a stored record replaces this time along with the other fields.
    m_record.Time = system_time_fields(platform::current_clock().now(), TimeBase::Local);
    Load();
}

void UpdateRecord::Load()
{
    m_store.ReadValue(kUpdateSection, kRecordValueName, record_bytes(m_record), KeySetMode::Installation);
}

} // namespace kov
