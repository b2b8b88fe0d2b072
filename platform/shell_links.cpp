/*
 * Keeps shell links as desktop entry files below the programs folder or the autostart folder. A
 * link path is split into components, each turned into a file name stem, and the last gets
 * ".desktop"; creating, reading, copying and deleting must derive the same file from the same
 * path. entry_text writes the fields of a link, and read_link takes them back with the matching
 * unescaping, accepting only an Exec line of one argument with an optional administrator prefix.
 */
#include "platform/shell_links.h"

#include "platform/autostart.h"
#include "platform/desktop_entry.h"
#include "platform/machine.h"
#include "platform/name_case.h"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace kov::platform {

namespace {

constexpr char kProgramsFolder[] = "/usr/local/share/applications";
constexpr char kAdministratorPrefix[] = "pkexec ";
constexpr char kIconSourceKey[] = "X-KOVRA-IconSource";
constexpr char kIconIndexKey[] = "X-KOVRA-IconIndex";

// The components of a link's path, "\" or "/" apart; the last one without
// its ".lnk".
Result<std::vector<std::string>> link_components(std::string_view link_path)
{
    std::vector<std::string> parts;
    std::string part;
    // Runs one step past the end so that the last component is stored by the same branch as the
    // others. "Games\Chess.lnk" gives "Games" and "Chess".
    for (size_t i = 0; i <= link_path.size(); ++i) {
        if (i == link_path.size() || link_path[i] == '\\' || link_path[i] == '/') {
            // Such a component could lead out of the special folder, so the whole path is refused.
            if (part == "." || part == "..")
                return make_error(ErrorCode::InvalidArgument, "a link path may not name \".\" or \"..\"");
            // Leading, trailing and doubled separators give empty components, which are dropped.
            if (!part.empty())
                parts.push_back(std::move(part));
            part.clear();
        } else {
            part += link_path[i];
        }
    }
    if (parts.empty())
        return make_error(ErrorCode::InvalidArgument, "empty link path");
    std::string& last = parts.back();
    // The size must exceed 4, so a component that is just ".lnk" keeps its name instead of
    // becoming empty.
    if (last.size() > 4 && equal_without_case(std::string_view(last).substr(last.size() - 4), ".lnk"))
        last.resize(last.size() - 4);
    return parts;
}

// Joins the first `count` components below the folder. Callers pass one less than the total to get
// the parent, which for a single component is the special folder itself.
Result<std::string> folder_entry_path(SpecialFolder folder, const std::vector<std::string>& parts, size_t count)
{
    std::string path = special_folder_path(folder);
    for (size_t i = 0; i < count; ++i)
        path += "/" + desktop_entry_stem(parts[i]);
    return path;
}

// Makes the folder `path` and those above it.
Status make_folders(const std::string& path)
{
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // What counts is whether a folder is there in the end, not what create_directories reported.
    if (!std::filesystem::is_directory(path))
        return ec ? Error::from_errno("mkdir " + path, ec.value()) : make_error(ErrorCode::Io, path + " is not a folder");
    return {};
}

// Entry values are strings: a backslash is written "\\".
std::string string_value(std::string_view text)
{
    std::string value;
    for (char c : desktop_one_line(text)) {
        if (c == '\\')
            value += '\\';
        value += c;
    }
    return value;
}

// Undoes string_value and also reads \s, \n, \t and \r. The character after a backslash is
// consumed with it, so C:\\temp gives C:\temp and its "t" is not taken for a tab. A lone backslash
// at the end is kept.
std::string string_of_value(std::string_view value)
{
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char c = value[++i];
            text += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        } else {
            text += value[i];
        }
    }
    return text;
}

std::string entry_text(std::string_view name, const ShellLink& link)
{
    std::string exec = (link.run_as_administrator ? std::string(kAdministratorPrefix) : std::string())
        + desktop_exec_argument(link.target);
    return "[Desktop Entry]\nType=Application\nName=" + string_value(name) + "\nExec=" + exec + "\n"
        + kIconSourceKey + "=" + string_value(link.icon_source) + "\n" + kIconIndexKey + "="
        + std::to_string(link.icon_index) + "\n";
}

Result<std::string> read_entry(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        int saved = errno;
        // A stream need not set errno when it fails to open, so 0 is reported as ENOENT.
        return Error::from_errno("open " + path, saved ? saved : ENOENT);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of `key` in the entry's main group, if there.
std::optional<std::string_view> entry_value(std::string_view text, std::string_view key)
{
    // The result points into `text`, which must outlive it. The first matching line wins.
    bool in_main_group = false;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.front() == '[') {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        // The strict size test keeps line[key.size()] in range, and the "=" test keeps "Name" from
        // matching "Name[de]=".
        if (in_main_group && line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=')
            return line.substr(key.size() + 1);
    }
    return std::nullopt;
}

// The entry's text with its Name replaced by `name`.
std::string renamed_entry(std::string_view text, std::string_view name)
{
    std::string out;
    bool in_main_group = false;
    bool renamed = false;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.front() == '[')
            in_main_group = line == "[Desktop Entry]";
        // Only the first Name line of the main group changes; translated ones such as "Name[de]="
        // are copied as they are.
        if (in_main_group && !renamed && line.substr(0, 5) == "Name=") {
            out += "Name=" + string_value(name) + "\n";
            renamed = true;
            continue;
        }
        out += std::string(line) + "\n";
    }
    return out;
}

} // namespace

