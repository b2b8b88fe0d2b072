#include "camera/motion_detector.h"
#include "foundation/camera_settings.h"
#include "platform/jpeg_codec.h"
#include "tests/support/camera_pictures.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace kov;
using kov::platform::Frame;

namespace {

Frame uniform(int width, int height, uint8_t value)
{
    Frame frame = Frame::black(width, height);
    for (int y = 0; y < height; ++y)
        std::fill_n(frame.row(y), width * 3, value);
    return frame;
}

// Paints pixels left <= x < right, bottom <= y < top (y counted from the first
// row in memory, the bottom line of the picture).
Frame painted(Frame frame, int left, int bottom, int right, int top, uint8_t value)
{
    for (int y = bottom; y < top; ++y)
        std::fill(frame.row(y) + 3 * left, frame.row(y) + 3 * right, value);
    return frame;
}

MotionSettings with_grid(int32_t matrix_size, int32_t sensitivity = 4)
{
    MotionSettings settings;
    settings.MatrixSize = matrix_size;
    settings.Sensitivity = sensitivity;
    return settings;
}

// Still frames until the noise floor has reached its lowest value.
void settle(MotionDetector& detector, const MotionSettings& settings, const Frame& still)
{
    for (int i = 0; i < 8; ++i)
        ASSERT_FALSE(detector.Detect(settings, still));
    ASSERT_EQ(detector.noise_floor(), MotionDetector::kLowestNoiseFloor);
}

void set_mask_bit(MotionSettings& settings, int cell, bool set)
{
    uint8_t bit = uint8_t(1u << (cell % 8));
    if (set)
        settings.DetectionMask[size_t(cell / 8)] |= bit;
    else
        settings.DetectionMask[size_t(cell / 8)] &= uint8_t(~bit);
}

} // namespace

TEST(MotionDetectorGrid, CellsCoverTheFrameFromTheBottomLeftAndLeaveTheRestUnseen)
{
    struct Case {
        const char* what;
        int width, height;
        int32_t matrix_size;
        int left, bottom, right, top; // the change
        bool motion;
    };
    const std::vector<Case> cases {
        // 352 x 288 with 32 x 32 cells of 11 x 9 pixels covers the whole frame.
        { "32: the top right cell", 352, 288, 32, 341, 279, 352, 288, true },
        // With 64, cells are 5 x 4; 32 columns on the right and 32 rows at the top stay unseen.
        { "64: the right 32 columns", 352, 288, 64, 320, 0, 352, 288, false },
        { "64: the top 32 rows", 352, 288, 64, 0, 256, 352, 288, false },
        { "64: the last cell seen", 352, 288, 64, 315, 252, 320, 256, true },
        // 321 x 241 with 32: cells of 10 x 7; one column and 17 rows unseen.
        { "odd size: the last column", 321, 241, 32, 320, 0, 321, 241, false },
        { "odd size: the top 17 rows", 321, 241, 32, 0, 224, 321, 241, false },
        { "odd size: the last cell seen", 321, 241, 32, 310, 217, 320, 224, true },
        // 800 x 600 with 64: cells of 12 x 9; 32 columns and 24 rows unseen.
        { "800 x 600: the right 32 columns", 800, 600, 64, 768, 0, 800, 600, false },
        { "800 x 600: the top 24 rows", 800, 600, 64, 0, 576, 800, 600, false },
        { "800 x 600: the last cell seen", 800, 600, 64, 756, 567, 768, 576, true },
        // Grid sizes outside 2..64 work as the nearest end.
        { "1000 works as 64: unseen columns", 352, 288, 1000, 320, 0, 352, 288, false },
        { "1000 works as 64: the last cell seen", 352, 288, 1000, 315, 252, 320, 256, true },
        { "0 works as 2: one whole cell", 352, 288, 0, 176, 144, 352, 288, true },
    };
    for (const auto& c : cases) {
        MotionDetector detector;
        MotionSettings settings = with_grid(c.matrix_size);
        Frame black = uniform(c.width, c.height, 0);
        settle(detector, settings, black);
        EXPECT_EQ(detector.Detect(settings, painted(black, c.left, c.bottom, c.right, c.top, 255)), c.motion) << c.what;
    }
}

