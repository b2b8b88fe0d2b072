// Reading a saved record the way another program would: its bytes opened
// from the store, fields taken at their stored offsets.
#pragma once

#include "foundation/settings_store.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kov::testing {

// The opened bytes of a stored record; empty when it is missing.
inline std::vector<uint8_t> stored_record(std::string_view section, std::string_view name, size_t size)
{
    SettingsStore store;
    std::vector<uint8_t> bytes(size);
    if (store.ReadValue(section, name, bytes, KeySetMode::Installation) != size)
        return {};
    return bytes;
}

inline int32_t int_at(const std::vector<uint8_t>& bytes, size_t offset)
{
    return int32_t(uint32_t(bytes.at(offset)) | uint32_t(bytes.at(offset + 1)) << 8
        | uint32_t(bytes.at(offset + 2)) << 16 | uint32_t(bytes.at(offset + 3)) << 24);
}

// The zero-terminated text of a field of `width` bytes.
inline std::string text_at(const std::vector<uint8_t>& bytes, size_t offset, size_t width)
{
    const char* field = reinterpret_cast<const char*>(bytes.data() + offset);
    return std::string(field, ::strnlen(field, width));
}

} // namespace kov::testing
