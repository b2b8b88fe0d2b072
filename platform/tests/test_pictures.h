// The pictures that make_test_pictures.sh made with ffmpeg and libjpeg-turbo's
// programs, and small tools to compare frames with them.
#pragma once

#include "platform/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace kov::testing {

// KOVRA_TEST_PICTURE_DIR must be defined as a string where this header is compiled. The folder and
// the name are joined by a slash, so the definition needs none at its end.
inline std::string test_picture_path(const std::string& name)
{
    return std::string(KOVRA_TEST_PICTURE_DIR) + "/" + name;
}

// Reads the whole file as raw bytes. EXPECT_TRUE records a failure but does not return, so a
// missing picture gives the caller an empty vector to deal with.
inline std::vector<uint8_t> read_test_picture(const std::string& name)
{
    std::ifstream in(test_picture_path(name), std::ios::binary);
    EXPECT_TRUE(in) << "missing test picture " << name;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A binary PPM as ffmpeg writes it (P6, maxval 255, red-green-blue, top line
// first), turned into the frame layout.
inline platform::Frame read_ppm_frame(const std::string& name)
{
    std::vector<uint8_t> bytes = read_test_picture(name);
    std::string text(bytes.begin(), bytes.end());
    std::istringstream header(text);
    std::string magic;
    int width = 0, height = 0, maximum = 0;
    header >> magic >> width >> height >> maximum;
    // After the last number the stream stands on the one whitespace byte that ends the header, and
    // the pixels begin one past it. For "P6", "4 2" and "255" on three lines, tellg() is 10 and
    // the first pixel byte is at 11.
    size_t start = size_t(header.tellg()) + 1;
    EXPECT_EQ(magic, "P6");
    EXPECT_EQ(maximum, 255);
    platform::Frame frame = platform::Frame::black(width, height);
    // Keeps the copy loop inside the bytes that were read: a truncated file gives the black frame
    // and a recorded failure.
    if (magic != "P6" || bytes.size() < start + size_t(width) * height * 3) {
        ADD_FAILURE() << name << " is no complete PPM";
        return frame;
    }
    for (int line = 0; line < height; ++line) {
        const uint8_t* from = bytes.data() + start + size_t(line) * width * 3;
        uint8_t* to = frame.row(height - 1 - line);
        for (int x = 0; x < width; ++x) {
            // The frame stores blue, green, red, so the outer two bytes of each pixel change
            // places.
            to[3 * x + 0] = from[3 * x + 2];
            to[3 * x + 1] = from[3 * x + 1];
            to[3 * x + 2] = from[3 * x + 0];
        }
    }
    return frame;
}

// Both values are in byte steps from 0 to 255, except that a mean of 1e9 marks frames that could
// not be compared.
struct PixelDifference {
    double mean { 0 };
    int largest { 0 };
};

// How far two frames of one size differ, over the pixel bytes (not the padding).
inline PixelDifference compare_frames(platform::FrameView a, platform::FrameView b)
{
    PixelDifference difference;
    if (a.width != b.width || a.height != b.height || !a.holds_its_size() || !b.holds_its_size()) {
        ADD_FAILURE() << "frames of " << a.width << " x " << a.height << " and " << b.width << " x " << b.height;
        // Far above the 255 a real mean can reach, so a caller's limit on the mean fails as well.
        difference.mean = 1e9;
        return difference;
    }
    double total = 0;
    for (int y = 0; y < a.height; ++y) {
        for (int i = 0; i < a.width * 3; ++i) {
            int d = std::abs(int(a.row(y)[i]) - int(b.row(y)[i]));
            total += d;
            difference.largest = std::max(difference.largest, d);
        }
    }
    // The double cast comes first so that the count of bytes is not worked out in int, where a
    // large frame could overflow.
    difference.mean = total / (double(a.width) * a.height * 3);
    return difference;
}

// Lets a failed gtest assertion print the two numbers; it has to stay in the namespace of
// PixelDifference to be found.
inline std::ostream& operator<<(std::ostream& out, const PixelDifference& difference)
{
    return out << "mean difference " << difference.mean << ", largest " << difference.largest;
}

} // namespace kov::testing
