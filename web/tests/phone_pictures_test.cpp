// The phone pictures: the box filter as a table, GIF and WBMP pictures of
// frames checked with ffmpeg and byte by byte, and the conversion of stored
// JPEG pictures beside them.
#include "platform/wbmp_codec.h"
#include "tests/support/child_process.h"
#include "web/frame_scaler.h"
#include "web/phone_pictures.h"
#include "web/tests/scratch_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kov::web {
namespace {

namespace fs = std::filesystem;
using platform::Frame;

// The fields stand in the order the frame keeps a pixel's bytes, blue first, so pixel_at can fill
// them from three bytes in a row. The defaulted comparison lets the checks compare whole pixels.
struct Bgr {
    uint8_t blue, green, red;
    bool operator==(const Bgr&) const = default;
};

constexpr Bgr kRed { 0, 0, 255 };
constexpr Bgr kBlue { 255, 0, 0 };
constexpr Bgr kWhite { 255, 255, 255 };

// The row counts as memory does, from the bottom line of the picture up: row 0 is the lowest line
// and height - 1 the top one. Nothing checks the range, so callers keep x and row inside the
// frame.
Bgr pixel_at(const Frame& frame, int x, int row)
{
    const uint8_t* at = frame.row(row) + size_t(x) * 3;
    return { at[0], at[1], at[2] };
}

// A frame whose pixel (x, y), y counted from the top, has the colour given;
// the row padding holds 0xEE, which must never show in a picture.
template<typename ColourAt>
Frame frame_of(int width, int height, ColourAt colour_at)
{
    Frame frame;
    frame.resize(width, height);
    // The fill covers pixels and padding alike, and the loops below then overwrite every pixel, so
    // 0xEE is left in the padding alone. It has to come before them.
    std::fill(frame.pixels.begin(), frame.pixels.end(), 0xEE);
    for (int y = 0; y < height; ++y) {
        // Lines are stored bottom up: with a height of 72, y = 0 goes to row 71.
        uint8_t* row = frame.row(height - 1 - y);
        for (int x = 0; x < width; ++x) {
            Bgr c = colour_at(x, y);
            row[size_t(x) * 3] = c.blue;
            row[size_t(x) * 3 + 1] = c.green;
            row[size_t(x) * 3 + 2] = c.red;
        }
    }
    return frame;
}

// The top quarter red, the rest blue.
Frame marked_frame(int width, int height)
{
    // The quarter is rounded up, so even a frame one line high has a red line: a height of 73
    // gives 19 red lines, 600 gives 150.
    return frame_of(width, height, [&](int, int y) { return y < (height + 3) / 4 ? kRed : kBlue; });
}

TEST(FrameScaler, ScalesEverySizeWithinTheSource)
{
    struct Case {
        int source_width, source_height, width, height;
    } cases[] = {
        { 800, 600, 94, 72 },
        { 800, 600, 88, 72 },
        { 352, 288, 94, 72 },
        { 352, 288, 88, 72 },
        { 1, 1, 94, 72 },
        { 40, 30, 94, 72 },
        { 353, 289, 94, 72 }, // odd widths: padded rows on both sides
        { 95, 73, 94, 72 },
        { 94, 72, 94, 72 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.source_width) + " x " + std::to_string(c.source_height) + " to " + std::to_string(c.width) + " x "
            + std::to_string(c.height));
        // The single pixel is red, which leaves no blue anywhere; the check of the bottom line is
        // therefore skipped for this source.
        Frame source = c.source_width == 1 ? frame_of(1, 1, [](int, int) { return kRed; }) : marked_frame(c.source_width, c.source_height);
        Frame scaled = scale_frame(source, c.width, c.height);
        ASSERT_EQ(scaled.width, c.width);
        ASSERT_EQ(scaled.height, c.height);
        ASSERT_EQ(scaled.pixels.size(), platform::frame_size(c.width, c.height));
        for (int row = 0; row < c.height; ++row) {
            for (int x = 0; x < c.width; ++x) {
                Bgr got = pixel_at(scaled, x, row);
                // Only red, blue and their blends (integer means may lose
                // one); the padding never leaks in.
                ASSERT_EQ(got.green, 0) << x << "," << row;
                // Both means are cut to whole numbers, and together they stand for 255. A box half
                // red and half blue gives 127 + 127 = 254, one a third red gives 85 + 170 = 255.
                ASSERT_GE(int(got.blue) + int(got.red), 254) << x << "," << row;
                ASSERT_LE(int(got.blue) + int(got.red), 255) << x << "," << row;
            }
        }
        // The marker stays on top (the last row in memory), the bottom stays blue.
        for (int x = 0; x < c.width; ++x) {
            EXPECT_EQ(pixel_at(scaled, x, c.height - 1), kRed) << x;
            if (c.source_width > 1) {
                EXPECT_EQ(pixel_at(scaled, x, 0), kBlue) << x;
            }
        }
    }
}

