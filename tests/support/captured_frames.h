// What tests of the capture devices share: a handler that keeps the frames a
// device delivers, and a look at the test pattern in a frame.
#pragma once

#include "platform/frame.h"
#include "platform/video_capture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace kov::testing {

// A delivered frame, kept: BGR24 top-down without the row padding.
struct KeptFrame {
    int width { 0 };
    int height { 0 };
    size_t bytes_per_line { 0 };
    std::vector<uint8_t> pixels;
    std::array<uint8_t, 3> at(int x, int y) const
    {
        const uint8_t* pixel = pixels.data() + (size_t(y) * size_t(width) + size_t(x)) * 3;
        return { pixel[0], pixel[1], pixel[2] };
    }
};

class FrameCollector {
public:
    platform::CaptureDevice::FrameHandler handler()
    {
        return [this](const platform::CaptureFrame& frame) {
            KeptFrame kept { frame.width, frame.height, frame.bytes_per_line, {} };
            for (int y = 0; y < frame.height; ++y)
                kept.pixels.insert(kept.pixels.end(), frame.row(y), frame.row(y) + size_t(frame.width) * 3);
            std::lock_guard lock(m_mutex);
            m_frames.push_back(std::move(kept));
        };
    }
    bool wait_for(size_t count)
    {
        return eventually([&] {
            std::lock_guard lock(m_mutex);
            return m_frames.size() >= count;
        });
    }
    std::vector<KeptFrame> frames() const
    {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<KeptFrame> m_frames;
};

// Whether a pixel is within `tolerance` of a colour (blue, green, red).
inline bool near(std::array<uint8_t, 3> pixel, std::array<int, 3> colour, int tolerance)
{
    for (int c = 0; c < 3; ++c)
        if (std::abs(int(pixel[c]) - colour[c]) > tolerance)
            return false;
    return true;
}

inline std::string describe(std::array<uint8_t, 3> pixel)
{
    return "(b " + std::to_string(pixel[0]) + ", g " + std::to_string(pixel[1]) + ", r " + std::to_string(pixel[2]) + ")";
}

// The test pattern, upright and in its colours: red top left with the white
// mark in its corner, green top right, blue bottom left, grey bottom right.
// `at(x, y)` counts y from the top line.
template<typename Picture>
void expect_test_pattern(const Picture& picture, int width, int height, int tolerance)
{
    struct Spot {
        int x, y;
        std::array<int, 3> colour;
        const char* where;
    };
    const Spot spots[] = {
        { width / 32, height / 32, { 255, 255, 255 }, "the mark, top left" },
        { width * 3 / 8, height / 4, { 0, 0, 255 }, "red, top left" },
        { width * 3 / 4, height / 4, { 0, 255, 0 }, "green, top right" },
        { width / 4, height * 3 / 4, { 255, 0, 0 }, "blue, bottom left" },
        { width * 3 / 4, height * 3 / 4, { 128, 128, 128 }, "grey, bottom right" },
    };
    for (const Spot& spot : spots) {
        auto pixel = picture.at(spot.x, spot.y);
        EXPECT_TRUE(near(pixel, spot.colour, tolerance)) << spot.where << ": " << describe(pixel);
    }
}

} // namespace kov::testing
