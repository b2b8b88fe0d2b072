/*
 * Builds absolute paths from a root and a relative path with either kind of slash, and lists,
 * creates and moves what lies there. join_path keeps the spelling it is given, while resolve_path
 * and create_folders go through resolve_parts, which walks down from the root and takes over the
 * spelling of entries that exist, ignoring case. find_entries resolves all but the last part that
 * way and hands the last to list_folder as a pattern, which reads the names, filters them, asks
 * for their details and sorts them.
 */
#include "platform/paths.h"

#include "platform/file_time.h"
#include "platform/name_case.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kov::platform {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Empty parts and "." are dropped, so "a\\b//./c" written with any mix of slashes gives a, b and
// c, and an empty path gives no parts.
std::vector<std::string> split_parts(std::string_view relative)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = start;
        while (end < relative.size() && !is_separator(relative[end]))
            ++end;
        auto part = relative.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

// The base with "/" separators, none doubled and none trailing, or an error
// when it is empty or relative.
Result<std::string> checked_base(std::string_view base)
{
    if (base.empty())
        return make_error(ErrorCode::InvalidArgument, "refused to build a path below an empty root");
    if (!is_separator(base.front()))
        return make_error(ErrorCode::InvalidArgument,
            "refused to build a path below the relative root \"" + std::string(base) + "\"");
    std::string native;
    for (char c : base) {
        if (is_separator(c)) {
            if (native.empty() || native.back() != '/')
                native.push_back('/');
        } else {
            native.push_back(c);
        }
    }
    // The size check keeps the root "/" itself, while "/data/" loses its last slash.
    if (native.size() > 1 && native.back() == '/')
        native.pop_back();
    return native;
}

void append_part(std::string& path, std::string_view part)
{
    // A base of "/" already ends in a slash, so no second one is added.
    if (path.empty() || path.back() != '/')
        path.push_back('/');
    path.append(part);
}

// Hides temporary files from listings and from the search without case; existing_spelling still
// finds one by its exact name.
bool is_hidden(std::string_view name)
{
    return name == "." || name == ".." || name.starts_with(kHiddenTempPrefix);
}

// Every visible name in a folder, in readdir order.
Result<std::vector<std::string>> read_names(const std::string& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return Error::from_errno("cannot list " + folder);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // Only on this failure is the descriptor closed by hand; otherwise closedir closes it.
        // errno is saved because close may change it.
        int err = errno;
        ::close(fd);
        return Error::from_errno("cannot list " + folder, err);
    }
    std::vector<std::string> names;
    errno = 0;
    while (auto* entry = ::readdir(dir)) {
        if (!is_hidden(entry->d_name))
            names.emplace_back(entry->d_name);
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0)
        return Error::from_errno("cannot list " + folder, err);
    return names;
}

// The spelling an existing entry of `folder` gives `part`, if any.
std::optional<std::string> existing_spelling(const std::string& folder, const std::string& part)
{
    struct stat st;
    std::string exact = folder;
    append_part(exact, part);
    // An exact match wins without reading the folder. lstat lets a dangling link count as
    // existing.
    if (::lstat(exact.c_str(), &st) == 0)
        return part;
    if (errno != ENOENT)
        return std::nullopt;
    auto names = read_names(folder);
    if (!names.ok())
        return std::nullopt;
    std::optional<std::string> best;
    for (auto& name : *names) {
        // Several entries can differ only in case, and readdir order is not fixed, so the smallest
        // in byte order wins: for "readme", "README" comes before "Readme".
        if (equal_without_case(name, part) && (!best || name < *best))
            best = name;
    }
    return best;
}

struct ResolvedPath {
    std::string base;
    std::vector<std::string> parts;

    std::string joined() const
    {
        std::string path = base;
        for (auto& part : parts)
            append_part(path, part);
        return path;
    }
};

Result<ResolvedPath> resolve_parts(std::string_view base, std::string_view relative)
{
    ResolvedPath resolved { KOV_TRY(checked_base(base)), split_parts(relative) };
    std::string folder = resolved.base;
    // Rewrites the parts in place. With only "data" present below the base, "Data\New\x" becomes
    // data, New, x: the search stops at "New", and the later parts are not looked up.
    for (auto& part : resolved.parts) {
        auto spelling = existing_spelling(folder, part);
        if (!spelling)
            break; // the rest cannot exist either and keeps its given spelling
        part = std::move(*spelling);
        append_part(folder, part);
    }
    return resolved;
}

