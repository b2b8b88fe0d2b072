#include "camera/motion_detector.h"

#include <algorithm>

namespace kov {

namespace {

// The loops below work in blocks of a fixed 16 elements, which the compiler
// turns into vector instructions at the release build's optimisation level.
constexpr size_t kBlock = 16;

// Adds one row's bytes to the column sums.
void add_row(uint16_t* __restrict sums, const uint8_t* __restrict row, size_t n)
{
    size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        for (size_t k = 0; k < kBlock; ++k)
            sums[i + k] = uint16_t(sums[i + k] + row[i + k]);
    }
    for (; i < n; ++i)
        sums[i] = uint16_t(sums[i] + row[i]);
}

// Adds four rows at once, which reads and writes the sums a quarter as often.
void add_four_rows(uint16_t* __restrict sums, const uint8_t* __restrict a, const uint8_t* __restrict b, const uint8_t* __restrict c,
    const uint8_t* __restrict d, size_t n)
{
    size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        for (size_t k = 0; k < kBlock; ++k)
            sums[i + k] = uint16_t(sums[i + k] + a[i + k] + b[i + k] + c[i + k] + d[i + k]);
    }
    for (; i < n; ++i)
        sums[i] = uint16_t(sums[i] + a[i] + b[i] + c[i] + d[i]);
}

// Cells are often only a few dozen bytes wide, so this sums in shorter blocks.
uint32_t sum_of(const uint16_t* values, size_t n)
{
    constexpr size_t kSumBlock = 8;
    uint32_t block[kSumBlock] {};
    size_t i = 0;
    for (; i + kSumBlock <= n; i += kSumBlock) {
        for (size_t k = 0; k < kSumBlock; ++k)
            block[k] += values[i + k];
    }
    uint32_t total = 0;
    for (; i < n; ++i)
        total += values[i];
    for (uint32_t part : block)
        total += part;
    return total;
}

} // namespace

// The bytes the cells are measured on: a frame's blue, green and red bytes,
// or a grey frame's one byte per pixel.
struct MotionDetector::Plane {
    int width;
    int height;
    int bytes_per_pixel;
    size_t stride;
    const uint8_t* first;

    const uint8_t* row(int y) const { return first + size_t(y) * stride; }
};

MotionDetector::MotionDetector()
    : m_column_sums(size_t(platform::kMaxFrameWidth) * platform::kFrameBytesPerPixel)
{
}

void MotionDetector::measure_cells(const Plane& frame, int matrix_size)
{
    int cells = matrix_size * matrix_size;
    // Pixels right of N x cw and above N x ch rows are not looked at.
    int cell_width = frame.width / matrix_size;
    int cell_height = frame.height / matrix_size;
    uint64_t divisor = uint64_t(cell_width) * uint64_t(cell_height) * uint64_t(frame.bytes_per_pixel);
    if (divisor == 0) {
        std::fill_n(m_current.begin(), cells, 0u);
        return;
    }
    size_t cell_bytes = size_t(cell_width) * size_t(frame.bytes_per_pixel);
    size_t seen_bytes = cell_bytes * size_t(matrix_size);
    if (m_column_sums.size() < seen_bytes)
        m_column_sums.resize(seen_bytes); // only for frames wider than 800

    // Each band of cell_height rows is summed column by column, then each
    // cell's columns are added up: every pixel is visited once.
    std::array<uint64_t, kMaxMatrixSize> sums {};
    for (int row = 0; row < matrix_size; ++row) {
        std::fill_n(sums.begin(), matrix_size, 0);
        int band_end = (row + 1) * cell_height;
        for (int y = row * cell_height; y < band_end;) {
            // 16-bit column sums hold up to 257 rows of 255.
            int rows = std::min(band_end - y, kRowsPerColumnSum);
            std::fill_n(m_column_sums.begin(), seen_bytes, uint16_t(0));
            int end = y + rows;
            for (; y + 4 <= end; y += 4)
                add_four_rows(m_column_sums.data(), frame.row(y), frame.row(y + 1), frame.row(y + 2), frame.row(y + 3), seen_bytes);
            for (; y < end; ++y)
                add_row(m_column_sums.data(), frame.row(y), seen_bytes);
            for (int column = 0; column < matrix_size; ++column)
                sums[size_t(column)] += sum_of(m_column_sums.data() + size_t(column) * cell_bytes, cell_bytes);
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
    return compare(record, { frame.width, frame.height, platform::kFrameBytesPerPixel, frame.stride(), frame.pixels.data() });
}

bool MotionDetector::Detect(const MotionSettings& record, platform::GreyFrameView frame)
{
    if (!frame.holds_its_size()) {
        m_motion = false;
        return false;
    }
    // A grey pixel counts as blue, green and red of its one value: the sums
    // and the divisor both lose the factor of three.
    return compare(record, { frame.width, frame.height, 1, frame.stride(), frame.pixels.data() });
}

bool MotionDetector::compare(const MotionSettings& record, const Plane& frame)
{
    const MotionSettings settings = record.clamped();
    const int matrix_size = settings.MatrixSize;
    const int cells = matrix_size * matrix_size;
    m_motion = false;
    measure_cells(frame, matrix_size);
    // Masked cells always carry 255, so after one frame they never change.
    for (int cell = 0; cell < cells; ++cell) {
        if (settings.masks_cell(cell))
            m_current[size_t(cell)] = 255;
    }

    // Before any frame there are no means to compare with: the first frame
    // shows no change and only moves the noise floor.
    if (!m_have_means)
        std::copy_n(m_current.begin(), cells, m_previous.begin());

    const uint64_t threshold = uint64_t(settings.Sensitivity) * m_noise_floor;
    uint64_t quiet_sum = 0;
    uint32_t quiet_count = 0;
    for (int cell = 0; cell < cells; ++cell) {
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
    m_cells = size_t(cells);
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
