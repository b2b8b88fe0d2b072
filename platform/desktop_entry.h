// XDG desktop entries, the files that stand in for log-on starts and shell
// links: names from free text, the Exec argument of a program path, and
// writing an entry whole. Shared by platform/autostart.h and
// platform/shell_links.h, so that both write entries one way.
#pragma once

#include "platform/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace kov::platform {

// "KOVRA Tray" -> "kovra-tray": letters and digits kept (lower case), every
// other run of bytes one '-'; "run-value" when nothing is left.
std::string desktop_entry_stem(std::string_view text);

// A program path as one argument of an Exec line: quoted and escaped by the
// argument rule, then by the string rule of entry values, so that blanks,
// quotes, "$", "`", "\" and "%" reach the program as they are.
std::string desktop_exec_argument(std::string_view path);

// The first argument of an Exec value written by desktop_exec_argument, and
// what follows it; nothing when the value is not of that form.
struct ExecArgument {
    std::string argument;
    std::string_view rest;
};
std::optional<ExecArgument> parse_desktop_exec_argument(std::string_view value);

// Text that must stay on one line of an entry (names, values).
std::string desktop_one_line(std::string_view text);

// Writes `text` as the entry at `path` whole: a temporary file beside it,
// then a rename over it. The entry's folder must exist.
Status write_desktop_entry(const std::string& path, std::string_view text);

} // namespace kov::platform
