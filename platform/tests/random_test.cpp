/*
 * Checks that the seeded generator repeats its sequence within range and that the system source
 * fills a whole buffer.
 */
#include "platform/random.h"

#include <array>
#include <gtest/gtest.h>
#include <set>

using namespace kov::platform;

TEST(ProcessRandom, SameSeedSameSequenceWithinRange)
{
    seed_process_random(42);
    std::array<int, 100> first {};
    for (auto& v : first) {
        v = process_random();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, kProcessRandomMax);
    }
    seed_process_random(42);
    for (auto v : first)
        EXPECT_EQ(process_random(), v);
}

TEST(OsRandom, FillsLargeBuffersWithVariedBytes)
{
    std::array<uint8_t, 4096> buffer {};
    os_random_bytes(buffer);
    std::set<uint8_t> distinct(buffer.begin(), buffer.end());
    // 4096 even draws leave hardly any of the 256 values unseen, so 200 is a loose bound.
    EXPECT_GT(distinct.size(), 200u);
}
