// WBMP pictures (wireless bitmap, type 0) from the frame layout
// (platform/frame.h): the frame is turned grey, dithered to black and white
// with Floyd-Steinberg and written one bit per pixel, most significant bit
// first, 1 for white, rows top down, each row padded to whole bytes.
// Thread-safe (no shared state).
#pragma once

#include "platform/frame.h"
#include "platform/result.h"

#include <cstdint>
#include <vector>

namespace kov::platform {

// The grey of one pixel: (299 red + 587 green + 114 blue) / 1000.
constexpr uint8_t grey_of(uint8_t red, uint8_t green, uint8_t blue)
{
    return uint8_t((299 * red + 587 * green + 114 * blue) / 1000);
}

// The whole file: type 0, fixed header 0, width and height as multi-byte
// integers, then the rows. Refuses a view that does not hold its pixels.
Result<std::vector<uint8_t>> encode_wbmp(FrameView frame);

// A WBMP multi-byte integer: 7 bits per byte, most significant group first,
// the high bit set on every byte but the last.
std::vector<uint8_t> wbmp_multibyte(uint32_t value);

} // namespace kov::platform