TEST(FrameScaler, BoxesAreMeansOfTheirPixels)
{
    // 352 x 288 to 88 x 72 takes exact 4 x 4 boxes: a source whose blue is
    // x / 4 and green y / 4 gives x and y; red alternates 0 and 255 by
    // column, so every box averages it to 127.
    Frame source = frame_of(352, 288, [](int x, int y) { return Bgr { uint8_t(x / 4), uint8_t((287 - y) / 4), uint8_t(x % 2 ? 255 : 0) }; });
    Frame scaled = scale_frame(source, 88, 72);
    for (int row = 0; row < 72; ++row)
        for (int x = 0; x < 88; ++x)
            ASSERT_EQ(pixel_at(scaled, x, row), (Bgr { uint8_t(x), uint8_t(row), 127 })) << x << "," << row;

    // A target without width, and a source that claims 10 x 10 but has no pixels behind it, give
    // an empty frame.
    EXPECT_TRUE(scale_frame(source, 0, 72).pixels.empty());
    EXPECT_TRUE(scale_frame(platform::FrameView { 10, 10, {} }, 88, 72).pixels.empty());
}

// A failing program marks the calling test as failed but does not stop it, and whatever output
// came is still returned. Callers therefore check the size of the output before they index into
// it.
std::string run(const std::string& program, const std::vector<std::string>& args)
{
    testing::ChildProcess child = testing::ChildProcess::start(program, args);
    std::string output = child.output();
    EXPECT_EQ(child.wait(), 0) << program;
    return output;
}

