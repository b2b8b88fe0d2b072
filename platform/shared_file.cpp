/*
 * Opens files by path, holds a flock on the descriptor while the object is open, and reads, writes
 * and resizes through it. SharedFile::open keeps a fixed order: open without emptying, lock,
 * confirm that the path still names the locked file, then empty it. If the name has moved on, the
 * round starts again under the same deadline. Later file operations first pass check_usable or
 * check_writable, and failures name the operation and the path. Of the functions that take a path
 * at the end, only remove_shared_file takes the lock.
 */
#include "platform/shared_file.h"

#include "platform/file_time.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kov::platform {

namespace {

struct OpenedFile {
    int fd;
    bool created;
};

int access_flags(FileAccess access)
{
    switch (access) {
    case FileAccess::Read: return O_RDONLY;
    case FileAccess::Write: return O_WRONLY;
    case FileAccess::ReadWrite: return O_RDWR;
    }
    return O_RDONLY;
}

Error open_failure(const std::string& path, int err)
{
    // EISDIR comes from opening a folder for writing or with O_CREAT. A plain read-only open of a
    // folder succeeds, so SharedFile::open catches that case with S_ISDIR and gives the same
    // error.
    if (err == EISDIR)
        return Error { ErrorCode::AccessDenied, "cannot open " + path + ": it is a folder", 0, err };
    return Error::from_errno("cannot open " + path, err);
}

int open_retrying(const std::string& path, int flags, mode_t mode)
{
    int fd;
    do
        fd = ::open(path.c_str(), flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens without any lock and without truncating: emptying the file waits
// until the lock is held. Tells whether this open created the file.
Result<OpenedFile> open_by_disposition(const std::string& path, int flags, FileDisposition disposition, mode_t mode)
{
    switch (disposition) {
    case FileDisposition::OpenExisting:
    case FileDisposition::TruncateExisting: {
        // Mode 0 is ignored because O_CREAT is not set. TruncateExisting is only opened here;
        // SharedFile::open empties it later.
        int fd = open_retrying(path, flags, 0);
        if (fd < 0)
            return open_failure(path, errno);
        return OpenedFile { fd, false };
    }
    case FileDisposition::CreateNew: {
        int fd = open_retrying(path, flags | O_CREAT | O_EXCL, mode);
        if (fd < 0)
            return open_failure(path, errno);
        return OpenedFile { fd, true };
    }
    case FileDisposition::OpenAlways:
    case FileDisposition::CreateAlways:
        break;
    }
    // Create it, or open the one that is there; another process may delete
    // or create it in between, so go round a few times.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // O_EXCL is what tells creating from opening: success means this call made the file.
        // EEXIST leads to the plain open below, and ENOENT from that one means the file vanished
        // in between, so the next round tries to create it again.
        int fd = open_retrying(path, flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0)
            return OpenedFile { fd, true };
        if (errno != EEXIST)
            return open_failure(path, errno);
        fd = open_retrying(path, flags, 0);
        if (fd >= 0)
            return OpenedFile { fd, false };
        if (errno != ENOENT)
            return open_failure(path, errno);
    }
    // Without O_EXCL this open cannot tell who created the file, so it reports false. CreateAlways
    // then truncates, which leaves a file made just here empty all the same.
    int fd = open_retrying(path, flags | O_CREAT, mode);
    if (fd < 0)
        return open_failure(path, errno);
    return OpenedFile { fd, false };
}

enum class LockOutcome {
    Held,
    Busy,
    Failed,
};

// LOCK_NB keeps the wait out of the kernel, where the deadline would not apply. The lock is tried
// before the clock is read, so a deadline that has already passed still gets one attempt. On
// Failed, errno is still the one flock set, and the caller reports it.
LockOutcome take_lock(int fd, int operation, SteadyTime deadline)
{
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0)
            return LockOutcome::Held;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return LockOutcome::Failed;
        if (current_clock().steady_now() >= deadline)
            return LockOutcome::Busy;
        sleep_for(Millis(1));
    }
}

// Whether the path still names the file behind fd: a file deleted or replaced
// while we waited for its lock is not the one the caller asked for.
bool still_named_by(int fd, const std::string& path)
{
    // Device and inode together identify a file. A stat that fails, as after a deletion, counts as
    // no longer named.
    struct stat held, named;
    if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0)
        return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

Error busy_error(const std::string& path, Millis bound)
{
    return make_error(ErrorCode::Busy,
        path + " is in use by another program (not free within " + std::to_string(bound.count()) + " ms)");
}

// A write may take fewer bytes than asked: if 4 of 10 are taken, the next call passes the
// remaining 6. On an error the bytes already written stay in the file.
Status write_fully(int fd, const char* bytes, size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error::from_errno("write failed");
        }
        bytes += n;
        length -= size_t(n);
    }
    return {};
}

} // namespace

