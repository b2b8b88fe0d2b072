// Compares each frame a camera engine takes with the one before on an N x N
// grid of cells and says whether something moved. A cell has changed when its
// mean brightness moved by more than Sensitivity times the noise floor, which
// follows the mean change of the quiet cells. The first frame after
// construction or Reset() never reports motion.
//
// The grid is laid on the frame it is given (its own width and height), so a
// frame of another size than the record's is measured as it is. Runs on the
// engine's frame thread only: not thread-safe, no lock, no allocation per frame
// (its tables are made at construction, a wider frame than 800 grows one once).
#pragma once

#include "camera/motion_settings.h"
#include "platform/frame.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace kov {

class MotionDetector {
public:
    MotionDetector();

    static constexpr uint32_t kInitialNoiseFloor = 255;
    static constexpr uint32_t kLowestNoiseFloor = 5;

    // Compares the frame with the previous one under the settings (clamped
    // here); true for motion. A view whose bytes do not cover its size is
    // not read: no motion, and the detector stays as it was.
    bool Detect(const MotionSettings&, platform::FrameView frame);
    // The same on a picture's brightness alone: a cell's mean is the mean of
    // its grey bytes, as if each pixel were blue, green and red of that value.
    bool Detect(const MotionSettings&, platform::GreyFrameView frame);

    // Forgets the previous frame for the next comparison and puts the noise
    // floor back to 255. The cell means stay.
    void Reset();

    uint32_t noise_floor() const { return m_noise_floor; }
    bool motion() const { return m_motion; }
    // The last frame's cell means (0..255, masked cells 255), row by row
    // from the bottom; empty before the first frame.
    std::span<const uint32_t> cell_means() const { return std::span<const uint32_t>(m_previous).first(m_cells); }

private:
    struct Plane;
    bool compare(const MotionSettings&, const Plane& frame);
    void measure_cells(const Plane& frame, int matrix_size);

    static constexpr int kRowsPerColumnSum = 257;

    std::array<uint32_t, kMaxDetectorCells> m_current {};
    std::array<uint32_t, kMaxDetectorCells> m_previous {};
    uint32_t m_noise_floor { kInitialNoiseFloor };
    bool m_have_previous { false }; // a frame was compared since construction or Reset
    bool m_have_means { false };    // m_previous holds the means of some frame
    bool m_motion { false };
    size_t m_cells { 0 };           // cells of the last frame's grid
    std::vector<uint16_t> m_column_sums; // one band's sums per byte column, room for 800 pixels
};

} // namespace kov