std::pair<int, int> probed_size(const std::string& path)
{
    // With "x" as separator the answer reads like "94x72", which splits into number, character and
    // number. If nothing is printed, the size stays 0 x 0 and the caller's comparison fails.
    std::istringstream size(
        run("/usr/bin/ffprobe", { "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0:s=x", path }));
    int width = 0, height = 0;
    char x = 0;
    size >> width >> x >> height;
    return { width, height };
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before another program opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> read_file(const std::string& path)
{
    // A file that cannot be opened gives an empty vector, just like an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(PhonePictures, GifOfAFrameDecodesCloseToTheScaledFrame)
{
    ScratchFolder folder;
    // The red band is 30 of 240 lines, which becomes 9 of 72. Below it the gradients hold far more
    // colours than a GIF palette can, so the encoder has to choose.
    Frame frame = frame_of(320, 240, [](int x, int y) {
        return y < 30 ? kRed : Bgr { uint8_t(x * 255 / 319), uint8_t(y * 255 / 239), uint8_t((x + y) % 256) };
    });
    auto gif = make_phone_gif(frame);
    ASSERT_TRUE(gif) << gif.error().message;
    std::string path = folder.path() + "/live.gif";
    write_file(path, *gif);
    EXPECT_EQ(probed_size(path), std::make_pair(kLiveGifWidth, kLiveGifHeight));

    // ffmpeg's pixels, top line first, red-green-blue.
    std::string raw = run("/usr/bin/ffmpeg", { "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-" });
    // This must stop the test on a mismatch, because the loop below reads raw by position up to
    // this size.
    ASSERT_EQ(raw.size(), size_t(kLiveGifWidth) * kLiveGifHeight * 3);
    Frame scaled = scale_frame(frame, kLiveGifWidth, kLiveGifHeight);
    std::set<uint32_t> colours;
    double difference = 0;
    for (int y = 0; y < kLiveGifHeight; ++y) {
        for (int x = 0; x < kLiveGifWidth; ++x) {
            const auto* got = reinterpret_cast<const uint8_t*>(raw.data()) + (size_t(y) * kLiveGifWidth + size_t(x)) * 3;
            Bgr want = pixel_at(scaled, x, kLiveGifHeight - 1 - y);
            colours.insert(uint32_t(got[0]) << 16 | uint32_t(got[1]) << 8 | got[2]);
            difference += std::abs(got[0] - want.red) + std::abs(got[1] - want.green) + std::abs(got[2] - want.blue);
        }
    }
    // One palette holds at most 256 colours. The lower bound catches an encoder that flattens the
    // gradients to a few shades, which the mean difference alone might let through.
    EXPECT_LE(colours.size(), 256u);
    EXPECT_GT(colours.size(), 50u) << "a gradient keeps many colours";
    EXPECT_LT(difference / (kLiveGifWidth * kLiveGifHeight * 3), 8.0) << "mean difference per channel";
    // The red band stays on top.
    const auto* top = reinterpret_cast<const uint8_t*>(raw.data());
    // The first pixel is the top left one, and in rgb24 its byte 2 is blue. The margins leave room
    // for the palette's choice of red.
    EXPECT_GT(top[0], 240);
    EXPECT_LT(top[2], 15);
}

TEST(PhonePictures, WbmpOfAFrameIsTheLiveSizeWhiteOnTop)
{
    Frame frame = frame_of(352, 288, [](int, int y) { return y < 144 ? kWhite : Bgr {}; });
    auto wbmp = make_phone_wbmp(frame);
    ASSERT_TRUE(wbmp);
    // Four header bytes come first, then 72 lines of 88 pixels at one bit each, which is 11 bytes
    // a line. Both sizes are below 128, so each fits one header byte.
    ASSERT_EQ(wbmp->size(), 4u + 11 * 72);
    EXPECT_EQ(std::vector<uint8_t>(wbmp->begin(), wbmp->begin() + 4), (std::vector<uint8_t> { 0, 0, 88, 72 }));
    // A set bit is white and the lines run from the top down, unlike those of a Frame. The 144
    // white lines of 288 become the first 36 of 72.
    for (size_t row = 0; row < 72; ++row)
        for (size_t i = 0; i < 11; ++i)
            ASSERT_EQ((*wbmp)[4 + row * 11 + i], row < 36 ? 0xff : 0x00) << row << " " << i;
}

TEST(PhonePictures, StoredPicturesAreConvertedOnceAndNeverReplaced)
{
    ScratchFolder folder;
    std::string jpeg = folder.path() + "/00000001.jpg";
    run("/usr/bin/ffmpeg", { "-v", "error", "-f", "lavfi", "-i", "testsrc=size=352x288", "-frames:v", "1", jpeg });

    struct Case {
        PhonePicture kind;
        const char* extension;
        std::pair<int, int> size;
    } cases[] = { { PhonePicture::Gif, ".gif", { 94, 72 } }, { PhonePicture::Wbmp, ".wbmp", { 88, 72 } } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        auto made = convert_stored_picture(jpeg, c.kind);
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_EQ(*made, folder.path() + "/00000001" + c.extension);
        std::vector<uint8_t> first = read_file(*made);
        // The GIF is measured by ffprobe, the WBMP by the width and height in its own header.
        if (c.kind == PhonePicture::Gif)
            EXPECT_EQ(probed_size(*made), c.size);
        else
            EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 4),
                (std::vector<uint8_t> { 0, 0, uint8_t(c.size.first), uint8_t(c.size.second) }));
        // Equal bytes would also come from converting a second time; the file with "keep" in it
        // further down tells the two apart.
        auto again = convert_stored_picture(jpeg, c.kind);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *made);
        EXPECT_EQ(read_file(*again), first);
    }

    // A file that is there already stays as it is.
    std::string second = folder.path() + "/00000002.jpg";
    fs::copy_file(jpeg, second);
    // These bytes are no GIF, so getting them back shows that the file's presence alone decides,
    // not its content.
    write_file(folder.path() + "/00000002.gif", { 'k', 'e', 'e', 'p' });
    auto kept = convert_stored_picture(second, PhonePicture::Gif);
    ASSERT_TRUE(kept);
    EXPECT_EQ(read_file(*kept), (std::vector<uint8_t> { 'k', 'e', 'e', 'p' }));

    // A broken picture and a missing one give errors and leave nothing behind.
    ScratchFolder broken;
    // The bytes begin as a JPEG does and stop after the JFIF mark, so the start looks right but
    // there is no picture to decode.
    write_file(broken.path() + "/00000003.jpg", { 0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F' });
    EXPECT_FALSE(convert_stored_picture(broken.path() + "/00000003.jpg", PhonePicture::Gif));
    EXPECT_FALSE(convert_stored_picture(broken.path() + "/00000004.jpg", PhonePicture::Wbmp));
    EXPECT_FALSE(convert_stored_picture("00000003.jpg", PhonePicture::Gif));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(broken.path()))
        left.push_back(entry.path().filename().string());
    // The whole listing is compared, so a half-written result or a temporary file would show up as
    // well.
    EXPECT_EQ(left, std::vector<std::string> { "00000003.jpg" });
}

} // namespace
} // namespace kov::web
