/*
 * Holds one web user in memory as a fixed-size record and moves it whole to and from its numbered
 * section.
 */
#include "foundation/server_user_settings.h"

#include <cstring>

namespace kov {

ServerUserSettings::ServerUserSettings()
{
    // Clears the reserved bytes too, which Save() writes out with the rest.
    std::memset(&m_record, 0, sizeof m_record);
}

bool ServerUserSettings::Load(int number)
{
    return load_numbered_entry(m_store, kServerUsersList, number, { { kRecordValueName, record_bytes(m_record) } })
        != NumberedLoad::Missing;
}

void ServerUserSettings::Save(int number)
{
    save_numbered_entry(m_store, kServerUsersList, number, { { kRecordValueName, record_bytes(m_record) } });
}

} // namespace kov
