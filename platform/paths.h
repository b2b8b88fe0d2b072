// Paths the way the system writes them (root + "\\Data\\Error.log") made into
// Linux paths, and folders looked up and listed the way Windows does: names
// without regard to case, listings by Windows patterns in a stable order.
// Nothing here is ever built below an empty or relative base: such a base is
// refused with InvalidArgument. Thread-safe; listings read the folder at the
// moment of the call.
#pragma once

#include "platform/clock.h"
#include "platform/result.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kov::platform {

// Files that are being written under a temporary name before they are
// published under their real one. No listing or lookup ever shows them.
inline constexpr char kHiddenTempPrefix[] = ".kovtmp-";

// A relative path with "\\" or "/" separators as a Linux relative path: "/"
// separators, none doubled, none leading or trailing, "." parts dropped.
// ".." parts are kept as they are; whoever takes a name from outside checks it.
std::string native_relative_path(std::string_view relative);

// base + "/" + each part (see native_relative_path). The base must be a
// non-empty absolute path; anything else is refused with InvalidArgument.
// A part is always below the base, even when it starts with a separator.
Result<std::string> join_path(std::string_view base, std::string_view relative);
Result<std::string> join_path(std::string_view base, std::initializer_list<std::string_view> parts);

// join_path, but each part of `relative` takes the spelling of an existing
// entry: an exact match wins, else the first entry equal without regard to
// case in name order. A part that does not exist keeps its given spelling (and
// so does everything after it), so the result can be created.
Result<std::string> resolve_path(std::string_view base, std::string_view relative);

// resolve_path, then creates every missing folder with `mode` (before the
// umask). Returns the resolved path.
Result<std::string> create_folders(std::string_view base, std::string_view relative, mode_t mode = 0755);

// The Windows name pattern rules, without regard to case: "*" any run of
// characters, "?" exactly one character; "*" and "*.*" match every name; a
// pattern ending in "." matches only names without a dot ("*." all of them);
// a pattern ending in ".*" also matches what it matches without the ".*".
bool matches_pattern(std::string_view name, std::string_view pattern);

// Moves a file to a new name in the same file system, never over an existing
// one: AlreadyExists when `to` is taken, and `from` then stays where it was.
Status move_file(const std::string& from, const std::string& to);

enum class ListKind {
    FilesAndFolders,
    FilesOnly,
    FoldersOnly,
};

struct FolderEntry {
    std::string name;
    bool is_folder { false };
    uint64_t size { 0 };
    SystemTime modified {}; // also the file's creation time, as the system uses it
};

// The entries of `folder` whose names match `pattern`, ordered by upper-cased
// name (names that differ only in case by their bytes). "." and "..", and the
// hidden temporary files, are never listed. A pattern holding a separator or
// an empty pattern is InvalidArgument; a missing folder is NotFound.
Result<std::vector<FolderEntry>> list_folder(std::string_view folder, std::string_view pattern,
    ListKind kind = ListKind::FilesAndFolders);

// The Windows way of asking: a relative path whose last part is a pattern
// ("Alarm\\Cam1\\JPG\\*.jpg"). The folder part is resolved below `base`
// without regard to case, then listed.
Result<std::vector<FolderEntry>> find_entries(std::string_view base, std::string_view relative_pattern,
    ListKind kind = ListKind::FilesAndFolders);

} // namespace kov::platform
