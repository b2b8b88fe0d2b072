// kovmnu: the start-menu fix-up. Removes the entries that only make sense
// while the system runs and gives the installer's repair entry the name the
// start and removal programs use. Missing entries are skipped silently; an
// entry that is there already is never replaced.
#include "platform/shell_links.h"

#include <cstdio>

using namespace kov::platform;

namespace {

constexpr char kStopEngineLink[] = "KOVRA Alarm\\Stop Engine.lnk";
constexpr char kDialogLink[] = "KOVRA Alarm\\KOVRA Dialog.lnk";
constexpr char kInstallerRepairLink[] = "KOVRA Alarm\\Repair or Remove KOVRA Alarm.lnk";
constexpr char kRepairLink[] = "KOVRA Alarm\\Repair Remove Uninstall all.lnk";

// Whether a step's outcome is worth a line: only failures of the file system,
// not an entry that is missing or there already.
bool report(const Status& status, const char* what)
{
    if (status.ok() || status.error().code == ErrorCode::NotFound || status.error().code == ErrorCode::AlreadyExists)
        return false;
    std::fprintf(stderr, "kovmnu: %s: %s\n", what, status.error().message.c_str());
    return true;
}

} // namespace

int main()
{
    bool failed = false;
    failed |= report(delete_link(SpecialFolder::Programs, kStopEngineLink), "delete Stop Engine");
    failed |= report(delete_link(SpecialFolder::Programs, kDialogLink), "delete KOVRA Dialog");
    failed |= report(copy_link(SpecialFolder::Programs, kInstallerRepairLink, kRepairLink), "copy the repair entry");
    failed |= report(delete_link(SpecialFolder::Programs, kInstallerRepairLink), "delete the installer's repair entry");
    return failed ? 1 : 0;
}