std::string special_folder_path(SpecialFolder folder)
{
    return folder == SpecialFolder::Programs ? machine().root + kProgramsFolder : autostart_folder();
}

Result<std::string> link_entry_path(SpecialFolder folder, std::string_view link_path)
{
    auto parts = KOV_TRY(link_components(link_path));
    std::string path = KOV_TRY(folder_entry_path(folder, parts, parts.size()));
    return path + ".desktop";
}

Status create_link(SpecialFolder folder, std::string_view link_path, const ShellLink& link)
{
    auto parts = KOV_TRY(link_components(link_path));
    std::string parent = KOV_TRY(folder_entry_path(folder, parts, parts.size() - 1));
    KOV_TRY(make_folders(parent));
    return write_desktop_entry(parent + "/" + desktop_entry_stem(parts.back()) + ".desktop", entry_text(parts.back(), link));
}

Status delete_link(SpecialFolder folder, std::string_view link_path)
{
    std::string path = KOV_TRY(link_entry_path(folder, link_path));
    // A link or parent folder that is already gone counts as deleted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
        return Error::from_errno("unlink " + path);
    return {};
}

Status copy_link(SpecialFolder folder, std::string_view from, std::string_view to)
{
    std::string source = KOV_TRY(link_entry_path(folder, from));
    auto parts = KOV_TRY(link_components(to));
    std::string parent = KOV_TRY(folder_entry_path(folder, parts, parts.size() - 1));
    std::string target = parent + "/" + desktop_entry_stem(parts.back()) + ".desktop";
    // The source is read before any folder is made, so a missing source leaves no new folders
    // behind.
    std::string text = KOV_TRY(read_entry(source));
    KOV_TRY(make_folders(parent));
    // Written beside the target, then linked to its name, which never
    // replaces an entry that is there already.
    std::string temporary = target + ".copy";
    KOV_TRY(write_desktop_entry(temporary, renamed_entry(text, parts.back())));
    int linked = ::link(temporary.c_str(), target.c_str());
    // The unlink below may overwrite errno, so the result of link is saved first.
    int saved = errno;
    ::unlink(temporary.c_str());
    if (linked != 0)
        return Error::from_errno("link " + target, saved);
    return {};
}

Status make_link_folder(SpecialFolder folder, std::string_view folder_path)
{
    // The added "x" takes the place of a link name and is left out of the path again. It also
    // takes the \".lnk\" stripping, so a folder named "Old.lnk" keeps its full name.
    auto parts = KOV_TRY(link_components(std::string(folder_path) + "\\x"));
    std::string path = KOV_TRY(folder_entry_path(folder, parts, parts.size() - 1));
    return make_folders(path);
}

Status remove_link_folder(SpecialFolder folder, std::string_view folder_path)
{
    auto parts = KOV_TRY(link_components(std::string(folder_path) + "\\x"));
    std::string path = KOV_TRY(folder_entry_path(folder, parts, parts.size() - 1));
    // rmdir refuses a folder that still has entries, so its links are not lost; a folder that is
    // already missing counts as removed.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT)
        return Error::from_errno("rmdir " + path);
    return {};
}

Result<ShellLink> read_link(SpecialFolder folder, std::string_view link_path)
{
    std::string path = KOV_TRY(link_entry_path(folder, link_path));
    std::string text = KOV_TRY(read_entry(path));
    auto name = entry_value(text, "Name");
    auto exec = entry_value(text, "Exec");
    if (!name || !exec)
        return make_error(ErrorCode::InvalidArgument, path + " is not a link's entry");
    ShellLink link;
    link.name = string_of_value(*name);
    std::string_view command = *exec;
    // sizeof counts the terminating null, so the prefix is 8 - 1 = 7 characters, including its
    // space.
    if (command.substr(0, sizeof kAdministratorPrefix - 1) == kAdministratorPrefix) {
        link.run_as_administrator = true;
        command.remove_prefix(sizeof kAdministratorPrefix - 1);
    }
    auto target = parse_desktop_exec_argument(command);
    // Anything after the first argument is refused, as ShellLink has no field that could carry it.
    if (!target || !target->rest.empty())
        return make_error(ErrorCode::InvalidArgument, path + " has an Exec line this layer did not write");
    link.target = std::move(target->argument);
    if (auto source = entry_value(text, kIconSourceKey))
        link.icon_source = string_of_value(*source);
    // Parsing stops at the first character that is not part of a number: "12abc" gives 12, and a
    // value without leading digits leaves icon_index as it was.
    if (auto index = entry_value(text, kIconIndexKey))
        std::from_chars(index->data(), index->data() + index->size(), link.icon_index);
    return link;
}

} // namespace kov::platform
