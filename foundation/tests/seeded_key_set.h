// Key sets drawn from a seeded generator, so cipher tests can vary keys and
// still repeat exactly.
#pragma once

#include "foundation/settings_cipher.h"

#include <cstdint>
#include <random>
#include <vector>

namespace kov::testing {

inline KeySet random_key_set(std::mt19937& rng)
{
    KeySet set;
    for (auto& word : set.tables.p_array)
        word = uint32_t(rng());
    for (auto& box : set.tables.s_boxes)
        for (auto& word : box)
            word = uint32_t(rng());
    for (auto& byte : set.key)
        byte = uint8_t(rng());
    return set;
}

inline std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (auto& byte : bytes)
        byte = uint8_t(rng());
    return bytes;
}

inline KeySet seeded_key_set(uint32_t seed)
{
    std::mt19937 rng(seed);
    return random_key_set(rng);
}

} // namespace kov::testing
