// The fields of a camera's settings record that the motion detector and the
// frame ticker read, named as the record names them so that the record can
// fill them. Both work on clamped() copies: the stored record is never
// changed, and no value of it can overrun the detector's tables, divide by
// zero or make every flicker count as motion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kov {

class CameraSettings;

inline constexpr int32_t kMinMatrixSize = 2;
inline constexpr int32_t kMaxMatrixSize = 64;
inline constexpr int kMaxDetectorCells = kMaxMatrixSize * kMaxMatrixSize;
// One bit per cell of the largest grid, cell i in bit (i mod 8) of byte (i div 8).
inline constexpr size_t kDetectionMaskSize = 512;

struct MotionSettings {
    int32_t FramesPerSecond { 5 };
    int32_t MatrixSize { 32 };
    int32_t Sensitivity { 4 };
    int32_t MaskEnabled { 0 };
    std::array<uint8_t, kDetectionMaskSize> DetectionMask {};

    // The fields as the camera's settings hold them now.
    static MotionSettings from(const CameraSettings&);

    // MatrixSize within 2..64, FramesPerSecond and Sensitivity at least 1.
    MotionSettings clamped() const;
    // Whether the mask takes cell i (row x MatrixSize + column) out of detection.
    bool masks_cell(int cell) const;
};

} // namespace kov
