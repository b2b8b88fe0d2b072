#include "platform/registry_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kov::platform {

namespace {

constexpr mode_t kStateFolderMode = 0755;
// Every user may add a file, nobody may list or remove another's (sticky).
constexpr mode_t kUsersFolderMode = 01733;
constexpr mode_t kDatabaseMode = 0600;

bool is_absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

std::string folder_of(const std::string& path)
{
    auto slash = path.find_last_of('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// mkdir with an exact mode (the umask would narrow it) when missing.
Status make_folder(const std::string& path, mode_t mode)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? Status {} : make_error(ErrorCode::Io, path + " is not a folder");
    if (errno != ENOENT)
        return Error::from_errno("cannot reach " + path);
    if (::mkdir(path.c_str(), mode) != 0) {
        if (errno == EEXIST)
            return {};
        return Error::from_errno("cannot create " + path);
    }
    if (::chmod(path.c_str(), mode) != 0)
        return Error::from_errno("cannot set the mode of " + path);
    return {};
}

Status make_folders(const std::string& path, mode_t mode)
{
    if (!is_absolute(path))
        return make_error(ErrorCode::InvalidArgument, "refusing a registry folder below a relative path: " + path);
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        auto status = make_folder(path.substr(0, slash), mode);
        if (!status)
            return status;
        if (slash == std::string::npos)
            return {};
    }
}

// The state folder (with the users' folder beside the machine's hive, so that
// users can make their hives once the machine's creator has been here) or the
// users' folder below it.
Status make_hive_folder(const std::string& folder, HiveOwner owner)
{
    if (owner == HiveOwner::Machine) {
        auto status = make_folders(folder, kStateFolderMode);
        if (!status)
            return status;
        (void)make_folder(folder + "/users", kUsersFolderMode); // only the state's owner can, and needs to
        return {};
    }
    auto status = make_folders(folder_of(folder), kStateFolderMode);
    if (!status)
        return status;
    return make_folder(folder, kUsersFolderMode);
}

// Builds a new database under a hidden temporary name and links it into place.
// AlreadyExists when another process published its own first.
Status publish_new_database(const std::string& path, const DatabaseInitializer& initialize)
{
    auto folder = folder_of(path);
    std::string pattern = folder + "/." + name_of(path) + ".new-XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return Error::from_errno("cannot create a registry database in " + folder);
    int mode_result = ::fchmod(fd, kDatabaseMode);
    int err = errno;
    ::close(fd);
    std::string temp_path = temp.data();

    Status status = mode_result == 0 ? initialize(temp_path) : Status(Error::from_errno("cannot set the mode of " + temp_path, err));
    if (status && ::link(temp_path.c_str(), path.c_str()) != 0)
        status = Error::from_errno("cannot publish " + path);
    ::unlink(temp_path.c_str());
    ::unlink((temp_path + "-wal").c_str());
    ::unlink((temp_path + "-shm").c_str());
    if (status)
        sync_folder(folder);
    return status;
}

Status check_owned_by_us(const std::string& path, const struct stat& st)
{
    if (!S_ISREG(st.st_mode))
        return make_error(ErrorCode::AccessDenied, path + " is not a regular file");
    if (st.st_uid != ::geteuid())
        return make_error(ErrorCode::AccessDenied, path + " belongs to uid " + std::to_string(st.st_uid));
    return {};
}

// SQLite opens a hive's journal and index files by name beside it; in the
// shared users' folder another user could plant them first. Make them ours.
Status claim_companion_file(const std::string& path)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0)
            return check_owned_by_us(path, st);
        if (errno != ENOENT)
            return Error::from_errno("cannot reach " + path);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kDatabaseMode);
        if (fd >= 0) {
            ::close(fd);
            return {};
        }
        if (errno != EEXIST)
            return Error::from_errno("cannot create " + path);
    }
    return make_error(ErrorCode::Busy, path + " keeps changing");
}

Status check_existing_database(const std::string& path, const struct stat& st, HiveOwner owner)
{
    if (owner == HiveOwner::User) {
        auto status = check_owned_by_us(path, st);
        if (!status)
            return status;
    } else if (!S_ISREG(st.st_mode)) {
        return make_error(ErrorCode::AccessDenied, path + " is not a regular file");
    }
    // May we write it? Only then may we read it.
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Error::from_errno("cannot open " + path + " for writing");
    ::close(fd);
    if (owner == HiveOwner::User) {
        for (auto suffix : { "-wal", "-shm" }) {
            auto status = claim_companion_file(path + suffix);
            if (!status)
                return status;
        }
    }
    return {};
}

} // namespace

void sync_folder(const std::string& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)::fsync(fd);
    ::close(fd);
}

Status prepare_database_file(const std::string& path, HiveOwner owner, const DatabaseInitializer& initialize)
{
    if (!is_absolute(path))
        return make_error(ErrorCode::InvalidArgument, "refusing a registry below a relative path: " + path);
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0)
            return check_existing_database(path, st, owner);
        if (errno != ENOENT)
            return Error::from_errno("cannot reach " + path);
        auto status = make_hive_folder(folder_of(path), owner);
        if (!status)
            return status;
        status = publish_new_database(path, initialize);
        // Published, or another process published its own first: check what is there now.
        if (!status && status.error().code != ErrorCode::AlreadyExists)
            return status;
    }
    return make_error(ErrorCode::Busy, path + " keeps changing");
}

} // namespace kov::platform
