/*
 * Keeps four server addresses and the picture upload switch in one record, stored as a single
 * value under the installation key set. Construction starts from the defaults and lets a stored
 * value replace them. SetAddress changes memory only, until Save is called, whereas
 * SetNoPictureUpload saves at once and takes pending address changes with it.
 */
#include "uplink/server_list_settings.h"

#include "uplink/uplink_config.h"

#include <cstring>

namespace kov {

namespace {

template<size_t N>
void set_default_address(char (&field)[N], const char* host)
{
    set_text_field(field, std::string(host) + "/" + kCentralServerPageName + ".asp");
}

} // namespace

ServerListRecord default_server_list_record()
{
    ServerListRecord record;
    // The record is stored as raw bytes, so all of it is cleared first; this also leaves
    // NoPictureUpload off.
    std::memset(&record, 0, sizeof record);
    set_default_address(record.Address0, kDefaultCentralServerHosts[0]);
    set_default_address(record.Address1, kDefaultCentralServerHosts[1]);
    set_default_address(record.Address2, kDefaultCentralServerHosts[2]);
    set_default_address(record.Address3, kDefaultCentralServerHosts[3]);
    return record;
}

ServerListSettings::ServerListSettings()
    : m_record(default_server_list_record())
{
    // A result of 0 is taken as nothing stored, and the defaults still in m_record are then
    // written.
    if (m_store.ReadValue(kServerListSection, kRecordValueName, record_bytes(m_record), KeySetMode::Installation) == 0)
        m_store.write_value_if_missing(kServerListSection, kRecordValueName, record_bytes(m_record),
            KeySetMode::Installation);
}

void ServerListSettings::Load()
{
    m_store.ReadValue(kServerListSection, kRecordValueName, record_bytes(m_record), KeySetMode::Installation);
}

void ServerListSettings::Save()
{
    m_store.WriteValue(kServerListSection, kRecordValueName, record_bytes(m_record), KeySetMode::Installation);
}

std::string ServerListSettings::GetAddress(int n) const
{
    switch (n) {
    case 1: return text_field(m_record.Address1);
    case 2: return text_field(m_record.Address2);
    case 3: return text_field(m_record.Address3);
    // A number outside 0 to 3 reads the first address, while SetAddress ignores it.
    default: return text_field(m_record.Address0);
    }
}

void ServerListSettings::SetAddress(int n, std::string_view text)
{
    switch (n) {
    case 0: set_text_field(m_record.Address0, text); break;
    case 1: set_text_field(m_record.Address1, text); break;
    case 2: set_text_field(m_record.Address2, text); break;
    case 3: set_text_field(m_record.Address3, text); break;
    default: break;
    }
}

void ServerListSettings::SetNoPictureUpload(bool on)
{
    m_record.NoPictureUpload = on ? 1 : 0;
    Save();
}

} // namespace kov
