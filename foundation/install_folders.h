// How the installation's folders follow from each other: the program folder
// from a registered module file, the installation root from the program
// folder. Pure functions on Linux paths.
#pragma once

#include <string>
#include <string_view>

namespace kov {

// The folder of a registered module file: the path before its last '/'.
// "" for a path that is not absolute or has no folder but "/".
std::string folder_of_module_file(std::string_view module_path);

// The installation root of a program folder: the path before its first
// component named "BIN" (whole component, without regard to case), its case
// kept and without trailing '/'. "" when no component is so named or nothing
// comes before it.
std::string root_of_bin_folder(std::string_view bin_folder);

} // namespace kov
