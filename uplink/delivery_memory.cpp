/*
 * Keeps a map from a file's identity to a bit mask of the legs that succeeded, behind one mutex so
 * that several threads can share it. Callers build the key with delivered_file, ask has before a
 * leg and call note after it. Its time must match to the nanosecond what forget_gone later reads
 * from the disk, or the entry is dropped.
 */
#include "uplink/delivery_memory.h"

#include <sys/stat.h>
#include <vector>

namespace kov {

namespace {

std::string_view folder_of(std::string_view path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view {} : path.substr(0, slash);
}

// Whether the file is still there as it was noted.
bool still_there(const DeliveredFile& file)
{
    struct stat info {};
    if (::stat(file.path.c_str(), &info) != 0)
        return false;
    // Seconds and nanoseconds joined in one number: 2 s and 5 ns give 2000000005.
    const int64_t modified = int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return uint64_t(info.st_size) == file.size && modified == file.modified_ns;
}

} // namespace

DeliveredFile delivered_file(std::string path, uint64_t size, platform::SystemTime modified)
{
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch());
    return { std::move(path), size, int64_t(since_epoch.count()) };
}

bool DeliveryMemory::has(const DeliveredFile& file, DeliveryLeg leg) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_legs.find(file);
    return it != m_legs.end() && (it->second & uint8_t(leg)) != 0;
}

void DeliveryMemory::note(const DeliveredFile& file, DeliveryLeg leg)
{
    std::lock_guard lock(m_mutex);
    // A new entry starts at 0; Post then Mail makes 1, then 3.
    m_legs[file] |= uint8_t(leg);
}

void DeliveryMemory::forget(const DeliveredFile& file)
{
    std::lock_guard lock(m_mutex);
    m_legs.erase(file);
}

void DeliveryMemory::forget_gone(std::string_view folder)
{
    std::string trimmed(folder);
    // folder_of returns no trailing slash, so "/a/b//" must become "/a/b" to match.
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    // Copies, because forget takes the same mutex and would deadlock if called inside the loop
    // above.
    std::vector<DeliveredFile> candidates;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [file, legs] : m_legs)
            if (folder_of(file.path) == trimmed)
                candidates.push_back(file);
    }
    // The file system is asked outside the lock.
    for (const DeliveredFile& file : candidates)
        if (!still_there(file))
            forget(file);
}

size_t DeliveryMemory::size() const
{
    std::lock_guard lock(m_mutex);
    return m_legs.size();
}

DeliveryMemory& delivery_memory()
{
    static DeliveryMemory memory;
    return memory;
}

} // namespace kov
