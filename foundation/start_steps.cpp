/*
 * Carries out two start-up steps: copying the removal program into the machine's state folder and
 * writing the tray's start value. The copy goes through a temporary file that is renamed over the
 * target only once it is complete, so a failure leaves the earlier copy in place. Failures of the
 * copy step are logged through the store and not returned, so the caller carries on.
 */
#include "foundation/start_steps.h"

#include "platform/file_names.h"
#include "platform/machine.h"
#include "platform/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kov {

namespace {

bool exists(const std::string& path)
{
    // lstat does not follow links, so a link whose target is gone counts as present here; opening
    // it in copy_file then fails and the copy error is logged.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Copies `from` whole to `to` through a temporary file beside it.
bool copy_file(const std::string& from, const std::string& to)
{
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    // The temporary file shares the target's folder because rename works only within one file
    // system, where it replaces the old file in one step.
    std::string temporary = to + ".new";
    int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    bool copied = out >= 0;
    char buffer[65536];
    while (copied) {
        ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0) {
            // An interrupted read is tried again; another error ends the loop with copied false.
            copied = errno == EINTR;
            continue;
        }
        for (ssize_t done = 0; copied && done < got;) {
            // A write may take less than it was given: if 40000 of 65536 bytes go out, the next
            // pass writes the other 25536 from offset 40000.
            ssize_t put = ::write(out, buffer + done, size_t(got - done));
            if (put < 0 && errno != EINTR)
                copied = false;
            else if (put > 0)
                done += put;
        }
    }
    ::close(in);
    // Some file systems report a failed write only at close, so the result counts before the
    // rename.
    if (out >= 0 && ::close(out) != 0)
        copied = false;
    if (copied)
        copied = ::rename(temporary.c_str(), to.c_str()) == 0;
    if (!copied)
        ::unlink(temporary.c_str());
    return copied;
}

} // namespace

std::string removal_copy_path()
{
    auto path = platform::join_path(platform::machine().state_dir, { kRemovalCopyFolder, platform::kRemoveProgram });
    return path.ok() ? *path : std::string();
}

void copy_removal_program(SettingsStore& store)
{
    auto program = platform::join_path(store.BinFolder(), platform::kRemoveProgram);
    if (!program.ok() || !exists(*program)) {
        store.LogError(std::string("The removal program ") + platform::kRemoveProgram + " is missing; it is not copied");
        return;
    }
    // The folder must exist before the copy, since open creates a file but not its folders.
    auto folder = platform::create_folders(platform::machine().state_dir, kRemovalCopyFolder);
    std::string target = removal_copy_path();
    if (!folder.ok() || target.empty() || !copy_file(*program, target))
        store.LogError("The removal program could not be copied to " + target);
}

void write_tray_run_value(SettingsStore& store)
{
    auto tray = platform::join_path(store.RootFolder(), { platform::kBinFolder, platform::kTrayProgram });
    if (tray.ok())
        store.WriteString(kRunKey, kTrayRunValueName, *tray);
}

} // namespace kov
