// Replays a fuzz target's seed corpus through the same entry function that
// the fuzzer drives, so that every seed is checked under the sanitizers of the
// ordinary build too. The test program links the target's source.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace kov::testing {

// Runs every seed of `folder`; returns how many there were.
inline size_t replay_fuzz_corpus(const std::string& folder)
{
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
        ++seeds;
    }
    return seeds;
}

} // namespace kov::testing
