/*
 * Builds picture paths below the compile-time folder KOVRA_CAMERA_PICTURE_DIR and reads whole
 * files as raw bytes.
 */
#include "tests/support/camera_pictures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace kov::testing {

std::string camera_picture_path(const std::string& name)
{
    return std::string(KOVRA_CAMERA_PICTURE_DIR) + "/" + name;
}

std::vector<uint8_t> read_camera_picture(const std::string& name)
{
    std::ifstream in(camera_picture_path(name), std::ios::binary);
    // EXPECT, since gtest's fatal ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(in) << "missing camera picture " << name;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

} // namespace kov::testing
