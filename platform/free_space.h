// How much room the file system that holds a path has left for files: the
// stand-in of the drive's free-space query. A test may put a probe of its own
// in place for its process. Thread-safe.
#pragma once

#include "platform/result.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace kov::platform {

// Bytes an unprivileged writer may still use below `path`.
Result<uint64_t> free_bytes(std::string_view path);

using FreeSpaceProbe = std::function<Result<uint64_t>(std::string_view path)>;

// Replaces the query for this process (an empty probe restores it).
void set_free_space_probe_for_testing(FreeSpaceProbe);

} // namespace kov::platform
