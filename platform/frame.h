// The one frame layout of the system: decoders, the motion detector, the live
// frame buffers, previews, the web server and the viewer all hand pictures
// around in it. 24-bit pixels in the order blue, green, red; rows bottom-up
// (the first row in memory is the bottom line of the picture); every row
// padded to a multiple of 4 bytes. frame_stride() is the only place that
// knows the padding.
#pragma once

#include "platform/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kov::platform {

inline constexpr int kFrameBytesPerPixel = 3;
// The largest frame a camera hands on; bigger pictures are decoded smaller.
inline constexpr int kMaxFrameWidth = 800;
inline constexpr int kMaxFrameHeight = 600;

// Bytes from one row to the next. Widths below 1 give 0.
constexpr size_t frame_stride(int width)
{
    if (width <= 0)
        return 0;
    return (size_t(width) * kFrameBytesPerPixel + 3) / 4 * 4;
}

// Bytes of a whole frame of that size.
constexpr size_t frame_size(int width, int height)
{
    return height <= 0 ? 0 : frame_stride(width) * size_t(height);
}

inline constexpr size_t kMaxFramePixelBytes = frame_size(kMaxFrameWidth, kMaxFrameHeight);

constexpr bool within_frame_limit(int width, int height)
{
    return width >= 1 && height >= 1 && width <= kMaxFrameWidth && height <= kMaxFrameHeight;
}

// A frame someone else owns (a mapping, a decoder's buffer). holds_its_size()
// says whether the bytes cover the geometry; nothing reads a view that does not.
struct FrameView {
    int width { 0 };
    int height { 0 };
    std::span<const uint8_t> pixels;

    size_t stride() const { return frame_stride(width); }
    bool holds_its_size() const { return width >= 1 && height >= 1 && pixels.size() >= frame_size(width, height); }
    // Row y counted from the first row in memory (the bottom line).
    const uint8_t* row(int y) const { return pixels.data() + size_t(y) * stride(); }
};

// A frame that owns its pixels. A value type: copies copy the pixels.
struct Frame {
    int width { 0 };
    int height { 0 };
    std::vector<uint8_t> pixels;

    // A black frame of that size (nothing for sizes below 1).
    static Frame black(int width, int height);
    // Gives the frame that size, reusing its memory; the content is unspecified.
    void resize(int width, int height);

    size_t stride() const { return frame_stride(width); }
    uint8_t* row(int y) { return pixels.data() + size_t(y) * stride(); }
    const uint8_t* row(int y) const { return pixels.data() + size_t(y) * stride(); }

    FrameView view() const { return { width, height, pixels }; }
    operator FrameView() const { return view(); }
};

// A picture's brightness alone, for motion detection when nothing needs its
// colour: one byte per pixel, rows bottom-up as in a frame, no padding.
struct GreyFrameView {
    int width { 0 };
    int height { 0 };
    std::span<const uint8_t> pixels;

    size_t stride() const { return width <= 0 ? 0 : size_t(width); }
    bool holds_its_size() const { return width >= 1 && height >= 1 && pixels.size() >= stride() * size_t(height); }
    const uint8_t* row(int y) const { return pixels.data() + size_t(y) * stride(); }
};

struct GreyFrame {
    int width { 0 };
    int height { 0 };
    std::vector<uint8_t> pixels;

    // Gives the frame that size, reusing its memory; the content is unspecified.
    void resize(int new_width, int new_height)
    {
        width = new_width > 0 && new_height > 0 ? new_width : 0;
        height = width > 0 ? new_height : 0;
        pixels.resize(size_t(width) * size_t(height));
    }
    uint8_t* row(int y) { return pixels.data() + size_t(y) * size_t(width); }
    GreyFrameView view() const { return { width, height, pixels }; }
};

// Turns the frame by 180 degrees in place: the rows swap top for bottom and
// each row's pixels run the other way; with an odd height the middle row
// only turns round. The row padding stays where it is.
void turn_frame_180(Frame& frame);

// The bitmap information block in front of the pixels of a shared frame
// buffer: a 40-byte bitmap information header and one empty colour entry, all
// fields little-endian, so that readers can hand it to bitmap drawing as it is.
struct FrameBitmapHeader {
    uint32_t header_size;  // 40: the information header without the colour entry
    int32_t width;
    int32_t height;        // positive: rows stored bottom-up
    uint16_t planes;       // 1
    uint16_t bits_per_pixel; // 24
    uint32_t compression;  // 0: uncompressed
    uint32_t image_size;   // 0, as allowed for uncompressed pictures
    int32_t x_pixels_per_metre;
    int32_t y_pixels_per_metre;
    uint32_t colours_used;
    uint32_t colours_important;
    uint8_t colour_entry[4];
};
static_assert(sizeof(FrameBitmapHeader) == 44, "the frame buffer's header is 44 bytes");

inline constexpr size_t kFrameBitmapHeaderSize = sizeof(FrameBitmapHeader);
inline constexpr uint32_t kBitmapInfoHeaderSize = 40;

// The header for a frame of that size, as it is stored.
std::array<uint8_t, kFrameBitmapHeaderSize> encode_frame_bitmap_header(int width, int height);

// Reads a stored header. Refuses anything but an uncompressed 24-bit bottom-up
// frame within 800 x 600, so that a reader never trusts a size that would take
// it past the buffer.
Result<FrameBitmapHeader> decode_frame_bitmap_header(std::span<const uint8_t> bytes);

} // namespace kov::platform
