#include "foundation/unique_file.h"

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/unique_fd.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kov {

namespace {

using platform::ErrorCode;
using platform::make_error;

bool is_plain_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos
        && !name.starts_with(platform::kHiddenTempPrefix);
}

platform::Status write_all(int fd, std::span<const uint8_t> bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return platform::Error::from_errno("write");
        }
        done += size_t(n);
    }
    return {};
}

platform::Status stamp_creation_time(int fd)
{
    using namespace std::chrono;
    const auto since_epoch = duration_cast<nanoseconds>(platform::current_clock().now().time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = time_t(since_epoch / 1'000'000'000);
    times[0].tv_nsec = long(since_epoch % 1'000'000'000);
    times[1] = times[0];
    if (::futimens(fd, times) != 0)
        return platform::Error::from_errno("futimens");
    return {};
}

std::atomic<bool> g_anonymous_temporaries { true };

// The file being written. Where the file system can (O_TMPFILE), it has no
// name until it is linked to its final one: nothing to remove on failure and
// no name to draw. Elsewhere it is a hidden file in the target folder,
// removed when this goes unless it was renamed away.
class TemporaryFile {
public:
    ~TemporaryFile()
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    platform::Status create(std::string_view folder)
    {
        m_folder = std::string(folder);
        if (g_anonymous_temporaries.load(std::memory_order_relaxed)) {
            int fd = ::open(m_folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) {
                m_fd.reset(fd);
                return {};
            }
            // A kernel or file system without unnamed files says so in one
            // of these ways; anything else is the folder's own failure.
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
                return platform::Error::from_errno("open " + m_folder);
        }
        return create_named();
    }
    // Writes the whole content, durable and with its creation time; it is
    // then ready to be published.
    platform::Status fill(std::span<const uint8_t> bytes)
    {
        KOV_TRY(write_all(m_fd.get(), bytes));
        KOV_TRY(stamp_creation_time(m_fd.get()));
        if (::fsync(m_fd.get()) != 0)
            return platform::Error::from_errno("fsync " + (m_path.empty() ? m_folder : m_path));
        if (!anonymous())
            m_fd.reset();
        return {};
    }
    // An unnamed file is linked by its descriptor; a named one still has the
    // name it was written under.
    bool anonymous() const { return m_path.empty() && m_fd.valid(); }
    // Links the unnamed file to `target`; fails with EEXIST when the name is taken.
    int link_to(const std::string& target) const
    {
        // Only a process that may search any folder links by descriptor
        // alone; others go through the descriptor's name in /proc.
        if (::linkat(m_fd.get(), "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT && errno != EPERM)
            return errno;
        const std::string by_name = "/proc/self/fd/" + std::to_string(m_fd.get());
        return ::linkat(AT_FDCWD, by_name.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    }
    // Gives an unnamed file a hidden name in its folder, so that it can be
    // renamed over an existing file.
    platform::Status name_it()
    {
        for (int attempt = 0; attempt < 16; ++attempt) {
            auto path = KOV_TRY(hidden_name());
            const int error = link_to(path);
            if (error == 0) {
                m_path = std::move(path);
                m_fd.reset();
                return {};
            }
            if (error != EEXIST)
                return platform::Error::from_errno("link " + path, error);
        }
        return make_error(ErrorCode::AlreadyExists, "no free temporary name");
    }
    const std::string& path() const { return m_path; }
    void forget() { m_path.clear(); }

private:
    platform::Result<std::string> hidden_name() const
    {
        return platform::join_path(m_folder, std::string(platform::kHiddenTempPrefix) + random_base36_name(16));
    }
    platform::Status create_named()
    {
        for (int attempt = 0; attempt < 16; ++attempt) {
            auto path = KOV_TRY(hidden_name());
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                m_fd.reset(fd);
                m_path = std::move(path);
                return {};
            }
            if (errno != EEXIST)
                return platform::Error::from_errno("open " + path);
        }
        return make_error(ErrorCode::AlreadyExists, "no free temporary name");
    }

    platform::UniqueFd m_fd;
    std::string m_folder;
    std::string m_path;
};

enum class PlaceResult { Placed, Taken, Failed };

// Gives the temporary file its final name unless that name exists: a hard
// link where the file system has them, else a rename that never replaces.
PlaceResult place(TemporaryFile& temporary, const std::string& target, int& error)
{
    if (temporary.anonymous()) {
        error = temporary.link_to(target);
        return error == 0 ? PlaceResult::Placed : error == EEXIST ? PlaceResult::Taken : PlaceResult::Failed;
    }
    if (::link(temporary.path().c_str(), target.c_str()) == 0)
        return PlaceResult::Placed;
    if (errno == EEXIST)
        return PlaceResult::Taken;
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK) {
        error = errno;
        return PlaceResult::Failed;
    }
    if (::renameat2(AT_FDCWD, temporary.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        temporary.forget();
        return PlaceResult::Placed;
    }
    if (errno == EEXIST)
        return PlaceResult::Taken;
    error = errno;
    return PlaceResult::Failed;
}

} // namespace

void use_anonymous_temporaries(bool on) { g_anonymous_temporaries.store(on); }

void sync_folder(std::string_view folder)
{
    platform::UniqueFd fd(::open(std::string(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid())
        ::fsync(fd.get());
}

std::string random_base36_name(size_t length)
{
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name;
    while (name.size() < length) {
        uint8_t bytes[32];
        platform::os_random_bytes(bytes);
        for (uint8_t byte : bytes) {
            // 252 = 7 * 36: taking only bytes below it keeps every digit equally likely.
            if (byte < 252 && name.size() < length)
                name.push_back(kDigits[byte % 36]);
        }
    }
    return name;
}

platform::Result<std::string> publish_file_replacing(std::string_view folder, std::string_view name,
    std::span<const uint8_t> bytes, FolderSync folder_sync)
{
    if (!is_plain_name(name))
        return make_error(ErrorCode::InvalidArgument, "not a file name: \"" + std::string(name) + "\"");
    auto target = KOV_TRY(platform::join_path(folder, name));
    TemporaryFile temporary;
    KOV_TRY(temporary.create(folder));
    KOV_TRY(temporary.fill(bytes));
    if (temporary.anonymous()) {
        // A name that is free yet is taken in one link; only an existing
        // file needs the rename that replaces it.
        const int error = temporary.link_to(target);
        if (error == 0) {
            if (folder_sync == FolderSync::Each)
                sync_folder(folder);
            return target;
        }
        if (error != EEXIST)
            return platform::Error::from_errno("publish " + target, error);
        KOV_TRY(temporary.name_it());
    }
    if (::rename(temporary.path().c_str(), target.c_str()) != 0)
        return platform::Error::from_errno("publish " + target);
    temporary.forget();
    if (folder_sync == FolderSync::Each)
        sync_folder(folder);
    return target;
}

platform::Result<std::string> publish_unique_file(std::string_view folder, std::span<const uint8_t> bytes,
    const UniqueNameSource& next_name, int attempts, FolderSync folder_sync)
{
    TemporaryFile temporary;
    KOV_TRY(temporary.create(folder));
    KOV_TRY(temporary.fill(bytes));

    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::string name = next_name();
        if (!is_plain_name(name))
            return make_error(ErrorCode::InvalidArgument, "not a file name: \"" + name + "\"");
        auto target = KOV_TRY(platform::join_path(folder, name));
        int error = 0;
        switch (place(temporary, target, error)) {
        case PlaceResult::Placed:
            if (folder_sync == FolderSync::Each)
                sync_folder(folder);
            return target;
        case PlaceResult::Taken:
            continue;
        case PlaceResult::Failed:
            return platform::Error::from_errno("publish " + target, error);
        }
    }
    return make_error(ErrorCode::AlreadyExists, "no free name in " + std::string(folder));
}

} // namespace kov
