// Fuzz target for what the information block reads from outside: a sealed
// block as a camera receives it from a peer, and a picture whose comments
// the web server walks and to which it adds a block.
#include "foundation/info_block_cipher.h"
#include "web/info_block_segment.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kov;
    using namespace kov::web;
    std::span<const uint8_t> input(data, size);

    // The whole input as a sealed block, under the key the seeds were made with.
    std::array<uint8_t, 2048> text {};
    InfoBlockCipher cipher;
    size_t opened = cipher.Open(input, "KOVRASessionID=1", text);
    if (opened > text.size() || (opened > 0 && text[opened - 1] != 0))
        std::abort();

    // The whole input as a picture in a buffer with a little room to spare.
    std::vector<uint8_t> buffer(size + 256);
    std::copy(input.begin(), input.end(), buffer.begin());
    std::optional<size_t> stripped = strip_jpeg_comments(buffer, size);
    if (stripped && *stripped > size)
        std::abort();
    // A block of the smallest size goes in where the walk succeeded (sealing
    // itself costs a key expansion per input and reads nothing from outside).
    if (stripped) {
        std::array<uint8_t, kInfoBlockMinimumSize> block {};
        size_t grown = insert_info_segment(buffer, *stripped, block);
        if (grown > buffer.size() || (grown && grown != *stripped + block.size() + 16))
            std::abort();
    }
    return 0;
}
