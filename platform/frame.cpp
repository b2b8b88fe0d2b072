/*
 * Turns pictures half round in place, makes black and resized frames, and translates the bitmap
 * header that describes a frame to and from bytes. The header code places each field by its offset
 * in FrameBitmapHeader and stores numbers low byte first, so the bytes do not depend on the
 * machine's byte order. Decoding accepts uncompressed 24-bit headers within the size limit and
 * answers others with an error.
 */
#include "platform/frame.h"

#include <string>
#include <utility>

namespace kov::platform {

namespace {

// Low byte first: 640, which is 0x0280, is stored as 0x80 0x02.
void put_u16(uint8_t* at, uint16_t value)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}

void put_u32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(value >> (8 * i));
}

uint16_t get_u16(const uint8_t* at) { return uint16_t(at[0] | at[1] << 8); }

uint32_t get_u32(const uint8_t* at)
{
    // Widened before the shift: a top byte of 128 or more would otherwise reach the sign bit of an
    // int.
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

} // namespace

// Swaps each pixel with the one at (width - 1 - x, height - 1 - y), working from the outer rows
// inwards, so no second buffer is needed. In a 3 x 2 frame, pixel 0 of the top row trades places
// with pixel 2 of the bottom row. A frame without a size or with too few pixel bytes is left as it
// is.
void turn_frame_180(Frame& frame)
{
    if (frame.width < 1 || frame.height < 1 || frame.pixels.size() < frame_size(frame.width, frame.height))
        return;
    const int width = frame.width;
    auto swap_pixels = [](uint8_t* a, uint8_t* b) {
        for (int i = 0; i < kFrameBytesPerPixel; ++i)
            std::swap(a[i], b[i]);
    };
    for (int top = 0, bottom = frame.height - 1; top <= bottom; ++top, --bottom) {
        uint8_t* low = frame.row(top);
        uint8_t* high = frame.row(bottom);
        // The middle row of an odd height is its own partner, so half of it is walked; going all
        // the way would swap each pair back. At width 5, pixel 0 trades with 4, 1 with 3, and 2
        // stays.
        if (top == bottom) {
            for (int x = 0; x < width / 2; ++x)
                swap_pixels(low + x * kFrameBytesPerPixel, low + (width - 1 - x) * kFrameBytesPerPixel);
            break;
        }
        for (int x = 0; x < width; ++x)
            swap_pixels(low + x * kFrameBytesPerPixel, high + (width - 1 - x) * kFrameBytesPerPixel);
    }
}

Frame Frame::black(int width, int height)
{
    Frame frame;
    if (width >= 1 && height >= 1) {
        frame.width = width;
        frame.height = height;
        frame.pixels.assign(frame_size(width, height), 0);
    }
    return frame;
}

void Frame::resize(int new_width, int new_height)
{
    width = new_width;
    height = new_height;
    // Bytes keep their old offsets, so after a change of width the earlier picture no longer lines
    // up with the rows.
    pixels.resize(frame_size(new_width, new_height));
}

std::array<uint8_t, kFrameBitmapHeaderSize> encode_frame_bitmap_header(int width, int height)
{
    std::array<uint8_t, kFrameBitmapHeaderSize> bytes {};
    uint8_t* at = bytes.data();
    put_u32(at + offsetof(FrameBitmapHeader, header_size), kBitmapInfoHeaderSize);
    put_u32(at + offsetof(FrameBitmapHeader, width), uint32_t(width));
    put_u32(at + offsetof(FrameBitmapHeader, height), uint32_t(height));
    put_u16(at + offsetof(FrameBitmapHeader, planes), 1);
    put_u16(at + offsetof(FrameBitmapHeader, bits_per_pixel), 24);
    // Compression, image size, resolutions, colour counts and the colour entry stay 0.
    return bytes;
}

Result<FrameBitmapHeader> decode_frame_bitmap_header(std::span<const uint8_t> bytes)
{
    if (bytes.size() < kFrameBitmapHeaderSize)
        return make_error(ErrorCode::InvalidArgument, "the frame header is shorter than 44 bytes");
    const uint8_t* at = bytes.data();
    FrameBitmapHeader header {};
    header.header_size = get_u32(at + offsetof(FrameBitmapHeader, header_size));
    header.width = int32_t(get_u32(at + offsetof(FrameBitmapHeader, width)));
    header.height = int32_t(get_u32(at + offsetof(FrameBitmapHeader, height)));
    header.planes = get_u16(at + offsetof(FrameBitmapHeader, planes));
    header.bits_per_pixel = get_u16(at + offsetof(FrameBitmapHeader, bits_per_pixel));
    header.compression = get_u32(at + offsetof(FrameBitmapHeader, compression));
    header.image_size = get_u32(at + offsetof(FrameBitmapHeader, image_size));
    header.x_pixels_per_metre = int32_t(get_u32(at + offsetof(FrameBitmapHeader, x_pixels_per_metre)));
    header.y_pixels_per_metre = int32_t(get_u32(at + offsetof(FrameBitmapHeader, y_pixels_per_metre)));
    header.colours_used = get_u32(at + offsetof(FrameBitmapHeader, colours_used));
    header.colours_important = get_u32(at + offsetof(FrameBitmapHeader, colours_important));
    for (int i = 0; i < 4; ++i)
        header.colour_entry[i] = at[offsetof(FrameBitmapHeader, colour_entry) + i];

    // The other fields, such as image_size and the resolutions, are handed on as read, whatever
    // their values.
    if (header.header_size != kBitmapInfoHeaderSize || header.planes != 1 || header.bits_per_pixel != 24 || header.compression != 0)
        return make_error(ErrorCode::InvalidArgument, "the frame header does not describe an uncompressed 24-bit frame");
    if (!within_frame_limit(header.width, header.height))
        return make_error(ErrorCode::InvalidArgument,
            "the frame header's size " + std::to_string(header.width) + " x " + std::to_string(header.height) + " is outside 800 x 600");
    return header;
}

} // namespace kov::platform
