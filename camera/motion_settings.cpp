/*
 * Copies a camera's motion fields, limits them and reads its cell mask. from() copies the values
 * unchecked, so clamped() must come before a grid is sized by them.
 */
#include "camera/motion_settings.h"

#include "foundation/camera_settings.h"

#include <algorithm>
#include <cstring>

namespace kov {

// from() copies this many bytes out of the record's mask, so a smaller mask there would be read
// past its end.
static_assert(sizeof(DetectionMask::bits) == kDetectionMaskSize);

MotionSettings MotionSettings::from(const CameraSettings& camera)
{
    MotionSettings settings;
    settings.FramesPerSecond = camera.GetFramesPerSecond();
    settings.MatrixSize = camera.GetMatrixSize();
    settings.Sensitivity = camera.GetSensitivity();
    settings.MaskEnabled = camera.GetMaskEnabled();
    std::memcpy(settings.DetectionMask.data(), camera.Mask().bits, kDetectionMaskSize);
    return settings;
}

MotionSettings MotionSettings::clamped() const
{
    MotionSettings copy = *this;
    // A stored 0 becomes 2 and 100 becomes 64.
    copy.MatrixSize = std::clamp(MatrixSize, kMinMatrixSize, kMaxMatrixSize);
    copy.FramesPerSecond = std::max(FramesPerSecond, int32_t(1));
    copy.Sensitivity = std::max(Sensitivity, int32_t(1));
    return copy;
}

bool MotionSettings::masks_cell(int cell) const
{
    if (MaskEnabled == 0 || cell < 0 || cell >= kMaxDetectorCells)
        return false;
    // Cell 10 is bit 2 of byte 1. The range check above keeps the byte index below 512.
    return (DetectionMask[size_t(cell) / 8] >> (cell % 8) & 1) != 0;
}

} // namespace kov
