// A file opened with a Windows share mode, kept by flock for as long as it is
// open. Every reader and writer of a file that others share (logs, messages,
// jobs) goes through this class, or the share modes mean nothing.
//
// An exclusive open (share None) and every open for writing hold LOCK_EX;
// a reader that lets others read holds LOCK_SH. So readers share with
// readers, and a writer is alone, even when it lets others read: nobody sees a
// half-written file. The lock is tried every 1 ms of system time (the clock
// seam) up to a bound, then the open fails with Busy. Truncation happens only
// once the lock is held. Descriptors are close-on-exec. One object is for one
// thread at a time; in a forked copy it refuses every operation, since the
// lock belongs to the process that opened it.
#pragma once

#include "platform/clock.h"
#include "platform/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kov::platform {

enum class FileAccess {
    Read,
    Write,
    ReadWrite,
};

enum class FileShare {
    None, // exclusive
    Read, // others may read at the same time
};

enum class FileDisposition {
    OpenExisting,     // NotFound when missing
    OpenAlways,       // created when missing
    CreateAlways,     // created when missing, emptied when present
    CreateNew,        // AlreadyExists when present
    TruncateExisting, // NotFound when missing, emptied when present
};

enum class SeekFrom {
    Begin,
    Current,
    End,
};

enum class WriteThrough {
    No,
    Yes, // every write reaches the disk before it returns (O_DSYNC)
};

inline constexpr Millis kDefaultShareLockBound { 5000 };

struct SharedFileOptions {
    Millis lock_bound { kDefaultShareLockBound }; // system time; 0 tries once
    mode_t create_mode { 0666 };                  // before the umask, as fopen creates
    WriteThrough write_through { WriteThrough::No };
};

class SharedFile {
public:
    // Opens `path`, which must be absolute (nothing is created below a
    // relative or empty root). Folders are refused with AccessDenied.
    static Result<SharedFile> open(const std::string& path, FileAccess, FileShare, FileDisposition,
        const SharedFileOptions& = {});

    SharedFile() = default;
    SharedFile(SharedFile&&) noexcept;
    SharedFile& operator=(SharedFile&&) noexcept;
    SharedFile(const SharedFile&) = delete;
    SharedFile& operator=(const SharedFile&) = delete;
    ~SharedFile(); // closes, which frees the lock

    bool is_open() const { return m_fd >= 0; }
    const std::string& path() const { return m_path; }
    // Whether this open created the file.
    bool created() const { return m_created; }
    int fd() const { return m_fd; }

    // Up to `length` bytes from the current position; fewer only at the end.
    Result<size_t> read(void* buffer, size_t length);
    // The whole file, from its start; the position ends at the end.
    Result<std::string> read_all();
    // All of `bytes` at the current position.
    Status write(const void* bytes, size_t length);
    Status write(std::string_view bytes);
    // All of `bytes` at the end of the file, under the lock this open holds, so
    // appenders in other processes never interleave within one append.
    Status append(std::string_view bytes);

    Result<uint64_t> seek(int64_t offset, SeekFrom = SeekFrom::Begin);
    Result<uint64_t> position();
    Result<uint64_t> size();
    Status truncate(uint64_t length);
    Status sync();

    // The system's "creation time" is the modification time.
    Status set_creation_time(SystemTime);
    Result<SystemTime> creation_time();

    void close();

private:
    SharedFile(int fd, std::string path, FileAccess access, bool created);
    Status check_usable(const char* operation) const;
    Status check_writable(const char* operation) const;
    Error failure(const char* operation, int err = errno) const;

    int m_fd { -1 };
    std::string m_path;
    FileAccess m_access { FileAccess::Read };
    bool m_created { false };
    pid_t m_owner { 0 };
};

// Sets the modification time of `path`, which the system reads as the time
// the file was created.
Status set_file_creation_time(const std::string& path, SystemTime);
Result<SystemTime> file_creation_time(const std::string& path);

// Deletes a file once nobody has it open through SharedFile (the lock is taken
// exclusively first, within `lock_bound`, as Windows refuses to delete a file
// that is open without delete sharing).
Status remove_shared_file(const std::string& path, Millis lock_bound = kDefaultShareLockBound);

} // namespace kov::platform