TEST(MotionDetectorGrid, MaskBitsNumberCellsRowByRowFromTheBottom)
{
    // Cell (row 1, column 3) of a 32 x 32 grid is cell 35: bit 3 of byte 4.
    MotionSettings settings = with_grid(32);
    settings.MaskEnabled = 1;
    settings.DetectionMask.fill(0xFF);
    set_mask_bit(settings, 35, false);
    ASSERT_EQ(settings.DetectionMask[4], 0xF7);

    MotionDetector detector;
    Frame black = uniform(352, 288, 0);
    settle(detector, settings, black);
    // Row 1, column 3: pixels 33..43 across, lines 9..17 from the bottom.
    EXPECT_TRUE(detector.Detect(settings, painted(black, 33, 9, 44, 18, 255)));
    EXPECT_TRUE(detector.Detect(settings, black));
    settle(detector, settings, black);
    // Row 3, column 1 is masked.
    EXPECT_FALSE(detector.Detect(settings, painted(black, 11, 27, 22, 36, 255)));
}

TEST(MotionDetectorMask, MaskedCellsNeverMoveAndCountAsQuiet)
{
    MotionSettings settings = with_grid(16);
    settings.MaskEnabled = 1;
    settings.DetectionMask.fill(0xFF);
    MotionDetector detector;
    Frame black = uniform(320, 240, 0), white = uniform(320, 240, 255);
    std::vector<uint32_t> floors;
    for (int i = 0; i < 8; ++i) {
        EXPECT_FALSE(detector.Detect(settings, i % 2 ? white : black)) << "frame " << i;
        floors.push_back(detector.noise_floor());
    }
    // Every cell is quiet with a change of 0, from the first frame on.
    EXPECT_EQ(floors, (std::vector<uint32_t> { 127, 63, 31, 15, 7, 5, 5, 5 }));

    // The same mask without MaskEnabled takes no cell out.
    settings.MaskEnabled = 0;
    detector.Detect(settings, black); // the cells' means drop from the masked 255
    settle(detector, settings, black);
    EXPECT_TRUE(detector.Detect(settings, white));
}

TEST(MotionDetectorNoiseFloor, FollowsTheQuietCellsHalfWayEachFrameNeverBelowFive)
{
    MotionDetector detector;
    MotionSettings settings = with_grid(32);
    Frame grey = uniform(352, 288, 100), lighter = uniform(352, 288, 110);
    EXPECT_EQ(detector.noise_floor(), 255u);

    // A still scene: the floor halves frame by frame down to 5.
    std::vector<uint32_t> floors;
    for (int i = 0; i < 7; ++i) {
        detector.Detect(settings, grey);
        floors.push_back(detector.noise_floor());
    }
    EXPECT_EQ(floors, (std::vector<uint32_t> { 127, 63, 31, 15, 7, 5, 5 }));

    // Every cell flickering by 10 (quiet: within 4 x the floor) lifts it towards 10.
    floors.clear();
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(detector.Detect(settings, i % 2 ? grey : lighter));
        floors.push_back(detector.noise_floor());
    }
    EXPECT_EQ(floors, (std::vector<uint32_t> { 7, 8, 9, 9, 9 }));

    // Reset puts it back to 255 but keeps the means: the same scene again is a change of 0.
    detector.Reset();
    EXPECT_EQ(detector.noise_floor(), 255u);
    detector.Detect(settings, lighter); // the last frame's scene
    EXPECT_EQ(detector.noise_floor(), 127u);
}

TEST(MotionDetectorThreshold, ACellChangesOnlyBeyondSensitivityTimesTheFloor)
{
    struct Case {
        int32_t sensitivity;
        uint8_t change;
        bool motion;
    };
    // Sensitivity below 1 works as 1 (0 would make every flicker motion).
    const std::vector<Case> cases { { 4, 20, false }, { 4, 21, true }, { 32, 160, false }, { 32, 161, true }, { 1, 5, false },
        { 1, 6, true }, { 0, 5, false }, { 0, 6, true }, { -3, 5, false } };
    for (const auto& c : cases) {
        MotionDetector detector;
        MotionSettings settings = with_grid(32, c.sensitivity);
        Frame still = uniform(352, 288, 50);
        settle(detector, settings, still);
        EXPECT_EQ(detector.Detect(settings, uniform(352, 288, uint8_t(50 + c.change))), c.motion)
            << "sensitivity " << c.sensitivity << ", change " << int(c.change);
    }
}

TEST(MotionDetectorReset, TheFirstFramesAfterAResetCannotShowMotion)
{
    struct Case {
        int still_frames; // after the reset, before the change
        uint8_t change;
        bool motion;
    };
    // Floors after the reset: 255, then 127, then 63; with sensitivity 4 a
    // change must exceed 1020, 508 and then 252.
    const std::vector<Case> cases { { 0, 255, false }, { 1, 255, false }, { 2, 252, false }, { 2, 253, true } };
    for (const auto& c : cases) {
        MotionDetector detector;
        MotionSettings settings = with_grid(32);
        Frame black = uniform(352, 288, 0);
        settle(detector, settings, black);
        detector.Reset();
        for (int i = 0; i < c.still_frames; ++i)
            ASSERT_FALSE(detector.Detect(settings, black));
        EXPECT_EQ(detector.Detect(settings, uniform(352, 288, c.change)), c.motion) << c.still_frames << " still frames, change " << int(c.change);
    }

    // A new detector never reports motion on its first frame either.
    MotionDetector fresh;
    EXPECT_FALSE(fresh.Detect(with_grid(32), uniform(352, 288, 255)));
}

