/*
 * Keeps the FTP record in memory and moves it whole between there and the settings store, holding
 * the named mutex for each read or write. Setters change only the copy in memory, so a new value
 * reaches the store with the next save. An empty first folder name marks a record that has no
 * names yet.
 */
#include "foundation/ftp_settings.h"

#include "foundation/unique_file.h"

#include <cstring>

namespace kov {

FtpRecord default_ftp_record()
{
    FtpRecord record;
    // Clears the reserved bytes too and leaves the first folder name empty, which the constructor
    // takes as the sign to make names.
    std::memset(&record, 0, sizeof record);
    set_text_field(record.ServerAddress, "ftp://ftp.example.invalid/www");
    record.Port = 21;
    set_text_field(record.HomePage, "http://www.example.invalid");
    record.Binary = 1;
    record.AlarmPageEnabled = 1;
    record.HistoryPageEnabled = 1;
    record.reserved_1136 = 100;
    return record;
}

FtpSettings::FtpSettings()
    : m_record(default_ftp_record())
    , m_mutex(open_record_mutex(m_store, kFtpSettingsMutexName))
{
    RecordHold hold(m_mutex);
    m_store.ReadValue(kFtpSettingsSection, kRecordValueName, record_bytes(m_record), KeySetMode::Installation);
    if (m_record.DirectoryNames[0][0] == '\0') {
        // Not MakeDirectoryNames(): its Save() would take the mutex a second time inside this
        // hold.
        make_directory_names();
        m_store.WriteValue(kFtpSettingsSection, kRecordValueName, record_bytes(m_record), KeySetMode::Installation);
    }
}

void FtpSettings::Load()
{
    RecordHold hold(m_mutex);
    m_store.ReadValue(kFtpSettingsSection, kRecordValueName, record_bytes(m_record), KeySetMode::Installation);
}

void FtpSettings::Save()
{
    RecordHold hold(m_mutex);
    m_store.WriteValue(kFtpSettingsSection, kRecordValueName, record_bytes(m_record), KeySetMode::Installation);
}

void FtpSettings::MakeDirectoryNames()
{
    make_directory_names();
    Save();
}

void FtpSettings::make_directory_names()
{
    for (auto& name : m_record.DirectoryNames)
        set_text_field(name, random_base36_name(kAlarmSiteFolderNameLength));
}

std::string FtpSettings::GetDirectoryName(int index) const
{
    if (index < 0 || size_t(index) >= kAlarmSiteFolderCount)
        return {};
    return text_field(m_record.DirectoryNames[index]);
}

void FtpSettings::SetDirectoryName(int index, std::string_view text)
{
    if (index < 0 || size_t(index) >= kAlarmSiteFolderCount)
        return;
    set_text_field(m_record.DirectoryNames[index], text);
}

} // namespace kov
