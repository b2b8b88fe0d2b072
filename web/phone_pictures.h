// The small pictures served to phones: a 94 x 72 GIF for Compact HTML and
// XHTML phones and an 88 x 72 WBMP for WAP phones, made from a camera frame
// or from a stored JPEG picture. The frame is shrunk with the box filter
// (web/frame_scaler.h); the GIF's palette comes from the octree quantizer
// (at most 256 colours, 7 bits per channel), onto which the pixels are
// diffused; the WBMP is dithered to black and white.
#pragma once

#include "platform/frame.h"
#include "platform/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kov::web {

inline constexpr int kLiveGifWidth = 94;
inline constexpr int kLiveGifHeight = 72;
inline constexpr int kLiveWbmpWidth = 88;
inline constexpr int kLiveWbmpHeight = 72;
inline constexpr unsigned kGifPaletteColours = 256;
inline constexpr unsigned kGifColourBits = 7;

// A stored picture larger than this is not read for a conversion.
inline constexpr size_t kMaxStoredPictureBytes = 16 * 1024 * 1024;

enum class PhonePicture {
    Gif,
    Wbmp,
};

// The extension of each kind, with its dot: ".gif", ".wbmp".
std::string_view phone_picture_extension(PhonePicture);

// The whole file of the kind for a frame, at the kind's size.
platform::Result<std::vector<uint8_t>> make_phone_picture(platform::FrameView frame, PhonePicture);
platform::Result<std::vector<uint8_t>> make_phone_gif(platform::FrameView frame);
platform::Result<std::vector<uint8_t>> make_phone_wbmp(platform::FrameView frame);

// Makes the GIF or WBMP beside a stored JPEG picture ("x.jpg" gives "x.gif"
// or "x.wbmp") unless that file exists already, and returns its path. The
// new file appears whole under its name and never replaces one: when another
// writer got there first, that file is the result. A JPEG that is missing or
// does not decode is an error and leaves no file.
platform::Result<std::string> convert_stored_picture(std::string_view jpeg_path, PhonePicture);

} // namespace kov::web
