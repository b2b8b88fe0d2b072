// The palette of the GIF pictures served to phones: the colours of a bitmap
// are counted in an octree as deep as the significant bits per channel; the
// deepest branches merge whenever more leaves exist than colours are allowed,
// and every leaf left gives one palette entry, the mean colour of its pixels.
// One quantizer per picture. PascalCase members are the names the whole web
// server uses; snake_case ones are this class's own.
#pragma once

#include "platform/frame.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kov::web {

// Palette entries are 4 bytes: blue, green, red, fourth byte (the order of a
// bitmap's colour table).
inline constexpr size_t kPaletteEntryBytes = 4;

class OctreeQuantizer {
public:
    // Colour bits above 7 become 8; the working maximum of leaves is the
    // requested maximum, but at least 16.
    OctreeQuantizer(unsigned max_colours, unsigned colour_bits);
    virtual ~OctreeQuantizer();

    OctreeQuantizer(const OctreeQuantizer&) = delete;
    OctreeQuantizer& operator=(const OctreeQuantizer&) = delete;

    // Adds every pixel of a packed bitmap: its information header (the size
    // field says how long), its colour table and its pixel rows. Takes 1, 4,
    // 8 and 24 bits per pixel, uncompressed; a colour table of colours-used
    // entries, or of 2^bits when that field is 0. False, with nothing added,
    // for anything else and for a bitmap shorter than its header says.
    bool ProcessImage(std::span<const uint8_t> bitmap);

    // Adds every pixel of a frame (the 24-bit case without a header).
    void process_frame(platform::FrameView frame);

    // Writes the palette into the caller's table of `max_colours` entries (4
    // bytes each), which the caller has zero-filled; never past the span.
    void SetColourTable(std::span<uint8_t> table) const;

    size_t leaf_count() const { return m_leaf_count; }

private:
    struct Node;
    static constexpr int kMaxLevels = 9;

    void add_colour(uint8_t red, uint8_t green, uint8_t blue, uint8_t fourth);
    void reduce();

    std::unique_ptr<Node> m_root;
    size_t m_leaf_count { 0 };
    std::array<Node*, kMaxLevels> m_reducible {};
    size_t m_working_max;
    size_t m_requested_max;
    unsigned m_colour_bits;
};

} // namespace kov::web
