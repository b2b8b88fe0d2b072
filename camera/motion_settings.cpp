#include "camera/motion_settings.h"

#include <algorithm>

namespace kov {

MotionSettings MotionSettings::clamped() const
{
    MotionSettings copy = *this;
    copy.MatrixSize = std::clamp(MatrixSize, kMinMatrixSize, kMaxMatrixSize);
    copy.FramesPerSecond = std::max(FramesPerSecond, int32_t(1));
    copy.Sensitivity = std::max(Sensitivity, int32_t(1));
    return copy;
}

bool MotionSettings::masks_cell(int cell) const
{
    if (MaskEnabled == 0 || cell < 0 || cell >= kMaxDetectorCells)
        return false;
    return (DetectionMask[size_t(cell) / 8] >> (cell % 8) & 1) != 0;
}

} // namespace kov