TEST(MotionDetectorFrames, FramesNarrowerThanTheGridOrShortOfBytesShowNoMotion)
{
    // 30 pixels across a grid of 32: cells 0 pixels wide, every mean 0.
    MotionDetector detector;
    MotionSettings settings = with_grid(32);
    for (int i = 0; i < 8; ++i)
        EXPECT_FALSE(detector.Detect(settings, uniform(30, 30, i % 2 ? 255 : 0)));
    EXPECT_EQ(detector.noise_floor(), MotionDetector::kLowestNoiseFloor);

    // A view whose bytes do not cover its size is not read and changes nothing.
    MotionDetector settled;
    Frame black = uniform(352, 288, 0), white = uniform(352, 288, 255);
    settle(settled, settings, black);
    platform::FrameView short_view { 352, 288, std::span<const uint8_t>(white.pixels).first(white.pixels.size() - 1) };
    EXPECT_FALSE(settled.Detect(settings, short_view));
    EXPECT_EQ(settled.noise_floor(), MotionDetector::kLowestNoiseFloor);
    EXPECT_TRUE(settled.Detect(settings, white));
}

TEST(MotionDetectorCells, MeansAreTheSumOfEachCellsBytesDividedByItsByteCount)
{
    // Varied pictures against the plain per-pixel sum: tall bands (2 x 2 on
    // 600 lines), narrow cells, odd widths with padded rows.
    struct Case {
        int width, height;
        int32_t matrix_size;
    };
    const std::vector<Case> cases { { 800, 600, 2 }, { 800, 600, 64 }, { 321, 241, 32 }, { 640, 480, 7 }, { 17, 600, 3 }, { 352, 288, 64 } };
    uint32_t seed = 99;
    for (const auto& c : cases) {
        Frame frame = Frame::black(c.width, c.height);
        for (auto& byte : frame.pixels) {
            seed = seed * 1664525u + 1013904223u;
            byte = uint8_t(seed >> 24 | 0xC0); // bright, so that tall columns add up beyond 16 bits
        }
        MotionDetector detector;
        ASSERT_FALSE(detector.Detect(with_grid(c.matrix_size), frame));

        int n = c.matrix_size, cell_width = c.width / n, cell_height = c.height / n;
        auto means = detector.cell_means();
        ASSERT_EQ(means.size(), size_t(n * n));
        for (int r = 0; r < n; ++r) {
            for (int col = 0; col < n; ++col) {
                uint64_t sum = 0;
                for (int y = r * cell_height; y < (r + 1) * cell_height; ++y)
                    for (int x = col * cell_width; x < (col + 1) * cell_width; ++x)
                        sum += frame.row(y)[3 * x] + frame.row(y)[3 * x + 1] + frame.row(y)[3 * x + 2];
                ASSERT_EQ(means[size_t(r * n + col)], sum / (uint64_t(cell_width) * cell_height * 3))
                    << c.width << " x " << c.height << " grid " << n << " cell " << r << "," << col;
            }
        }
    }
}

class MotionSettingsFromCamera : public kov::testing::MachineTest { };

TEST_F(MotionSettingsFromCamera, TakesTheDetectorsFieldsAndTheMaskCellsAsTheRecordNumbersThem)
{
    CameraSettings camera;
    camera.SetFramesPerSecond(7);
    camera.SetMatrixSize(32);
    camera.SetSensitivity(9);
    camera.SetMaskEnabled(1);
    camera.Mask().SetExcluded(1, 3, 32, true);

    MotionSettings settings = MotionSettings::from(camera);
    EXPECT_EQ(settings.FramesPerSecond, 7);
    EXPECT_EQ(settings.Sensitivity, 9);
    EXPECT_TRUE(settings.masks_cell(35));
    EXPECT_EQ(std::count_if(settings.DetectionMask.begin(), settings.DetectionMask.end(), [](uint8_t byte) { return byte != 0; }), 1);

    // The record keeps what it holds; the detector's copy is clamped.
    camera.SetMatrixSize(200);
    camera.SetFramesPerSecond(0);
    EXPECT_EQ(MotionSettings::from(camera).clamped().MatrixSize, 64);
    EXPECT_EQ(MotionSettings::from(camera).clamped().FramesPerSecond, 1);
    EXPECT_EQ(camera.GetMatrixSize(), 200);
}

