// Files the machine's profile names: scripts of stand-in devices, which root
// reads only when they are trusted as the profile itself is, and the record
// files those stand-ins append what was done to.
#pragma once

#include "platform/result.h"

#include <string>

namespace kov::platform {

// The whole text of `path` when it is a plain file owned by root and
// writable by nobody else (a group may write it only when it is root's).
// AccessDenied, saying why, for any other file; `what` names it in errors.
Result<std::string> read_trusted_file(const std::string& path, const std::string& what);

// Appends `line` and a newline to `path` (created 0644 when missing) in one
// write, so that lines of several processes never mix. Nothing when `path`
// is empty; a failure goes to the component log.
void append_record_line(const std::string& path, const std::string& line);

} // namespace kov::platform
