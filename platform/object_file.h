// The file of one named object: a header page or more (what the object is,
// its kind's state, the records of the processes holding it), then a
// mapping's data. Internal to the named-object store, whose namespace lock
// must be held around every call here.
#pragma once

#include "platform/named_object.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kov::platform {

inline constexpr uint64_t kMaxMappingSize = uint64_t(1) << 30;
inline constexpr size_t kMaxObjectHeaderSize = 65536;

// Granted objects are read by all and written by their owner only: users
// change root's through the object broker.
inline constexpr mode_t kGrantedObjectMode = 0644;
inline constexpr mode_t kCreatorOnlyObjectMode = 0600;

// An object file opened by this process, which is recorded as a holder.
// A mapping's header is a private copy, read and written back under the
// namespace lock: it holds no live state, and a mapping's file is never
// mapped beyond its data.
struct ObjectFile {
    int fd { -1 };
    uint8_t* header { nullptr }; // header_size bytes: mapped, or a mapping's private copy
    size_t header_size { 0 };
    uint64_t data_size { 0 };
    int holder_slot { -1 };
    bool created { false };
    bool header_mapped { false };
};

// Whose folder the caller opens an object in: its own (root's folders for
// root, a user's own folder for that user), where it creates, replaces what
// is not an object of its own and removes stale objects; or root's, which a
// user only opens, taking anything but a live object of root's for no object.
enum class FolderRole { Own, Roots };

// The file name for the object called `key` in its namespace.
std::string object_file_name(std::string_view key);

// Opens the object's file in `folder_fd` as the request says. Every file is
// checked before use (not followed through a link, a plain file of the
// folder's owner with an object's mode and size); in the caller's own folder
// anything else under the name, and a file whose holders have all ended,
// goes. A new object is laid out complete before anyone can see it.
Result<ObjectFile> open_object_file(int folder_fd, FolderRole, uid_t folder_owner, const std::string& file_name, std::string_view key, const ObjectRequest&);

// The kind's state area (ObjectHandle::kStateSize bytes).
void* object_state(const ObjectFile&);

// Drops this process's holder record; true when no running process holds
// the object any more.
bool release_holder(const ObjectFile&);

// Unmaps or frees the header and closes the file.
void close_object_file(ObjectFile&);

} // namespace kov::platform
