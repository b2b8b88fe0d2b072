// The tray buffer: the 136-byte shared record ("KOVRABufferTray") through
// which a program in a user's session names the session the console is to
// appear in and the rights its user asks for; the engine, the console and
// the log-in programs read it. Each TrayBuffer keeps a private copy next to
// its view: Read and Write move the whole record, so the reserved bytes of
// every writer survive. There is no lock: a writer finishes before it sets
// its event. One thread at a time per object.
//
// The flags in the record are only what a requester claims: any local user
// may write them. verified_console_rights decides the rights from the
// session's owner instead, and every reader that grants rights uses it.
#pragma once

#include "platform/result.h"
#include "platform/shared_mapping.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace kov {

inline constexpr char kTrayBufferName[] = "KOVRABufferTray";
inline constexpr size_t kTrayBufferSize = 136;
inline constexpr size_t kTraySessionOffset = 0;
inline constexpr size_t kTrayAdministratorOffset = 4;
inline constexpr size_t kTrayUserOffset = 8;

class TrayBuffer {
public:
    using Record = std::array<std::byte, kTrayBufferSize>;

    // Creates the mapping or opens the existing one and maps the whole view;
    // true when a view is mapped. ReadOnly for the engine and the console.
    bool Open(platform::Access access);
    // The reason the last Open failed.
    const platform::Error& OpenError() const { return m_open_error; }
    bool IsOpen() const { return m_mapping.size() != 0; }

    // Copies the record into the private copy with one bounded read of its
    // file (never through the view); nothing without a view.
    void Read();
    // Copies the private copy into the record; false without a writable view.
    bool Write();
    void Close();

    int32_t SessionId() const { return field(kTraySessionOffset); }
    int32_t AdministratorFlag() const { return field(kTrayAdministratorOffset); }
    int32_t UserFlag() const { return field(kTrayUserOffset); }
    void SetSessionId(int32_t value) { set_field(kTraySessionOffset, value); }
    void SetAdministratorFlag(int32_t value) { set_field(kTrayAdministratorOffset, value); }
    void SetUserFlag(int32_t value) { set_field(kTrayUserOffset, value); }

    const Record& Copy() const { return m_copy; }
    Record& Copy() { return m_copy; }

private:
    int32_t field(size_t offset) const;
    void set_field(size_t offset, int32_t value);

    platform::SharedMapping m_mapping;
    platform::Error m_open_error;
    Record m_copy {};
};

// The console rights a request grants, decided from the verified owner of
// the requested session, never from the flags a requester wrote.
struct ConsoleRights {
    uint32_t session { 0 };
    uid_t owner { 0 };
    int32_t user_logged_in { 0 };
    int32_t administrator_logged_in { 0 };
};

// On the NT family: the session of the buffer's copy, its owner from the
// session table (the entry's file owner), who must have a process in that
// session; root or an administrator gets 1 and 1 (administrator, user), any
// other account 0 and 1. NotFound when the session has no entry, AccessDenied
// when its owner is not in it, InvalidArgument for a negative session number.
// On Windows 9x: session 0, administrator 0 and user 1, whatever the buffer holds.
platform::Result<ConsoleRights> verified_console_rights(const TrayBuffer&);

} // namespace kov
