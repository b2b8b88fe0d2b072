// What the settings-store tests share: the machine's error log and direct
// access to stored values, past the store.
#pragma once

#include "platform/machine.h"
#include "platform/registry.h"
#include "tests/support/wait_and_read.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kov::testing {

inline std::string error_log_path()
{
    return platform::machine().install_root + "/Data/Error.log";
}

// The whole error log; "" while there is none.
inline std::string error_log_text() { return read_file(error_log_path()); }

inline std::string settings_key_of(std::string_view section)
{
    return "Software\\KOVRA\\" + std::string(section);
}

// The stored bytes of a settings value; empty when it is missing.
inline std::vector<uint8_t> raw_value(std::string_view section, std::string_view name)
{
    auto value = platform::registry().get_value(platform::Hive::LocalMachine, settings_key_of(section), name);
    return value ? value->data : std::vector<uint8_t> {};
}

inline bool value_exists(std::string_view section, std::string_view name)
{
    return platform::registry().get_value(platform::Hive::LocalMachine, settings_key_of(section), name).ok();
}

inline void set_raw_value(std::string_view section, std::string_view name, const std::vector<uint8_t>& bytes,
    uint32_t type = platform::kRegBinary)
{
    auto status = platform::registry().set_value(platform::Hive::LocalMachine, settings_key_of(section), name, type, bytes);
    if (!status)
        throw std::runtime_error(status.error().message);
}

// Recognisable bytes: a different run for each seed.
inline std::vector<uint8_t> pattern(size_t length, uint8_t seed)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = uint8_t(seed + i * 7 + (i >> 8));
    return bytes;
}

} // namespace kov::testing
