/*
 * Encodes a frame as a WBMP file in memory: two zero bytes, the dimensions through wbmp_multibyte,
 * then the dithered rows.
 */
#include "platform/wbmp_codec.h"

#include <algorithm>

namespace kov::platform {

// Groups come out lowest first and are then reversed: 300 gives 0x2c, 0x02 and ends as 0x82 0x2c.
// The loop body runs once even for 0, which yields a single zero byte.
std::vector<uint8_t> wbmp_multibyte(uint32_t value)
{
    std::vector<uint8_t> groups;
    do {
        groups.push_back(uint8_t(value & 0x7f));
        value >>= 7;
    } while (value);
    std::reverse(groups.begin(), groups.end());
    for (size_t i = 0; i + 1 < groups.size(); ++i)
        groups[i] |= 0x80;
    return groups;
}

Result<std::vector<uint8_t>> encode_wbmp(FrameView frame)
{
    if (!frame.holds_its_size())
        return make_error(ErrorCode::InvalidArgument, "the frame does not hold the pixels of its size");
    std::vector<uint8_t> out { 0, 0 };
    for (uint32_t dimension : { uint32_t(frame.width), uint32_t(frame.height) }) {
        std::vector<uint8_t> bytes = wbmp_multibyte(dimension);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }

    const size_t row_bytes = (size_t(frame.width) + 7) / 8;
    // Grey errors of this row and the next, one pixel of margin on each side.
    std::vector<int> current(size_t(frame.width) + 2);
    // Pixel x has its slot at x + 1, so the neighbours of the first and last pixels need no bounds
    // check.
    std::vector<int> next(size_t(frame.width) + 2);
    for (int y = 0; y < frame.height; ++y) {
        // The frame's rows are stored bottom-up; the file runs top down.
        const uint8_t* row = frame.row(frame.height - 1 - y);
        size_t row_start = out.size();
        out.resize(row_start + row_bytes, 0);
        for (int x = 0; x < frame.width; ++x) {
            const uint8_t* pixel = row + size_t(x) * kFrameBytesPerPixel;
            // Errors are stored in sixteenths. A grey of 100 turns black with error 100, passes
            // 700 to the right, and adds 43 there.
            int wanted = std::clamp(grey_of(pixel[2], pixel[1], pixel[0]) + current[size_t(x) + 1] / 16, 0, 255);
            bool white = wanted >= 128;
            if (white)
                out[row_start + size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
            int error = wanted - (white ? 255 : 0);
            current[size_t(x) + 2] += error * 7;
            next[size_t(x)] += error * 3;
            next[size_t(x) + 1] += error * 5;
            next[size_t(x) + 2] += error;
        }
        std::swap(current, next);
        // The swapped-in buffer still holds the finished row's errors, which must not count again.
        std::fill(next.begin(), next.end(), 0);
    }
    return out;
}

} // namespace kov::platform
