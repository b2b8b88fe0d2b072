// Reading the central server's golden vectors (uplink/tests/data, named by
// KOVRA_UPLINK_VECTORS_DIR): each field on its own line
// as hex ("-" for none), then "# " and a comment.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kov::testing {

// The fields of a vector, in order.
inline std::vector<std::vector<uint8_t>> vector_fields(const std::string& name)
{
    std::ifstream in(std::string(KOVRA_UPLINK_VECTORS_DIR) + "/" + name);
    if (!in)
        throw std::runtime_error("no golden vector " + name);
    std::vector<std::vector<uint8_t>> fields;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string hex;
        words >> hex;
        std::vector<uint8_t> bytes;
        if (hex != "-") {
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        fields.push_back(std::move(bytes));
    }
    return fields;
}

// The whole message of a vector.
inline std::vector<uint8_t> vector_bytes(const std::string& name)
{
    std::vector<uint8_t> bytes;
    for (const auto& field : vector_fields(name))
        bytes.insert(bytes.end(), field.begin(), field.end());
    return bytes;
}

// The fixed filler source the vectors were made with: (37 i + 11) mod 256.
inline std::function<uint8_t()> fixed_filler()
{
    return [i = 0u]() mutable { return uint8_t(37 * i++ + 11); };
}

// The test pictures of the vectors: (seed + 13 i) mod 256.
inline std::vector<uint8_t> vector_picture(unsigned seed, size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(seed + 13 * i);
    return bytes;
}

} // namespace kov::testing
