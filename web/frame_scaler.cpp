/*
 * Shrinks a frame by replacing each target pixel with the mean of a box of source pixels, one
 * channel at a time in whole numbers. The box positions are worked out once for columns and once
 * for rows, then combined in the pixel loop.
 */
#include "web/frame_scaler.h"

#include <algorithm>
#include <vector>

namespace kov::web {

namespace {

// Where each box starts along one direction and how long it is.
struct Boxes {
    std::vector<int> starts;
    int span { 1 };
};

Boxes boxes_along(int source, int target)
{
    // From 640 to 240 this gives 26 tenths: span 2, starts 0, 2, 5, 7. From 100 to 200 it gives 5
    // tenths: span raised to 1, starts 0, 0, 1, 1.
    int tenths = 10 * source / target;
    Boxes boxes;
    boxes.span = std::max(tenths / 10, 1);
    boxes.starts.resize(size_t(target));
    for (int i = 0; i < target; ++i)
        boxes.starts[size_t(i)] = std::min(int(int64_t(i) * tenths / 10), source - boxes.span);
    return boxes;
}

} // namespace

platform::Frame scale_frame(platform::FrameView source, int width, int height)
{
    if (!source.holds_its_size() || width < 1 || height < 1)
        return {};
    platform::Frame target;
    target.resize(width, height);
    // The loop writes three bytes per pixel; anything else in the frame keeps this zero.
    std::fill(target.pixels.begin(), target.pixels.end(), 0);

    Boxes columns = boxes_along(source.width, width);
    Boxes rows = boxes_along(source.height, height);
    const uint64_t count = uint64_t(columns.span) * uint64_t(rows.span);
    for (int y = 0; y < height; ++y) {
        uint8_t* out = target.row(y);
        for (int x = 0; x < width; ++x) {
            uint64_t sums[3] {};
            for (int sy = rows.starts[size_t(y)]; sy < rows.starts[size_t(y)] + rows.span; ++sy) {
                const uint8_t* in = source.row(sy) + size_t(columns.starts[size_t(x)]) * platform::kFrameBytesPerPixel;
                for (int sx = 0; sx < columns.span; ++sx, in += platform::kFrameBytesPerPixel) {
                    sums[0] += in[0];
                    sums[1] += in[1];
                    sums[2] += in[2];
                }
            }
            for (int c = 0; c < 3; ++c)
                out[size_t(x) * platform::kFrameBytesPerPixel + size_t(c)] = uint8_t(sums[c] / count);
        }
    }
    return target;
}

} // namespace kov::web
