// Named kernel objects shared between processes: one small file per object
// under runtime/objects/NAMESPACE/, named by a hash of the object's name,
// holding the object's state and the processes that hold a handle on it.
//
// Lifetime is the Windows one: an object exists while a running process holds
// a handle. Holders are recorded as pid and process start time; a file whose
// holders have all ended is no object at all: opening it fails, creating it
// starts afresh. So "open fails" reliably means "nobody holds it".
//
// Security: root's objects live in root's folders (runtime/objects/NAMESPACE,
// root-owned, writable by nobody else), and only root creates there: every
// "Global\\" object, as creating global objects takes a privilege on Windows.
// Grant::InteractiveUsers lets every local user open root's object (signal
// and wait on events, mutexes and semaphores, read and write mappings) in a
// file users may only read (0644): users map it read-only and wait on it
// directly, and ask the object broker (platform/object_broker.h) for every
// change, so no user can shrink, rewrite or lock what root maps or waits on.
// Grant::CreatorOnly keeps it in a file only root can open. A user's own
// objects ("Local\\" names in its session, and on the 9x family any name root
// does not hold) live in a folder of that user's own
// (runtime/objects/users/NAMESPACE.UID, 0700); a user meets root's object
// under a name first. Every object file is checked before use (no link
// followed, a plain file of the folder's owner with an object's mode and
// size); root replaces whatever else holds a name or a folder of its own.
//
// Handles belong to the process that opened them: a forked child holds none
// (its copies refuse to work and never count as holders). Every descriptor is
// close-on-exec. Opening and closing are thread-safe.
#pragma once

#include "platform/clock.h"
#include "platform/result.h"
#include "platform/wake_word.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kov::platform {

// Open an object that exists, or create it when it does not.
enum class OpenMode { OpenExisting, OpenOrCreate };

// How long a wait may block (through the clock seam); kWaitForever for no limit.
using WaitTimeout = std::optional<Millis>;
inline constexpr WaitTimeout kWaitForever = std::nullopt;

// Who besides the creator may use an object the caller creates.
enum class Grant { InteractiveUsers, CreatorOnly };

enum class ObjectKind : uint32_t { Event = 1, Mutex = 2, Semaphore = 3, Mapping = 4 };

struct ObjectEntry;

struct ObjectRequest {
    std::string_view name;
    ObjectKind kind;
    OpenMode mode;
    Grant grant { Grant::InteractiveUsers };
    uint64_t data_size { 0 }; // mappings: the size of a new object's data
    // Prepares the kind's state area of a new object (zero-filled already).
    void (*initialise)(void* state) { nullptr };
    // The session whose "Local\\" names are meant (the object broker, on a
    // user's behalf); unset: the caller's.
    std::optional<uint32_t> session {};
};

// A process's handle on one named object. Handles on the same object in one
// process share one view of it and count once as a holder.
class ObjectHandle {
public:
    ObjectHandle() = default;
    ObjectHandle(ObjectHandle&&) noexcept;
    ObjectHandle& operator=(ObjectHandle&&) noexcept;
    ~ObjectHandle();

    // Opens or creates as asked. NotFound when open-only finds no object,
    // AccessDenied when the object is not granted to the caller,
    // InvalidArgument for a bad name or a name taken by another kind.
    static Result<ObjectHandle> open(const ObjectRequest&);

    // Whether this handle works in the calling process (not a moved-from or
    // closed handle, not a copy inherited through fork).
    bool usable() const;
    Status check_usable() const;
    bool created() const { return m_created; }
    const std::string& name() const { return m_name; }
    // A user's handle on root's object: its file is mapped read-only, and
    // what changes the object goes through the object broker.
    bool brokered() const;
    // Whether the object's file grants users its use (root's objects).
    bool granted_to_users() const;

    // The kind's state area (a fixed, zero-initialised block of 128 bytes).
    void* state() const;
    static constexpr size_t kStateSize = 128;
    WakeWord& wake_word() const;

    // Mappings: the data part of the file.
    uint64_t data_size() const;
    uint64_t data_offset() const;
    int descriptor() const;
    // A second open file description of the same file (close-on-exec), for
    // locks that must not be shared with the process's other handles.
    Result<int> reopen_descriptor() const;

    // Mutexes: how many locks threads of this process hold through the
    // object. A process never drops its view of a mutex it still holds.
    void note_locked(int delta) const;

    // For tests: how many waits are asleep on the object's namespace.
    uint32_t sleeping_waiters_for_testing() const;

    void close();

private:
    ObjectEntry* m_entry { nullptr };
    uint64_t m_fork_generation { 0 };
    bool m_created { false };
    std::string m_name;
};

// Where the object `name` keeps its file, whether or not it exists now (for
// tests and diagnostics).
Result<std::string> object_file_path(std::string_view name);
// Where `owner` keeps the object `name` it makes in `session` (root: root's
// folder; a user: its own folder).
Result<std::string> object_file_path(std::string_view name, uint32_t session, uid_t owner);

} // namespace kov::platform