// Matches without recursion by going back to the last star only. For "abcb" and "*b", the first b
// matches but c is left over, so the star takes in one more character at a time until the final b
// matches.
bool glob_matches(std::string_view name, std::string_view pattern)
{
    size_t n = 0, p = 0;
    size_t star = std::string_view::npos, star_name = 0;
    while (n < name.size()) {
        // The star is tested before the plain comparison, so a "*" in the name itself cannot use
        // it up as an ordinary character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_name = n;
        } else if (p < pattern.size()
            && (pattern[p] == '?' || to_upper_ascii(pattern[p]) == to_upper_ascii(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++star_name;
        } else {
            return false;
        }
    }
    // Stars left at the end match nothing, so "a*" matches "a".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace

// The result never starts with a slash: "\a\b" gives "a/b".
std::string native_relative_path(std::string_view relative)
{
    std::string path;
    for (auto& part : split_parts(relative)) {
        if (!path.empty())
            path.push_back('/');
        path += part;
    }
    return path;
}

Result<std::string> join_path(std::string_view base, std::string_view relative)
{
    return join_path(base, { relative });
}

Result<std::string> join_path(std::string_view base, std::initializer_list<std::string_view> parts)
{
    std::string path = KOV_TRY(checked_base(base));
    // A leading slash in a part does not start again from the root: "/srv" joined with "/etc" is
    // "/srv/etc".
    for (auto relative : parts) {
        for (auto& part : split_parts(relative))
            append_part(path, part);
    }
    return path;
}

// Success does not mean that the path exists; parts that were not found keep their given spelling.
Result<std::string> resolve_path(std::string_view base, std::string_view relative)
{
    auto resolved = KOV_TRY(resolve_parts(base, relative));
    return resolved.joined();
}

// An empty relative path returns the base without creating or checking it. Folders made before a
// failure stay.
Result<std::string> create_folders(std::string_view base, std::string_view relative, mode_t mode)
{
    auto resolved = KOV_TRY(resolve_parts(base, relative));
    std::string path = resolved.base;
    for (auto& part : resolved.parts) {
        append_part(path, part);
        if (::mkdir(path.c_str(), mode) == 0)
            continue;
        int err = errno;
        struct stat st;
        // stat follows links, so a link to a folder serves as the folder.
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        if (err == EEXIST)
            return make_error(ErrorCode::AlreadyExists, "cannot create the folder " + path + ": a file has its name");
        return Error::from_errno("cannot create the folder " + path, err);
    }
    return path;
}

bool matches_pattern(std::string_view name, std::string_view pattern)
{
    // Lets the extension be absent, as in Windows patterns: "*.*" matches "README" and "setup.*"
    // matches "setup". Other names fall through to the plain match below.
    if (pattern.ends_with(".*") && glob_matches(name, pattern.substr(0, pattern.size() - 2)))
        return true;
    // A final dot asks for names without an extension: "*." matches "README" but not "a.txt". A
    // lone "." is left to the plain match.
    if (pattern.size() > 1 && pattern.back() == '.') {
        if (name.find('.') != std::string_view::npos)
            return false;
        return glob_matches(name, pattern.substr(0, pattern.size() - 1));
    }
    return glob_matches(name, pattern);
}

Status move_file(const std::string& from, const std::string& to)
{
    if (from.empty() || from.front() != '/' || to.empty() || to.front() != '/')
        return make_error(ErrorCode::InvalidArgument, "a move needs absolute paths");
    // The kernel checks and renames in one step, so a file that appears at `to` in the meantime is
    // not overwritten, as it could be after a separate check.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (errno == EEXIST)
        return make_error(ErrorCode::AlreadyExists, to + " exists");
    if (errno != EINVAL && errno != ENOSYS)
        return Error::from_errno("move " + from + " to " + to);
    // A file system without the no-replace rename: a hard link cannot replace either.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST)
            return make_error(ErrorCode::AlreadyExists, to + " exists");
        return Error::from_errno("move " + from + " to " + to);
    }
    ::unlink(from.c_str());
    return {};
}

Result<std::vector<FolderEntry>> list_folder(std::string_view folder, std::string_view pattern, ListKind kind)
{
    // The pattern is for one name within the folder. Callers with folders in front of it use
    // find_entries.
    if (pattern.empty() || pattern.find_first_of("/\\") != std::string_view::npos)
        return make_error(ErrorCode::InvalidArgument, "not a name pattern: \"" + std::string(pattern) + "\"");
    std::string folder_path(folder);
    auto names = KOV_TRY(read_names(folder_path));

    std::vector<FolderEntry> entries;
    for (auto& name : names) {
        if (!matches_pattern(name, pattern))
            continue;
        std::string path = folder_path;
        append_part(path, name);
        struct stat st;
        // Follows links, so a link to a folder is listed as a folder, and size and time are those
        // of the target.
        if (::stat(path.c_str(), &st) != 0)
            continue; // gone since the folder was read, or a dangling link
        bool is_folder = S_ISDIR(st.st_mode);
        if ((kind == ListKind::FilesOnly && is_folder) || (kind == ListKind::FoldersOnly && !is_folder))
            continue;
        entries.push_back({ std::move(name), is_folder, is_folder ? 0 : uint64_t(st.st_size), to_system_time(st.st_mtim) });
    }
    std::sort(entries.begin(), entries.end(),
        [](const FolderEntry& a, const FolderEntry& b) { return name_order_less(a.name, b.name); });
    return entries;
}

Result<std::vector<FolderEntry>> find_entries(std::string_view base, std::string_view relative_pattern, ListKind kind)
{
    auto parts = split_parts(relative_pattern);
    if (parts.empty())
        return make_error(ErrorCode::InvalidArgument, "no name pattern in \"" + std::string(relative_pattern) + "\"");
    // "Logs\old\*.txt" lists "Logs/old" with the pattern "*.txt"; "*.txt" alone lists the base.
    // Wildcards in the folder parts are not expanded but taken as plain characters.
    std::string pattern = std::move(parts.back());
    parts.pop_back();
    std::string folder_relative;
    for (auto& part : parts)
        folder_relative += part + "/";
    auto folder = KOV_TRY(resolve_path(base, folder_relative));
    return list_folder(folder, pattern, kind);
}

} // namespace kov::platform
