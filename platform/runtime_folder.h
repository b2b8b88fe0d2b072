// Folders under the runtime dir that processes of several users share, such
// as the window directory and the session table. A folder is trusted only
// when root (or, on a machine root of one's own, the caller) owns it; root
// takes over a shared folder that a user created first. The returned
// descriptor pins the folder, so later steps cannot be redirected.
#pragma once

#include "platform/result.h"
#include "platform/unique_fd.h"

#include <string>

namespace kov::platform {

enum class FolderSharing {
    RootOnly, // 0755: only its owner adds entries
    AllUsers, // 01733: every user adds entries, and removes only its own
};

enum class FolderCreation { IfMissing, Never };

// Opens `path` as a folder, creating it first when asked and missing, and
// checks its owner and mode. AccessDenied when it cannot be trusted.
Result<UniqueFd> open_runtime_folder(const std::string& path, FolderSharing, FolderCreation);

// A path that reaches `name` inside the folder held by `folder_fd`, short
// enough for a Unix socket address whatever the folder's own path.
std::string path_in_folder(int folder_fd, const std::string& name);

} // namespace kov::platform
