// Which legs of a file's delivery have already succeeded: the post to the
// central server and the mail through the owner's server. A message or a
// picture job is posted at most once and mailed at most once; a failed leg
// is tried again later without repeating the one that succeeded. The memory
// is the process's, shared by every session in it, so it outlives the
// sessions of one alarm. An entry is the file's path, size and modification
// time, so a new file of the same name starts afresh; entries of files gone
// from their folder are dropped.
#pragma once

#include "platform/clock.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kov {

enum class DeliveryLeg : uint8_t {
    Post = 1,
    Mail = 2,
};

// One file as it was when it was read.
struct DeliveredFile {
    std::string path;
    uint64_t size { 0 };
    int64_t modified_ns { 0 };

    auto operator<=>(const DeliveredFile&) const = default;
};

DeliveredFile delivered_file(std::string path, uint64_t size, platform::SystemTime modified);

class DeliveryMemory {
public:
    bool has(const DeliveredFile&, DeliveryLeg) const;
    void note(const DeliveredFile&, DeliveryLeg);
    // The file is done with (deleted).
    void forget(const DeliveredFile&);
    // Drops the entries of files in `folder` that are gone or changed.
    void forget_gone(std::string_view folder);
    size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::map<DeliveredFile, uint8_t> m_legs;
};

// The process's one memory.
DeliveryMemory& delivery_memory();

} // namespace kov
