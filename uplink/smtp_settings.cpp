/*
 * Keeps one mail account record in memory and moves it whole to and from the settings store.
 * Construction fills in the defaults and then reads over them, so they last only where that read
 * returns 0. Setters change memory alone: a change reaches the store only through Save, and a Load
 * that finds a record drops unsaved changes.
 */
#include "uplink/smtp_settings.h"

#include "uplink/uplink_config.h"

#include <cstring>

namespace kov {

SmtpRecord default_smtp_record()
{
    SmtpRecord record;
    // Zeroes what is not set below, such as Host, Password and the reserved field, so no stray
    // stack bytes reach the store.
    std::memset(&record, 0, sizeof record);
    set_text_field(record.SenderAddress, kDefaultSenderAddress);
    record.AuthMethod = int32_t(SmtpAuthMethod::None);
    record.Port = 25;
    record.AutoConnect = 1;
    set_text_field(record.SenderName, "YourName");
    set_text_field(record.EncodingName, "Western European (ISO)");
    set_text_field(record.Charset, "iso-8859-1");
    record.MimeEncoded = 1;
    record.HtmlMessages = 0;
    record.Priority = int32_t(MailPriority::High);
    record.MailViaServer = 1;
    return record;
}

SmtpSettings::SmtpSettings()
    : m_record(default_smtp_record())
    , m_mutex(open_record_mutex(m_store, kSmtpSettingsMutexName))
{
    RecordHold hold(m_mutex);
    if (m_store.ReadValue(kSmtpSettingsSection, kRecordValueName, record_bytes(m_record), KeySetMode::Installation) == 0)
        m_store.WriteValue(kSmtpSettingsSection, kRecordValueName, record_bytes(m_record), KeySetMode::Installation);
}

void SmtpSettings::Load()
{
    RecordHold hold(m_mutex);
    m_store.ReadValue(kSmtpSettingsSection, kRecordValueName, record_bytes(m_record), KeySetMode::Installation);
}

void SmtpSettings::Save()
{
    RecordHold hold(m_mutex);
    m_store.WriteValue(kSmtpSettingsSection, kRecordValueName, record_bytes(m_record), KeySetMode::Installation);
}

} // namespace kov
