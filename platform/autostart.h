// The log-on start: values of the machine's Run key
// (HKLM "SOFTWARE\Microsoft\Windows\CurrentVersion\Run") are mirrored into
// XDG autostart entries (etc/xdg/autostart below the machine root), so that
// the desktop starts each program at every log-on. The registry calls these
// after it has written or deleted such a value; a mirror that cannot be
// written changes nothing in the registry. Thread-safe.
#pragma once

#include "platform/result.h"

#include <string>
#include <string_view>

namespace kov::platform {

inline constexpr char kRunKeyPath[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// Whether a key path of the machine's hive is the Run key (without case).
bool is_run_key(std::string_view path);

// The folder of autostart entries (the Startup folder of shell links).
std::string autostart_folder();

// The autostart entry of a Run value (its file need not exist).
std::string autostart_entry_path(std::string_view value_name);

// Writes the entry that starts `command` (a program path) at log-on.
Status mirror_run_value(std::string_view value_name, std::string_view command);
// Removes the entry; no entry is no error.
Status remove_run_value(std::string_view value_name);

} // namespace kov::platform
