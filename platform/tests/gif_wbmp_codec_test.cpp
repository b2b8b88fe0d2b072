// The phone picture encoders: GIFs read back with giflib, WBMP files byte by
// byte, and the diffusion onto a palette.
#include "platform/gif_codec.h"
#include "platform/wbmp_codec.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kov::platform {
namespace {

// Runs pictures through the encoders and checks what comes out. GIF output goes to giflib through
// an in-memory read callback, and the decoded size, colour table and indices are compared with the
// input. WBMP output is compared with bytes worked out by hand, or its white bits are counted.
// giflib keeps a pointer to the reader, which must therefore outlive the open file.
struct GifReader {
    const std::vector<uint8_t>* bytes;
    size_t at { 0 };
};

// Near the end of the vector fewer bytes than asked for are copied and the smaller count returned,
// down to 0. giflib takes a short count as a failed read, so a truncated file gives an error, not
// an overrun.
int read_from_vector(GifFileType* gif, GifByteType* out, int length)
{
    auto* reader = static_cast<GifReader*>(gif->UserData);
    size_t n = std::min(size_t(length), reader->bytes->size() - reader->at);
    std::memcpy(out, reader->bytes->data() + reader->at, n);
    reader->at += n;
    return int(n);
}

// What giflib reads back from a file.
struct DecodedGif {
    int width { 0 };
    int height { 0 };
    int image_count { 0 };
    int colour_count { 0 };
    int extension_blocks { 0 };
    std::vector<PaletteColour> colours;
    std::vector<uint8_t> indices;
};

DecodedGif decode_with_giflib(const std::vector<uint8_t>& bytes)
{
    GifReader reader { &bytes };
    int error = 0;
    GifFileType* gif = DGifOpen(&reader, read_from_vector, &error);
    // ASSERT needs a function returning void, so a failed open is recorded here and the empty
    // result returned below.
    EXPECT_NE(gif, nullptr) << GifErrorString(error);
    DecodedGif decoded;
    if (!gif)
        return decoded;
    EXPECT_EQ(DGifSlurp(gif), GIF_OK) << GifErrorString(gif->Error);
    decoded.width = gif->SWidth;
    decoded.height = gif->SHeight;
    decoded.image_count = gif->ImageCount;
    if (gif->SColorMap) {
        decoded.colour_count = gif->SColorMap->ColorCount;
        for (int i = 0; i < gif->SColorMap->ColorCount; ++i) {
            const GifColorType& c = gif->SColorMap->Colors[i];
            decoded.colours.push_back({ c.Red, c.Green, c.Blue });
        }
    }
    if (gif->ImageCount >= 1) {
        const SavedImage& image = gif->SavedImages[0];
        decoded.extension_blocks = image.ExtensionBlockCount;
        // One byte per pixel. The copy must come before DGifCloseFile, which frees the saved
        // images.
        decoded.indices.assign(image.RasterBits, image.RasterBits + size_t(image.ImageDesc.Width) * size_t(image.ImageDesc.Height));
    }
    DGifCloseFile(gif, &error);
    return decoded;
}

// A frame whose pixel (x, y), y counted from the top, has the colour given.
template<typename ColourAt>
Frame frame_of(int width, int height, ColourAt colour_at)
{
    Frame frame = Frame::black(width, height);
    for (int y = 0; y < height; ++y) {
        // Frame rows count from the bottom, with pixels in the order blue, green, red: at height
        // 4, y = 0 lands in row 3.
        uint8_t* row = frame.row(height - 1 - y);
        for (int x = 0; x < width; ++x) {
            PaletteColour c = colour_at(x, y);
            row[size_t(x) * 3] = c.blue;
            row[size_t(x) * 3 + 1] = c.green;
            row[size_t(x) * 3 + 2] = c.red;
        }
    }
    return frame;
}

TEST(GifCodec, WritesASingleFrameGif89aWithTheWholePalette)
{
    const std::vector<PaletteColour> palette { { 255, 0, 0 }, { 0, 255, 0 }, { 0, 0, 255 } };
    IndexedPicture picture { 5, 3, { 0, 1, 2, 1, 0, 2, 2, 2, 2, 2, 1, 1, 0, 0, 0 } };
    auto encoded = encode_gif(picture, palette);
    ASSERT_TRUE(encoded) << encoded.error().message;
    ASSERT_GE(encoded->size(), 6u);
    EXPECT_EQ(std::string(encoded->begin(), encoded->begin() + 6), "GIF89a");

    DecodedGif decoded = decode_with_giflib(*encoded);
    EXPECT_EQ(decoded.width, 5);
    EXPECT_EQ(decoded.height, 3);
    EXPECT_EQ(decoded.image_count, 1);
    EXPECT_EQ(decoded.extension_blocks, 0) << "no transparency or other extension";
    // Fatal, because the loop below indexes 256 entries. Three colours went in, so entries 3 to
    // 255 must come back black.
    ASSERT_EQ(decoded.colour_count, 256);
    for (size_t i = 0; i < 256; ++i)
        EXPECT_EQ(decoded.colours[i], i < palette.size() ? palette[i] : PaletteColour {}) << "entry " << i;
    EXPECT_EQ(decoded.indices, picture.indices);
}

TEST(GifCodec, RefusesWhatItCannotWrite)
{
    const std::vector<PaletteColour> two(2);
    // 2 x 2 needs four indices but gets three, index 2 is one past a palette of two, and 257
    // colours are one more than a byte can index.
    struct Case {
        const char* name;
        IndexedPicture picture;
        std::vector<PaletteColour> palette;
    } cases[] = {
        { "empty picture", { 0, 0, {} }, two },
        { "indices missing", { 2, 2, { 0, 1, 0 } }, two },
        { "index outside the palette", { 2, 1, { 0, 2 } }, two },
        { "empty palette", { 1, 1, { 0 } }, {} },
        { "palette of 257", { 1, 1, { 0 } }, std::vector<PaletteColour>(257) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoded = encode_gif(c.picture, c.palette);
        ASSERT_FALSE(encoded);
        EXPECT_EQ(encoded.error().code, ErrorCode::InvalidArgument);
    }
}

TEST(GifCodec, DiffusionKeepsExactColoursAndRowOrder)
{
    // A frame drawn only in palette colours maps onto them exactly, top row first.
    const std::vector<PaletteColour> palette { { 0, 0, 0 }, { 250, 10, 10 }, { 10, 10, 250 } };
    // Index 1 appears in the top row alone, while lower rows alternate 0 and 2, so a picture
    // turned upside down would fail.
    Frame frame = frame_of(7, 4, [&](int x, int y) { return y == 0 ? palette[1] : palette[size_t(x % 2) * 2]; });
    IndexedPicture picture = diffuse_to_palette(frame, palette);
    ASSERT_EQ(picture.width, 7);
    ASSERT_EQ(picture.height, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 7; ++x)
            EXPECT_EQ(picture.indices[size_t(y) * 7 + size_t(x)], y == 0 ? 1 : (x % 2) * 2) << x << "," << y;

    // A mid grey between black and white comes out as about half of each.
    const std::vector<PaletteColour> black_white { { 0, 0, 0 }, { 255, 255, 255 } };
    IndexedPicture grey = diffuse_to_palette(frame_of(40, 40, [](int, int) { return PaletteColour { 128, 128, 128 }; }), black_white);
    // Indices are 0 or 1, so their sum counts the white pixels. 128 / 255 is about 0.502, or 803
    // of 1600; the tolerance allows 720 to 880.
    size_t white = 0;
    for (uint8_t index : grey.indices)
        white += index;
    EXPECT_NEAR(double(white) / double(grey.indices.size()), 0.5, 0.05);

    EXPECT_TRUE(diffuse_to_palette(frame, {}).indices.empty());
}

TEST(WbmpCodec, MultiByteIntegers)
{
    // Seven bits go in each byte, highest group first, with the top bit set on all but the last.
    // 300 is 2 * 128 + 44, hence 0x82, 0x2c; 127 is the largest value that fits one byte.
    struct Case {
        uint32_t value;
        std::vector<uint8_t> bytes;
    } cases[] = {
        { 0, { 0x00 } },
        { 72, { 0x48 } },
        { 88, { 0x58 } },
        { 127, { 0x7f } },
        { 128, { 0x81, 0x00 } },
        { 300, { 0x82, 0x2c } },
        { 16384, { 0x81, 0x80, 0x00 } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(wbmp_multibyte(c.value), c.bytes) << c.value;
}

TEST(WbmpCodec, HalfWhiteHalfBlackFrameGivesExactBytes)
{
    // 12 x 4: the top two rows white, the bottom two black. Rows run top
    // down, 2 bytes each, the last 4 bits of a row padding.
    Frame frame = frame_of(12, 4, [](int, int y) { return y < 2 ? PaletteColour { 255, 255, 255 } : PaletteColour {}; });
    auto encoded = encode_wbmp(frame);
    ASSERT_TRUE(encoded);
    // Two zero bytes, width 12, height 4, then the rows. A set bit is white, so a white row is
    // twelve ones and four zero padding bits: 0xff, 0xf0.
    const std::vector<uint8_t> expected { 0x00, 0x00, 0x0c, 0x04, 0xff, 0xf0, 0xff, 0xf0, 0x00, 0x00, 0x00, 0x00 };
    EXPECT_EQ(*encoded, expected);

    // The left half white, the right half black, at the live picture's size.
    Frame halves = frame_of(88, 72, [](int x, int) { return x < 44 ? PaletteColour { 255, 255, 255 } : PaletteColour {}; });
    auto live = encode_wbmp(halves);
    ASSERT_TRUE(live);
    ASSERT_EQ(live->size(), 4u + 11 * 72);
    EXPECT_EQ(std::vector<uint8_t>(live->begin(), live->begin() + 4), (std::vector<uint8_t> { 0, 0, 0x58, 0x48 }));
    for (size_t row = 0; row < 72; ++row) {
        const uint8_t* bytes = live->data() + 4 + row * 11;
        // 44 white pixels fill five bytes and the upper four bits of the sixth, as the leftmost
        // pixel is the highest bit.
        for (size_t i = 0; i < 11; ++i)
            ASSERT_EQ(bytes[i], i < 5 ? 0xff : i == 5 ? 0xf0 : 0x00) << "row " << row << " byte " << i;
    }
}

TEST(WbmpCodec, GreyIsDitheredAndBrokenViewsRefused)
{
    // Grey from the weighted channels, then about that share of white pixels.
    EXPECT_EQ(grey_of(255, 0, 0), 76);
    EXPECT_EQ(grey_of(0, 255, 0), 149);
    EXPECT_EQ(grey_of(0, 0, 255), 29);
    auto encoded = encode_wbmp(frame_of(64, 64, [](int, int) { return PaletteColour { 0, 255, 0 }; }));
    ASSERT_TRUE(encoded);
    size_t white = 0;
    // Starts after the 4 header bytes. A width of 64 leaves no padding bits, so each set bit is a
    // white pixel; about 2393 of 4096 are expected.
    for (size_t i = 4; i < encoded->size(); ++i)
        white += size_t(__builtin_popcount((*encoded)[i]));
    EXPECT_NEAR(double(white) / (64.0 * 64.0), 149.0 / 255.0, 0.03);

    // Claims 10 x 10 pixels but carries no pixel data, so encoding must fail before any row is
    // read.
    FrameView broken { 10, 10, {} };
    EXPECT_FALSE(encode_wbmp(broken));
}

} // namespace
} // namespace kov::platform
