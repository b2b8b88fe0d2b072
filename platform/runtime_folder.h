// Folders under the runtime dir: root's own, shared by several users, or a
// user's own. A folder is trusted only when its owner is the one it must
// have: root for root's and for shared folders (or, on a machine root of
// one's own, the caller), the user for a user's own. Root never works in a
// folder it cannot trust: it takes over a shared folder a user made first,
// and replaces anything else holding the name of one of its own folders (a
// user's folder, a file, a link) with a fresh folder in one atomic step. The
// returned descriptor pins the folder, so later steps cannot be redirected.
#pragma once

#include "platform/result.h"
#include "platform/unique_fd.h"

#include <string>

namespace kov::platform {

enum class FolderSharing {
    RootOnly, // 0755: only its owner adds entries
    AllUsers, // 01733: every user adds entries, and removes only its own
    OwnerOnly, // 0700: a user's own folder, which only that user (and root) may use
};

enum class FolderCreation { IfMissing, Never };

// Opens `path` as a folder, creating it first when asked and missing, and
// checks its owner and mode. AccessDenied when it cannot be trusted.
Result<UniqueFd> open_runtime_folder(const std::string& path, FolderSharing, FolderCreation);

// A path that reaches `name` inside the folder held by `folder_fd`, short
// enough for a Unix socket address whatever the folder's own path.
std::string path_in_folder(int folder_fd, const std::string& name);

// Removes whatever holds `name` in the folder `folder_fd` (a file, a link, a
// folder with all it holds), never following a link. For root's own folders,
// where only leftovers and what root itself made can be.
Status remove_folder_entry(int folder_fd, const std::string& name);

} // namespace kov::platform
