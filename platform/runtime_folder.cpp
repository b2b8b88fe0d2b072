#include "platform/runtime_folder.h"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kov::platform {

namespace {

mode_t mode_for(FolderSharing sharing)
{
    switch (sharing) {
    case FolderSharing::AllUsers:
        return 01733;
    case FolderSharing::OwnerOnly:
        return 0700;
    case FolderSharing::RootOnly:
        break;
    }
    return 0755;
}

bool mode_is_safe(mode_t mode, FolderSharing sharing)
{
    mode &= 07777;
    switch (sharing) {
    case FolderSharing::RootOnly:
        return (mode & 022) == 0;
    case FolderSharing::OwnerOnly:
        return (mode & 077) == 0;
    case FolderSharing::AllUsers:
        break;
    }
    return (mode & 022) == 0 || (mode & S_ISVTX);
}

// fchmod does not take an O_PATH descriptor; its /proc link reaches the same folder.
bool set_mode(int fd, mode_t mode)
{
    return ::chmod(path_in_folder(fd, "").c_str(), mode) == 0;
}

std::pair<std::string, std::string> split_path(const std::string& path)
{
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return { ".", path };
    return { slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1) };
}

Status remove_entry_at(int folder_fd, const std::string& name, int depth)
{
    if (::unlinkat(folder_fd, name.c_str(), 0) == 0 || errno == ENOENT)
        return {};
    if (errno != EISDIR && errno != EPERM)
        return Error::from_errno("remove " + name);
    if (depth > 16)
        return make_error(ErrorCode::Io, "folders nested too deep under " + name);
    UniqueFd folder(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid())
        return Error::from_errno("open " + name);
    std::vector<std::string> names;
    if (DIR* listing = ::fdopendir(::dup(folder.get()))) {
        while (auto* item = ::readdir(listing)) {
            std::string entry = item->d_name;
            if (entry != "." && entry != "..")
                names.push_back(entry);
        }
        ::closedir(listing);
    }
    for (const auto& entry : names)
        KOV_TRY(remove_entry_at(folder.get(), entry, depth + 1));
    if (::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return Error::from_errno("remove folder " + name);
    return {};
}

// Root puts a fresh folder in the place of `judged` (what it found under the
// name and cannot trust), in one exchange, so that nobody ever finds the
// name empty and takes it again. When the name has meanwhile been replaced by
// someone else, the exchange is undone and the caller looks again.
Status replace_with_fresh_folder(const std::string& path, mode_t mode, const struct stat* judged)
{
    static std::atomic<unsigned> counter { 0 };
    auto [parent_path, name] = split_path(path);
    UniqueFd parent(::open(parent_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid())
        return Error::from_errno("open " + parent_path);
    std::string fresh = ".new-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    if (::mkdirat(parent.get(), fresh.c_str(), mode) != 0)
        return Error::from_errno("mkdir " + parent_path + "/" + fresh);
    if (::fchmodat(parent.get(), fresh.c_str(), mode, 0) != 0) {
        auto error = Error::from_errno("chmod " + parent_path + "/" + fresh);
        ::unlinkat(parent.get(), fresh.c_str(), AT_REMOVEDIR);
        return error;
    }
    if (!judged) {
        if (::renameat2(parent.get(), fresh.c_str(), parent.get(), name.c_str(), RENAME_NOREPLACE) == 0)
            return {};
        ::unlinkat(parent.get(), fresh.c_str(), AT_REMOVEDIR);
        return errno == EEXIST ? Status {} : Status(Error::from_errno("place " + path));
    }
    if (::renameat2(parent.get(), fresh.c_str(), parent.get(), name.c_str(), RENAME_EXCHANGE) != 0) {
        int error = errno;
        ::unlinkat(parent.get(), fresh.c_str(), AT_REMOVEDIR);
        return error == ENOENT ? Status {} : Status(Error::from_errno("replace " + path, error));
    }
    struct stat moved {};
    if (::fstatat(parent.get(), fresh.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0)
        return Error::from_errno("stat " + parent_path + "/" + fresh);
    if (moved.st_dev != judged->st_dev || moved.st_ino != judged->st_ino) {
        // Another root process replaced it first: keep its folder.
        ::renameat2(parent.get(), fresh.c_str(), parent.get(), name.c_str(), RENAME_EXCHANGE);
    }
    return remove_entry_at(parent.get(), fresh, 0);
}

} // namespace

Result<UniqueFd> open_runtime_folder(const std::string& path, FolderSharing sharing, FolderCreation creation)
{
    const mode_t wanted = mode_for(sharing);
    const uid_t me = ::geteuid();
    const bool replaces = me == 0 && sharing == FolderSharing::RootOnly && creation == FolderCreation::IfMissing;
    for (int attempt = 0; attempt < 4; ++attempt) {
        bool created = false;
        if (creation == FolderCreation::IfMissing) {
            if (::mkdir(path.c_str(), wanted) == 0)
                created = true;
            else if (errno != EEXIST)
                return Error::from_errno("mkdir " + path);
        }

        // O_PATH: a shared folder is not readable by the users who add to it.
        UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) {
            // A file or a link holds the name of one of root's folders.
            struct stat found {};
            if (replaces && (errno == ENOTDIR || errno == ELOOP) && ::lstat(path.c_str(), &found) == 0) {
                KOV_TRY(replace_with_fresh_folder(path, wanted, &found));
                continue;
            }
            return Error::from_errno("open " + path);
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            return Error::from_errno("stat " + path);

        // The umask narrowed what mkdir set; a folder we just made gets its mode.
        if (created && (st.st_mode & 07777) != wanted) {
            if (!set_mode(fd.get(), wanted))
                return Error::from_errno("chmod " + path);
            st.st_mode = (st.st_mode & ~07777) | wanted;
        }

        bool owner_ok = sharing == FolderSharing::OwnerOnly ? st.st_uid == me : (st.st_uid == 0 || st.st_uid == me);
        if (!owner_ok) {
            if (replaces) {
                KOV_TRY(replace_with_fresh_folder(path, wanted, &st));
                continue;
            }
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
    return make_error(ErrorCode::Busy, path + " keeps changing");
}

std::string path_in_folder(int folder_fd, const std::string& name)
{
    return "/proc/self/fd/" + std::to_string(folder_fd) + "/" + name;
}

Status remove_folder_entry(int folder_fd, const std::string& name)
{
    return remove_entry_at(folder_fd, name, 0);
}

} // namespace kov::platform
