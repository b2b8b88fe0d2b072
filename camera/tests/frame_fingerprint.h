// A fingerprint of a frame's bytes (FNV-1a), so that a reader process can
// say which frame it saw in one line.
#pragma once

#include "platform/frame.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace kov::testing {

inline std::string frame_fingerprint(const platform::Frame& frame)
{
    uint64_t hash = 14695981039346656037ull;
    for (uint8_t byte : frame.pixels) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

} // namespace kov::testing
