/*
 * Reads files that only root can have written, and appends single lines to record files. Reading
 * opens the file first and then checks the open descriptor, so the file that was checked is the
 * one that is read. Reading hands its errors to the caller, while appending only logs them.
 */
#include "platform/profile_files.h"

#include "platform/component.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kov::platform {

Result<std::string> read_trusted_file(const std::string& path, const std::string& what)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid())
        return Error::from_errno(what + " " + path);
    struct stat info;
    // Mode 0664 passes with group 0 but fails with group 1000, and 0666 fails with either.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & S_IWOTH)
        || ((info.st_mode & S_IWGRP) && info.st_gid != 0))
        return make_error(ErrorCode::AccessDenied,
            what + " " + path + " ignored: it must be a file owned by root and writable by nobody else");
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error::from_errno(what + " " + path);
        if (n == 0)
            return text;
        text.append(buffer, size_t(n));
    }
}

void append_record_line(const std::string& path, const std::string& line)
{
    if (path.empty())
        return;
    // O_APPEND makes the kernel place the write at the current end of file, even when another
    // process has just added a line.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) {
        component_log("record " + path + ": " + std::strerror(errno));
        return;
    }
    const std::string text = line + "\n";
    if (::write(fd.get(), text.data(), text.size()) != ssize_t(text.size()))
        component_log("record " + path + ": " + std::strerror(errno));
}

} // namespace kov::platform
