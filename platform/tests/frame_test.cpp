/*
 * Checks the memory layout of 24-bit frames, the 44-byte bitmap header that describes them, and
 * the turn by 180 degrees. The row length is the base of it all: buffer sizes, views and pixel
 * addresses follow from it, and the header carries the width and height it is worked out from.
 * Expected values are written out as plain numbers or bytes, so a mistake shared by encoder and
 * decoder would still show.
 */
#include "platform/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

using namespace kov::platform;

TEST(FrameLayout, RowsArePaddedToFourBytes)
{
    struct Case {
        int width;
        size_t stride;
    };
    // A row is three bytes per pixel rounded up to a multiple of four: 321 pixels need 963 bytes
    // and take 964, while 4 pixels need 12 and get no padding.
    for (auto [width, stride] : std::array<Case, 8> { { { 0, 0 }, { 1, 4 }, { 2, 8 }, { 3, 12 }, { 4, 12 }, { 321, 964 }, { 352, 1056 }, { 800, 2400 } } })
        EXPECT_EQ(frame_stride(width), stride) << "width " << width;
    EXPECT_EQ(frame_size(321, 241), 964u * 241);
    // The largest frame is 800 by 600: 2400 bytes a row times 600 rows.
    EXPECT_EQ(kMaxFramePixelBytes, 1440000u);
}

TEST(FrameLayout, ViewsThatDoNotHoldTheirSizeAreRecognised)
{
    Frame frame = Frame::black(5, 3);
    EXPECT_EQ(frame.pixels.size(), 16u * 3);
    EXPECT_TRUE(frame.view().holds_its_size());
    // Five pixels take 15 bytes, padded to 16, so three rows need 48; this view has 47.
    FrameView shorter { 5, 3, std::span<const uint8_t>(frame.pixels).first(16 * 3 - 1) };
    EXPECT_FALSE(shorter.holds_its_size());
    // A width of 0 is refused even though the buffer is more than large enough.
    EXPECT_FALSE((FrameView { 0, 3, frame.pixels }.holds_its_size()));
    EXPECT_EQ(Frame::black(-1, 3).pixels.size(), 0u);
}

TEST(FrameBitmapHeader, StoredAsTheFortyByteInformationHeaderAndOneColourEntry)
{
    auto bytes = encode_frame_bitmap_header(352, 288);
    // header size 40, width 352 (0x160), height 288 (0x120), 1 plane, 24 bits, the rest 0.
    std::array<uint8_t, 44> expected {};
    expected[0] = 40;
    expected[4] = 0x60, expected[5] = 0x01;
    expected[8] = 0x20, expected[9] = 0x01;
    expected[12] = 1;
    expected[14] = 24;
    EXPECT_EQ(bytes, expected);

    auto header = decode_frame_bitmap_header(bytes);
    ASSERT_TRUE(header) << header.error().message;
    EXPECT_EQ(header->width, 352);
    EXPECT_EQ(header->height, 288);
}

TEST(FrameBitmapHeader, HeadersThatCouldLeadAReaderPastTheBufferAreRefused)
{
    struct Case {
        const char* what;
        size_t offset;
        std::array<uint8_t, 4> value;
    };
    // The values are little-endian: 0x0321 is 801 and 0x0259 is 601, each one past its limit, and
    // 0xfffffee0 is -288.
    const std::array<Case, 7> cases { {
        { "wider than 800", 4, { 0x21, 0x03, 0, 0 } },
        { "higher than 600", 8, { 0x59, 0x02, 0, 0 } },
        { "top-down rows (negative height)", 8, { 0xe0, 0xfe, 0xff, 0xff } },
        { "zero width", 4, { 0, 0, 0, 0 } },
        { "32 bits per pixel", 14, { 32, 0, 0, 0 } },
        { "compressed", 16, { 1, 0, 0, 0 } },
        { "another header size", 0, { 108, 0, 0, 0 } },
    } };
    for (const auto& c : cases) {
        auto bytes = encode_frame_bitmap_header(352, 288);
        // The bit count at offset 14 is two bytes wide. Copying four would also overwrite the
        // start of the compression field at 16, and the row would no longer test one field alone.
        size_t width = c.offset == 14 ? 2 : 4;
        std::memcpy(bytes.data() + c.offset, c.value.data(), width);
        auto header = decode_frame_bitmap_header(bytes);
        EXPECT_FALSE(header) << c.what;
        if (!header) {
            EXPECT_EQ(header.error().code, ErrorCode::InvalidArgument);
        }
    }
    // The limits themselves are allowed, and a header one byte short of 44 is not.
    auto full = encode_frame_bitmap_header(800, 600);
    EXPECT_TRUE(decode_frame_bitmap_header(full));
    EXPECT_FALSE(decode_frame_bitmap_header(std::span<const uint8_t>(full).first(43)));
}

TEST(FrameTurn, EveryPixelMovesToTheOppositeCornerAndThePaddingStays)
{
    // Odd and even sizes: the middle row of an odd height turns round only.
    struct Case {
        int width, height;
    };
    for (auto [width, height] : std::array<Case, 5> { { { 1, 1 }, { 3, 2 }, { 5, 3 }, { 4, 4 }, { 7, 5 } } }) {
        Frame frame = Frame::black(width, height);
        // Each pixel names its own place; the padding bytes carry 0xEE.
        std::fill(frame.pixels.begin(), frame.pixels.end(), 0xEE);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                uint8_t* pixel = frame.row(y) + x * 3;
                pixel[0] = uint8_t(x);
                pixel[1] = uint8_t(y);
                pixel[2] = uint8_t(x * 16 + y);
            }
        Frame turned = frame;
        turn_frame_180(turned);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const uint8_t* pixel = turned.row(y) + x * 3;
                // In a 5 by 3 frame the pixel at 0,0 must come from 4,2, and the middle one at 2,1
                // stays where it is.
                const uint8_t* source = frame.row(height - 1 - y) + (width - 1 - x) * 3;
                EXPECT_EQ(0, std::memcmp(pixel, source, 3)) << width << "x" << height << " at " << x << "," << y;
            }
            // A width of 4 fills its 12-byte row, so this loop has nothing to check there.
            for (size_t pad = size_t(width) * 3; pad < turned.stride(); ++pad)
                EXPECT_EQ(turned.row(y)[pad], 0xEE);
        }
        turn_frame_180(turned);
        EXPECT_EQ(turned.pixels, frame.pixels) << "turning twice gives the frame back";
    }
}
