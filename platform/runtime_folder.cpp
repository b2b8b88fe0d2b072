#include "platform/runtime_folder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kov::platform {

namespace {

mode_t mode_for(FolderSharing sharing)
{
    return sharing == FolderSharing::AllUsers ? 01733 : 0755;
}

bool mode_is_safe(mode_t mode, FolderSharing sharing)
{
    mode &= 07777;
    if (sharing == FolderSharing::RootOnly)
        return (mode & 022) == 0;
    return (mode & 022) == 0 || (mode & S_ISVTX);
}

// fchmod does not take an O_PATH descriptor; its /proc link reaches the same folder.
bool set_mode(int fd, mode_t mode)
{
    return ::chmod(path_in_folder(fd, "").c_str(), mode) == 0;
}

} // namespace

Result<UniqueFd> open_runtime_folder(const std::string& path, FolderSharing sharing, FolderCreation creation)
{
    mode_t wanted = mode_for(sharing);
    bool created = false;
    if (creation == FolderCreation::IfMissing) {
        if (::mkdir(path.c_str(), wanted) == 0)
            created = true;
        else if (errno != EEXIST)
            return Error::from_errno("mkdir " + path);
    }

    // O_PATH: a shared folder is not readable by the users who add to it.
    UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return Error::from_errno("open " + path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Error::from_errno("stat " + path);

    uid_t me = ::geteuid();
    // The umask narrowed what mkdir set; a folder we just made gets its mode.
    if (created && (st.st_mode & 07777) != wanted) {
        if (!set_mode(fd.get(), wanted))
            return Error::from_errno("chmod " + path);
        st.st_mode = (st.st_mode & ~07777) | wanted;
    }

    if (st.st_uid != 0 && st.st_uid != me) {
        // A user made a shared folder before any root process did: root
        // takes it over, so that no user controls the others' entries.
        if (me != 0 || sharing != FolderSharing::AllUsers)
            return make_error(ErrorCode::AccessDenied, path + " belongs to another user");
        if (::fchownat(fd.get(), "", 0, 0, AT_EMPTY_PATH) != 0 || !set_mode(fd.get(), wanted))
            return Error::from_errno("take over " + path);
        return fd;
    }
    if (!mode_is_safe(st.st_mode, sharing)) {
        if (st.st_uid != me)
            return make_error(ErrorCode::AccessDenied, path + " is writable by others");
        if (!set_mode(fd.get(), wanted))
            return Error::from_errno("chmod " + path);
    }
    return fd;
}

std::string path_in_folder(int folder_fd, const std::string& name)
{
    return "/proc/self/fd/" + std::to_string(folder_fd) + "/" + name;
}

} // namespace kov::platform
