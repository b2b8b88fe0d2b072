/*
 * Keeps run-key values as desktop entries in the autostart folder under the machine's root, one
 * file per value name. Writing and removing both get the path from autostart_entry_path(), so a
 * removal finds the file that was written.
 */
#include "platform/autostart.h"

#include "platform/desktop_entry.h"
#include "platform/machine.h"
#include "platform/name_case.h"

#include <cerrno>
#include <filesystem>
#include <unistd.h>

namespace kov::platform {

namespace {

constexpr char kAutostartFolder[] = "/etc/xdg/autostart";

} // namespace

bool is_run_key(std::string_view path)
{
    // Trailing backslashes do not count, so the key's path with one or more at its end still
    // matches.
    while (!path.empty() && path.back() == '\\')
        path.remove_suffix(1);
    return equal_without_case(path, kRunKeyPath);
}

std::string autostart_folder()
{
    return machine().root + kAutostartFolder;
}

std::string autostart_entry_path(std::string_view value_name)
{
    return autostart_folder() + "/" + desktop_entry_stem(value_name) + ".desktop";
}

Status mirror_run_value(std::string_view value_name, std::string_view command)
{
    std::string path = autostart_entry_path(value_name);
    std::error_code ec;
    // An error here is not reported by itself; the write below returns the status.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    return write_desktop_entry(path,
        "[Desktop Entry]\nType=Application\nName=" + desktop_one_line(value_name) + "\nExec="
            + desktop_exec_argument(command) + "\nNoDisplay=true\n");
}

Status remove_run_value(std::string_view value_name)
{
    std::string path = autostart_entry_path(value_name);
    // An entry that is already gone counts as removed, so removing twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return Error::from_errno("unlink " + path);
    return {};
}

} // namespace kov::platform
