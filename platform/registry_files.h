// The files behind the registry's hives, made and checked before SQLite opens
// them. A missing database is built under a temporary name and published
// whole, so concurrent first users never meet a half-made one. Nothing is
// created below a relative path.
#pragma once

#include "platform/result.h"

#include <functional>
#include <string>

namespace kov::platform {

enum class HiveOwner {
    Machine, // state/registry.db: owner-only; whoever may not open it for writing is refused
    User,    // state/users/UID.db: must belong to the process's effective user
};

// Fills a fresh, empty database file at the given path (the schema).
using DatabaseInitializer = std::function<Status(const std::string& path)>;

// Makes sure `path` is a database this process may read and write: creates it
// (and its folders) when missing, refuses one it may not write or, for a user's
// hive, one planted by somebody else.
Status prepare_database_file(const std::string& path, HiveOwner, const DatabaseInitializer&);

// Makes new names in the folder survive a power loss. Best effort: a user may
// not read the users' folder (mode 1733), and the name is there for every
// process anyway.
void sync_folder(const std::string& folder);

} // namespace kov::platform