Result<SharedFile> SharedFile::open(const std::string& path, FileAccess access, FileShare share,
    FileDisposition disposition, const SharedFileOptions& options)
{
    if (path.empty() || path.front() != '/')
        return make_error(ErrorCode::InvalidArgument, "refused to open \"" + path + "\": not an absolute path");
    bool empties = disposition == FileDisposition::CreateAlways || disposition == FileDisposition::TruncateExisting;
    // ftruncate needs a descriptor open for writing, so this is refused before anything is opened
    // or created.
    if (empties && access == FileAccess::Read)
        return make_error(ErrorCode::InvalidArgument, "cannot empty " + path + " when opening it for reading only");

    int flags = access_flags(access) | O_CLOEXEC | O_NOCTTY;
    if (options.write_through == WriteThrough::Yes)
        flags |= O_DSYNC;
    int lock = (share == FileShare::Read && access == FileAccess::Read) ? LOCK_SH : LOCK_EX;
    // Set once, outside the loop, so that a path replaced again and again cannot extend the wait
    // beyond the bound.
    auto deadline = current_clock().steady_now() + options.lock_bound;

    for (;;) {
        auto opened = KOV_TRY(open_by_disposition(path, flags, disposition, options.create_mode));
        // The object owns the descriptor from here on: each return or continue below that leaves
        // it behind closes it, and with it goes any lock.
        SharedFile file(opened.fd, path, access, opened.created);

        struct stat st;
        if (::fstat(file.m_fd, &st) != 0)
            return file.failure("cannot open");
        if (S_ISDIR(st.st_mode))
            return make_error(ErrorCode::AccessDenied, "cannot open " + path + ": it is a folder");

        switch (take_lock(file.m_fd, lock, deadline)) {
        case LockOutcome::Held:
            break;
        case LockOutcome::Busy:
            return busy_error(path, options.lock_bound);
        case LockOutcome::Failed:
            return file.failure("cannot lock");
        }
        // The lock is on a file the path no longer leads to. Starting over applies the disposition
        // afresh, so OpenExisting fails if the file was deleted, while OpenAlways creates a new
        // one.
        if (!still_named_by(file.m_fd, path)) {
            if (current_clock().steady_now() >= deadline)
                return busy_error(path, options.lock_bound);
            continue;
        }
        // This must stay after the lock and the name check: earlier, it would wipe a file that
        // another holder is still using, or one the path no longer names.
        if (empties && !opened.created && ::ftruncate(file.m_fd, 0) != 0)
            return file.failure("cannot empty");
        return file;
    }
}

SharedFile::SharedFile(int fd, std::string path, FileAccess access, bool created)
    : m_fd(fd)
    , m_path(std::move(path))
    , m_access(access)
    , m_created(created)
    , m_owner(::getpid())
{
}

// The members start from their defaults (descriptor -1), so the swap leaves `other` closed.
SharedFile::SharedFile(SharedFile&& other) noexcept
{
    *this = std::move(other);
}

// Swapping hands this object's former descriptor to `other`, so that file stays open and locked
// until `other` is closed or destroyed.
SharedFile& SharedFile::operator=(SharedFile&& other) noexcept
{
    std::swap(m_fd, other.m_fd);
    std::swap(m_path, other.m_path);
    std::swap(m_access, other.m_access);
    std::swap(m_created, other.m_created);
    std::swap(m_owner, other.m_owner);
    return *this;
}

SharedFile::~SharedFile()
{
    close();
}

void SharedFile::close()
{
    // Only close: an explicit unlock from a forked copy would free the
    // parent's lock, while close frees it once the last copy is gone.
    if (m_fd >= 0)
        ::close(m_fd);
    // Marks the object closed, so the destructor after an explicit close() does not close a
    // descriptor number that may have been reused.
    m_fd = -1;
}

// The default for `err` is errno, read at the point of the call, so call this directly after the
// failing system call.
Error SharedFile::failure(const char* operation, int err) const
{
    return Error::from_errno(std::string(operation) + " " + m_path, err);
}

// A descriptor below 0 means never opened, closed or moved from. A forked child inherits the
// descriptor but has another process id than m_owner, and is refused.
Status SharedFile::check_usable(const char* operation) const
{
    if (m_fd < 0)
        return make_error(ErrorCode::InvalidArgument, std::string(operation) + ": the file is not open");
    if (::getpid() != m_owner)
        return make_error(ErrorCode::InvalidArgument,
            std::string(operation) + " " + m_path + ": the file was opened by the parent process");
    return {};
}

Status SharedFile::check_writable(const char* operation) const
{
    KOV_TRY(check_usable(operation));
    if (m_access == FileAccess::Read)
        return make_error(ErrorCode::AccessDenied, std::string(operation) + " " + m_path + ": opened for reading only");
    return {};
}

