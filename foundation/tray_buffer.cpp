#include "foundation/tray_buffer.h"

#include "foundation/account_checks.h"
#include "foundation/object_names.h"
#include "platform/profile.h"
#include "platform/session_table.h"

#include <algorithm>
#include <cstring>

namespace kov {

bool TrayBuffer::Open(platform::Access access)
{
    Close();
    auto mapping = platform::SharedMapping::open(kernel_object_name(kTrayBufferName, KernelObjectKind::FileMapping),
        platform::OpenMode::OpenOrCreate, kTrayBufferSize, access, platform::Grant::InteractiveUsers);
    if (!mapping.ok()) {
        m_open_error = mapping.error();
        return false;
    }
    // A mapping of another size under our name is not the tray buffer.
    if (mapping->size() != kTrayBufferSize) {
        m_open_error = platform::make_error(platform::ErrorCode::InvalidArgument,
            "the tray buffer has " + std::to_string(mapping->size()) + " bytes");
        return false;
    }
    m_mapping = std::move(*mapping);
    return true;
}

void TrayBuffer::Read()
{
    // One bounded read of the file: any user may write the record, and a
    // view of a file that a user shrinks would fault its reader.
    if (IsOpen())
        (void)m_mapping.read_copy(m_copy);
}

bool TrayBuffer::Write()
{
    // A user's write to root's record goes through the object broker.
    if (m_mapping.size() != kTrayBufferSize)
        return false;
    return m_mapping.write(0, std::as_bytes(std::span(m_copy))).ok();
}

void TrayBuffer::Close()
{
    m_mapping.close();
}

int32_t TrayBuffer::field(size_t offset) const
{
    int32_t value = 0;
    std::memcpy(&value, m_copy.data() + offset, sizeof value);
    return value;
}

void TrayBuffer::set_field(size_t offset, int32_t value)
{
    std::memcpy(m_copy.data() + offset, &value, sizeof value);
}

platform::Result<ConsoleRights> verified_console_rights(const TrayBuffer& buffer)
{
    ConsoleRights rights;
    if (platform::profile().platform == platform::OsFamily::Win9x) {
        rights.user_logged_in = 1;
        return rights;
    }
    int32_t session = buffer.SessionId();
    if (session < 0)
        return platform::make_error(platform::ErrorCode::InvalidArgument,
            "the tray buffer names no session (" + std::to_string(session) + ")");
    auto entry = platform::read_session_entry(uint32_t(session));
    if (!entry.ok())
        return entry.error();
    auto groups = platform::session_owner_groups(*entry);
    if (!groups.ok())
        return groups.error();

    rights.session = uint32_t(session);
    rights.owner = entry->owner;
    rights.user_logged_in = 1;
    bool administrator = entry->owner == SystemAccountCheck::LocalSystemSid();
    for (gid_t group : SystemAccountCheck::AdministratorsSid())
        administrator = administrator || std::find(groups->begin(), groups->end(), group) != groups->end();
    rights.administrator_logged_in = administrator ? 1 : 0;
    return rights;
}

} // namespace kov
