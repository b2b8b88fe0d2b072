/*
 * Deletes an updater left in the update folder, trying again for a bounded time, and then the
 * folder itself, which goes only when it is empty.
 */
#include "engine/engine_start_steps.h"

#include "platform/file_names.h"
#include "platform/paths.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace kov {

namespace {

constexpr platform::Millis kUpdaterRetryStep { 10 };

bool exists(const std::string& path)
{
    struct stat info {};
    // lstat does not follow a link, so a link whose target has gone still counts as existing.
    return ::lstat(path.c_str(), &info) == 0;
}

} // namespace

void delete_stale_updater(SettingsStore& store, platform::Millis limit)
{
    std::string root = store.RootFolder();
    auto folder = platform::resolve_path(root, platform::kUpdateFolder);
    if (!folder.ok())
        return;
    auto updater = platform::resolve_path(*folder, platform::kUpdateProgram);
    if (!updater.ok() || !exists(*updater))
        return;
    auto& clock = platform::current_clock();
    auto give_up_at = clock.steady_now() + limit;
    // The first try comes before the time check, so even a limit of 0 tries once. ENOENT means the
    // file has already gone and counts as deleted.
    while (::unlink(updater->c_str()) != 0 && errno != ENOENT) {
        if (clock.steady_now() >= give_up_at) {
            store.LogError("The downloaded updater " + *updater + " could not be deleted");
            return;
        }
        platform::sleep_for(kUpdaterRetryStep);
    }
    ::rmdir(folder->c_str());
}

} // namespace kov
