/*
 * Derives the program folder and the installation root by cutting path strings, without looking at
 * the disk. An empty result means that no folder could be derived.
 */
#include "foundation/install_folders.h"

#include "platform/file_names.h"

#include <strings.h>

namespace kov {

namespace {

std::string_view without_trailing_separators(std::string_view path)
{
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

bool is_bin_component(std::string_view component)
{
    constexpr std::string_view bin = platform::kBinFolder;
    // The sizes are compared first because a component is a slice without a terminating zero.
    return component.size() == bin.size() && ::strncasecmp(component.data(), bin.data(), bin.size()) == 0;
}

} // namespace

std::string folder_of_module_file(std::string_view module_path)
{
    if (module_path.empty() || module_path.front() != '/')
        return {};
    return std::string(without_trailing_separators(module_path.substr(0, module_path.rfind('/'))));
}

std::string root_of_bin_folder(std::string_view bin_folder)
{
    size_t start = 0;
    // Traced for "/opt/kovra/bin/sub": "bin" starts at 11, so "/opt/kovra/" is cut off and loses
    // its slash.
    while (start <= bin_folder.size()) {
        size_t end = bin_folder.find('/', start);
        if (end == std::string_view::npos)
            end = bin_folder.size();
        if (is_bin_component(bin_folder.substr(start, end - start)))
            return std::string(without_trailing_separators(bin_folder.substr(0, start)));
        start = end + 1;
    }
    return {};
}

} // namespace kov
