/*
 * Holds each e-mail or phone recipient as one fixed-size record that Load and Save pass as raw
 * bytes, so the struct's layout is the stored format.
 */
#include "uplink/recipient_settings.h"

#include <cstring>

namespace kov {

EmailSettings::EmailSettings()
{
    // Save stores every byte, so the text fields must not start with stray memory.
    std::memset(&m_record, 0, sizeof m_record);
    m_record.Enabled = 1;
}

NumberedLoad EmailSettings::Load(int number)
{
    return load_numbered_entry(m_store, kEmailList, number, { { kRecordValueName, record_bytes(m_record) } });
}

void EmailSettings::Save(int number)
{
    save_numbered_entry(m_store, kEmailList, number, { { kRecordValueName, record_bytes(m_record) } });
}

SmsSettings::SmsSettings()
{
    std::memset(&m_record, 0, sizeof m_record);
    m_record.Enabled = 1;
}

NumberedLoad SmsSettings::Load(int number)
{
    return load_numbered_entry(m_store, kSmsList, number, { { kRecordValueName, record_bytes(m_record) } });
}

void SmsSettings::Save(int number)
{
    save_numbered_entry(m_store, kSmsList, number, { { kRecordValueName, record_bytes(m_record) } });
}

} // namespace kov
