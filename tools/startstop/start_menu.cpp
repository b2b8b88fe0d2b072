/*
 * Makes and deletes shell links so that a failure ends in the error log and the caller simply goes
 * on; links are made in any special folder but deleted only from Programs.
 */
#include "tools/startstop/start_menu.h"

#include <string>

namespace kov::tools {

void write_link(SettingsStore& store, platform::SpecialFolder folder, std::string_view path,
    const platform::ShellLink& link)
{
    auto made = platform::create_link(folder, path, link);
    if (!made.ok())
        store.LogError("The link " + std::string(path) + " could not be made: " + made.error().message);
}

void remove_link(SettingsStore& store, std::string_view path)
{
    auto removed = platform::delete_link(platform::SpecialFolder::Programs, path);
    if (!removed.ok())
        store.LogError("The link " + std::string(path) + " could not be deleted: " + removed.error().message);
}

} // namespace kov::tools