// Loops because one read may return less than asked before the end. With 30 bytes left, a request
// for 100 returns 30, and the next one returns 0.
Result<size_t> SharedFile::read(void* buffer, size_t length)
{
    KOV_TRY(check_usable("cannot read"));
    auto* bytes = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::read(m_fd, bytes + done, length - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failure("cannot read");
        }
        if (n == 0)
            break;
        done += size_t(n);
    }
    return done;
}

Result<std::string> SharedFile::read_all()
{
    KOV_TRY(seek(0));
    std::string content;
    char chunk[16384];
    for (;;) {
        size_t n = KOV_TRY(read(chunk, sizeof chunk));
        content.append(chunk, n);
        // read() comes back short only at the end of the file, so a short chunk finishes the job.
        // 40000 bytes arrive as 16384, 16384 and 7232; a file of exactly 32768 takes a third read
        // of 0 bytes.
        if (n < sizeof chunk)
            return content;
    }
}

Status SharedFile::write(const void* bytes, size_t length)
{
    KOV_TRY(check_writable("cannot write"));
    auto written = write_fully(m_fd, static_cast<const char*>(bytes), length);
    // The error from write_fully does not know the path, so it is rebuilt here from its saved
    // errno value.
    if (!written.ok())
        return failure("cannot write", written.error().system_error);
    return {};
}

Status SharedFile::write(std::string_view bytes)
{
    return write(bytes.data(), bytes.size());
}

Status SharedFile::append(std::string_view bytes)
{
    // seek() and write() check again; checking here first makes the message speak of appending and
    // leaves the position alone when the file is read-only.
    KOV_TRY(check_writable("cannot append to"));
    KOV_TRY(seek(0, SeekFrom::End));
    return write(bytes);
}

// A negative offset is valid with Current and End, but a result before the start of the file
// fails. Seeking past the end succeeds and does not change the size.
Result<uint64_t> SharedFile::seek(int64_t offset, SeekFrom from)
{
    KOV_TRY(check_usable("cannot seek in"));
    int whence = from == SeekFrom::Begin ? SEEK_SET : from == SeekFrom::Current ? SEEK_CUR : SEEK_END;
    off_t position = ::lseek(m_fd, off_t(offset), whence);
    if (position < 0)
        return failure("cannot seek in");
    return uint64_t(position);
}

Result<uint64_t> SharedFile::position()
{
    return seek(0, SeekFrom::Current);
}

Result<uint64_t> SharedFile::size()
{
    KOV_TRY(check_usable("cannot read the size of"));
    struct stat st;
    if (::fstat(m_fd, &st) != 0)
        return failure("cannot read the size of");
    return uint64_t(st.st_size);
}

// The position does not move. After cutting a 10-byte file to 4 with the position at 10, the next
// write lands at 10 and bytes 4 to 9 read as zero.
Status SharedFile::truncate(uint64_t length)
{
    KOV_TRY(check_writable("cannot set the end of"));
    if (::ftruncate(m_fd, off_t(length)) != 0)
        return failure("cannot set the end of");
    return {};
}

Status SharedFile::sync()
{
    KOV_TRY(check_usable("cannot flush"));
    if (::fsync(m_fd) != 0)
        return failure("cannot flush");
    return {};
}

Status SharedFile::set_creation_time(SystemTime time)
{
    KOV_TRY(check_usable("cannot set the time of"));
    // The first element is the access time, left as it is by UTIME_OMIT; the second is the
    // modification time.
    timespec times[2] = { { 0, UTIME_OMIT }, to_timespec(time) };
    if (::futimens(m_fd, times) != 0)
        return failure("cannot set the time of");
    return {};
}

Result<SystemTime> SharedFile::creation_time()
{
    KOV_TRY(check_usable("cannot read the time of"));
    struct stat st;
    if (::fstat(m_fd, &st) != 0)
        return failure("cannot read the time of");
    return to_system_time(st.st_mtim);
}

Status set_file_creation_time(const std::string& path, SystemTime time)
{
    timespec times[2] = { { 0, UTIME_OMIT }, to_timespec(time) };
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        return Error::from_errno("cannot set the time of " + path);
    return {};
}

Result<SystemTime> file_creation_time(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return Error::from_errno("cannot read the time of " + path);
    return to_system_time(st.st_mtim);
}

Status remove_shared_file(const std::string& path, Millis lock_bound)
{
    SharedFileOptions options;
    options.lock_bound = lock_bound;
    // FileShare::None asks for LOCK_EX even with read access. `file` lives until the return, so
    // the unlink happens under the lock; an open that was waiting for it then finds the name gone
    // and starts over.
    auto file = KOV_TRY(SharedFile::open(path, FileAccess::Read, FileShare::None, FileDisposition::OpenExisting, options));
    if (::unlink(path.c_str()) != 0)
        return Error::from_errno("cannot delete " + path);
    return {};
}

} // namespace kov::platform