// A frame nobody sees is measured on its brightness alone (libjpeg's grey
// output, the luma), a watched one on its blue, green and red bytes. On these
// scenes both find the same motion: a neutral scene's bytes are its luma, so
// the cell means agree to the rounding of the colour conversion; on a
// coloured one the means differ per cell, but a still scene's cells stay
// within the noise floor on both and a moving one's change beyond it. (The
// test pattern's saturated colour bars are measured only on the fine grid:
// on coarse grids their moves change the luma of a cell past the threshold
// while the mean of its three bytes stays below it.)
struct ScenePair {
    const char* name;
    const char* before; // shown until the detector has settled
    const char* after;
    bool neutral;
    bool motion;
    int32_t only_grid { 0 }; // 0: grids of 8, 16 and 32
};

void PrintTo(const ScenePair& pair, std::ostream* out) { *out << pair.name; }

class MotionDetectorGreyAndColour : public ::testing::TestWithParam<ScenePair> { };

// The largest difference of a cell's mean between the two ways of decoding a
// neutral scene.
constexpr uint32_t kNeutralMeanTolerance = 1;

TEST_P(MotionDetectorGreyAndColour, FindTheSameMotion)
{
    const ScenePair& pair = GetParam();
    const auto before = kov::testing::read_camera_picture(pair.before);
    const auto after = kov::testing::read_camera_picture(pair.after);
    for (int32_t matrix_size : { 8, 16, 32 }) {
        if (pair.only_grid != 0 && pair.only_grid != matrix_size)
            continue;
        SCOPED_TRACE("grid " + std::to_string(matrix_size));
        const MotionSettings settings = with_grid(matrix_size);
        MotionDetector colour, grey;
        platform::JpegPicture picture;
        std::vector<bool> colour_decisions, grey_decisions;
        for (int frame = 0; frame < 10; ++frame) {
            const auto& bytes = frame < 9 ? before : after;
            ASSERT_TRUE(platform::decode_jpeg(bytes, picture));
            colour_decisions.push_back(colour.Detect(settings, picture.frame.view()));
            ASSERT_TRUE(platform::decode_jpeg_grey(bytes, picture));
            EXPECT_TRUE(picture.frame.pixels.empty());
            grey_decisions.push_back(grey.Detect(settings, picture.grey.view()));
        }
        EXPECT_EQ(grey_decisions, colour_decisions);
        EXPECT_EQ(colour_decisions.back(), pair.motion);
        EXPECT_EQ(std::count(colour_decisions.begin(), colour_decisions.end() - 1, true), 0);

        if (pair.neutral) {
            auto colour_means = colour.cell_means();
            auto grey_means = grey.cell_means();
            ASSERT_EQ(colour_means.size(), grey_means.size());
            for (size_t cell = 0; cell < colour_means.size(); ++cell) {
                const uint32_t difference = colour_means[cell] > grey_means[cell] ? colour_means[cell] - grey_means[cell]
                                                                                  : grey_means[cell] - colour_means[cell];
                EXPECT_LE(difference, kNeutralMeanTolerance) << "cell " << cell;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scenes, MotionDetectorGreyAndColour,
    ::testing::Values(ScenePair { "NeutralStill", "still_640x480.jpg", "still_640x480.jpg", true, false },
        ScenePair { "NeutralStillEncodedCoarser", "still_640x480.jpg", "still_coarse_640x480.jpg", true, false },
        ScenePair { "NeutralMoving", "moving_a_640x480.jpg", "moving_b_640x480.jpg", true, true },
        ScenePair { "NeutralMovingFromStill", "still_640x480.jpg", "moving_a_640x480.jpg", true, true },
        ScenePair { "ColourStill", "colour_still_640x480.jpg", "colour_still_640x480.jpg", false, false },
        ScenePair { "ColourStillEncodedCoarser", "colour_still_640x480.jpg", "colour_coarse_640x480.jpg", false, false },
        ScenePair { "ColourMoving", "colour_still_640x480.jpg", "colour_moving_640x480.jpg", false, true },
        ScenePair { "PatternProgressiveSamePicture", "second_640x480.jpg", "progressive_640x480.jpg", false, false },
        ScenePair { "PatternMoving", "baseline_640x480.jpg", "second_640x480.jpg", false, true, 32 },
        ScenePair { "PatternNextPicture800x600", "baseline_800x600.jpg", "next_800x600.jpg", false, true, 32 },
        ScenePair { "GreyPictureStill", "grey_640x480.jpg", "grey_640x480.jpg", true, false }),
    [](const auto& info) { return std::string(info.param.name); });
