// The file of one named object: a header page or more (what the object is,
// its kind's state, the records of the processes holding it), then a
// mapping's data. Internal to the named-object store, whose namespace lock
// must be held around every call here.
#pragma once

#include "platform/named_object.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kov::platform {

inline constexpr uint64_t kMaxMappingSize = uint64_t(1) << 30;

// An object file opened by this process, which is recorded as a holder.
struct ObjectFile {
    int fd { -1 };
    uint8_t* header { nullptr }; // mapped, header_size bytes
    size_t header_size { 0 };
    uint64_t data_size { 0 };
    int holder_slot { -1 };
    bool created { false };
};

// The file name for the object called `key` in its namespace.
std::string object_file_name(std::string_view key);

// Opens the object's file in `folder_fd` as the request says: a file whose
// holders have all ended is stale and goes (or, when another user's file
// cannot be removed, is started afresh in place); a new object is laid out
// complete before anyone can see it.
Result<ObjectFile> open_object_file(int folder_fd, const std::string& file_name, std::string_view key, const ObjectRequest&);

// The kind's state area (ObjectHandle::kStateSize bytes).
void* object_state(const ObjectFile&);

// Drops this process's holder record; true when no running process holds
// the object any more.
bool release_holder(const ObjectFile&);

} // namespace kov::platform
