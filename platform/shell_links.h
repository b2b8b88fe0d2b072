// Shell links and the special folders that hold them, as XDG desktop entries.
// The Programs folder is the machine's applications folder
// (<root>/usr/local/share/applications); the Startup folder is the autostart
// folder of platform/autostart.h. A link is named relative to its folder, as
// "KOVRA Alarm\Stop Engine.lnk": each component of that path becomes a
// component of the entry's path by the stem rule ("kovra-alarm/
// stop-engine.desktop"), and the entry's Name is the link's own name
// ("Stop Engine"). Entries are written whole.
#pragma once

#include "platform/result.h"

#include <string>
#include <string_view>

namespace kov::platform {

enum class SpecialFolder { Programs, Startup };

std::string special_folder_path(SpecialFolder folder);

struct ShellLink {
    std::string name;                    // the Name the desktop shows; from the link path when written
    std::string target;                  // the program's full path
    bool run_as_administrator { false }; // started through pkexec
    std::string icon_source;             // kept for readers and copies; no icon is shown yet
    int icon_index { 0 };
    // The show command has no counterpart in a desktop entry and is not kept.
};

// The entry that stands for `link_path` in `folder` (the file need not exist).
// Refuses an empty path or a component that is "." or "..".
Result<std::string> link_entry_path(SpecialFolder folder, std::string_view link_path);

// Creates the link, replacing one of the same path; its folders are made.
Status create_link(SpecialFolder folder, std::string_view link_path, const ShellLink& link);
// Deletes the link; a missing one is no error.
Status delete_link(SpecialFolder folder, std::string_view link_path);
// Copies a link under another path; AlreadyExists when the target exists,
// NotFound when the source does not.
Status copy_link(SpecialFolder folder, std::string_view from, std::string_view to);
// Makes a folder of links (and those above it); an existing one is no error.
Status make_link_folder(SpecialFolder folder, std::string_view folder_path);
// Removes an empty folder of links; a missing one is no error.
Status remove_link_folder(SpecialFolder folder, std::string_view folder_path);
// Reads a link back; NotFound when it does not exist, InvalidArgument when
// the entry is not one this layer wrote.
Result<ShellLink> read_link(SpecialFolder folder, std::string_view link_path);

} // namespace kov::platform
