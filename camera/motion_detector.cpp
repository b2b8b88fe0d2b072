#include "camera/motion_detector.h"

#include <algorithm>

namespace kov {

namespace {

// Sum of n bytes; the inner loop adds in 32 bits (which vectorises) over
// pieces short enough never to overflow.
uint64_t sum_bytes(const uint8_t* bytes, size_t n)
{
    constexpr size_t kPiece = size_t(1) << 16;
    uint64_t total = 0;
    while (n > 0) {
        size_t piece = std::min(n, kPiece);
        uint32_t part = 0;
        for (size_t i = 0; i < piece; ++i)
            part += bytes[i];
        total += part;
        bytes += piece;
        n -= piece;
    }
    return total;
}

} // namespace

void MotionDetector::measure_cells(platform::FrameView frame, int matrix_size)
{
    int cells = matrix_size * matrix_size;
    // Pixels right of N x cw and above N x ch rows are not looked at.
    int cell_width = frame.width / matrix_size;
    int cell_height = frame.height / matrix_size;
    uint64_t divisor = uint64_t(cell_width) * uint64_t(cell_height) * platform::kFrameBytesPerPixel;
    if (divisor == 0) {
        std::fill_n(m_current.begin(), cells, 0u);
        return;
    }
    size_t cell_bytes = size_t(cell_width) * platform::kFrameBytesPerPixel;
    std::array<uint64_t, kMaxMatrixSize> sums {};
    for (int row = 0; row < matrix_size; ++row) {
        std::fill_n(sums.begin(), matrix_size, 0);
        for (int y = row * cell_height; y < (row + 1) * cell_height; ++y) {
            const uint8_t* line = frame.row(y);
            for (int column = 0; column < matrix_size; ++column)
                sums[size_t(column)] += sum_bytes(line + size_t(column) * cell_bytes, cell_bytes);
        }
        for (int column = 0; column < matrix_size; ++column)
            m_current[size_t(row * matrix_size + column)] = uint32_t(sums[size_t(column)] / divisor);
    }
}

bool MotionDetector::Detect(const MotionSettings& record, platform::FrameView frame)
{
    if (!frame.holds_its_size()) {
        m_motion = false;
        return false;
    }
    const MotionSettings settings = record.clamped();
    const int matrix_size = settings.MatrixSize;
    const int cells = matrix_size * matrix_size;
    m_motion = false;
    measure_cells(frame, matrix_size);

    // Before any frame there are no means to compare with: the first frame
    // shows no change and only moves the noise floor.
    if (!m_have_means)
        std::copy_n(m_current.begin(), cells, m_previous.begin());

    const uint64_t threshold = uint64_t(settings.Sensitivity) * m_noise_floor;
    uint64_t quiet_sum = 0;
    uint32_t quiet_count = 0;
    for (int cell = 0; cell < cells; ++cell) {
        // Masked cells always carry 255, so after one frame they never change.
        if (settings.masks_cell(cell))
            m_current[size_t(cell)] = 255;
        uint32_t current = m_current[size_t(cell)];
        uint32_t previous = m_previous[size_t(cell)];
        uint32_t change = current > previous ? current - previous : previous - current;
        if (change > threshold) {
            if (m_have_previous)
                m_motion = true;
        } else {
            quiet_sum += change;
            ++quiet_count;
        }
    }
    std::copy_n(m_current.begin(), cells, m_previous.begin());
    m_have_previous = true;
    m_have_means = true;

    uint64_t quiet_mean = quiet_count == 0 ? 0 : quiet_sum / quiet_count;
    m_noise_floor = std::max(uint32_t((quiet_mean + m_noise_floor) / 2), kLowestNoiseFloor);
    return m_motion;
}

void MotionDetector::Reset()
{
    m_have_previous = false;
    m_noise_floor = kInitialNoiseFloor;
}

} // namespace kov
