// The pictures that make_camera_pictures.sh made with ffmpeg (and
// libjpeg-turbo's jpegtran) for the camera tests, found in the build tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kov::testing {

// baseline_640x480.jpg, second_640x480.jpg, baseline_800x600.jpg,
// large_1600x1200.jpg, progressive_640x480.jpg, grey_640x480.jpg,
// exif_800x600.jpg (an EXIF segment with thumbnail_160x120.jpg in it),
// thumbnail_160x120.jpg; the alarm scenes: still_640x480.jpg, and with it
// moving_a_640x480.jpg and moving_b_640x480.jpg for a scene that moves;
// many_scans_640x480.jpg, a valid progressive picture of 100 scans;
// still_coarse_640x480.jpg (the still scene at a coarser quality),
// colour_still_640x480.jpg, colour_coarse_640x480.jpg and
// colour_moving_640x480.jpg (a yellow box on a blue wall), next_800x600.jpg
// (the test pattern's picture after baseline_800x600.jpg); the alarm scenes
// at 800 x 600 (still_800x600.jpg, moving_a_800x600.jpg, moving_b_800x600.jpg).
std::string camera_picture_path(const std::string& name);
// The picture's bytes; a missing picture fails the test and gives none.
std::vector<uint8_t> read_camera_picture(const std::string& name);

} // namespace kov::testing
