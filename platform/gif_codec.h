// GIF pictures from the frame layout (platform/frame.h), on giflib: a frame is
// first mapped onto a palette of at most 256 colours with Floyd-Steinberg
// error diffusion, then written as a single-frame GIF89a with a 256-entry
// global colour table, rows top down, no transparency. Thread-safe (no shared
// state).
#pragma once

#include "platform/frame.h"
#include "platform/result.h"

#include <cstdint>
#include <span>
#include <vector>

namespace kov::platform {

inline constexpr size_t kGifPaletteSize = 256;

struct PaletteColour {
    uint8_t red { 0 };
    uint8_t green { 0 };
    uint8_t blue { 0 };

    bool operator==(const PaletteColour&) const = default;
};

// A picture of palette indices: `width` bytes per row, rows top down.
struct IndexedPicture {
    int width { 0 };
    int height { 0 };
    std::vector<uint8_t> indices;
};

// Maps every pixel to the nearest palette colour (squared distance), carrying
// each pixel's error on to its neighbours (Floyd-Steinberg, 7/16 right,
// 3/16, 5/16 and 1/16 on the row below). The palette holds 1 to 256 colours;
// the indices refer to it. An empty palette or a view without its pixels
// gives an empty picture.
IndexedPicture diffuse_to_palette(FrameView frame, std::span<const PaletteColour> palette);

// Writes the picture as a GIF89a with the palette as its global colour table,
// padded with black entries to 256. Refuses an empty picture, an index outside
// the palette and a palette of more than 256 colours.
Result<std::vector<uint8_t>> encode_gif(const IndexedPicture& picture, std::span<const PaletteColour> palette);

} // namespace kov::platform
