/*
 * Boils the pixels of a bitmap or frame down to a small palette by way of a colour octree. Both
 * inputs feed add_colour one pixel at a time, and after each pixel reduce folds inner nodes until
 * the leaf count is within the working maximum again. The tree owns its nodes, while one list per
 * level links the inner nodes that can still be folded. SetColourTable walks the leaves left and
 * writes their mean colours, so it belongs after the pixels.
 */
#include "web/octree_quantizer.h"

#include <algorithm>
#include <vector>

namespace kov::web {

// Only leaves collect sums and pixel counts; an inner node's stay zero until reduce folds its
// children into it.
struct OctreeQuantizer::Node {
    bool leaf { false };
    uint32_t pixel_count { 0 };
    uint32_t red_sum { 0 };
    uint32_t green_sum { 0 };
    uint32_t blue_sum { 0 };
    uint32_t fourth_sum { 0 };
    std::array<std::unique_ptr<Node>, 8> children;
    // Borrowed link to the next inner node of the same level; the parent's child slot, or m_root,
    // owns the node.
    Node* next_reducible { nullptr };
};

namespace {

uint32_t read_u32(const uint8_t* at)
{
    // Put together byte by byte, least significant first, so neither the alignment of the address
    // nor the host's byte order matters.
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

uint16_t read_u16(const uint8_t* at)
{
    return uint16_t(at[0] | at[1] << 8);
}

// One palette entry as the walk collects it, with the pixels behind it.
struct LeafColour {
    uint32_t blue, green, red, fourth, pixels;
};

// The parameter is `auto` because Node is a private type that a free function cannot name.
// Children are visited in order, so leaves of the same branch end up side by side, which the runs
// in SetColourTable rely on.
void collect_leaves(const auto& node, std::vector<LeafColour>& out)
{
    if (!node)
        return;
    if (node->leaf) {
        // Keeps the division defined for a count of 0; the true count is still passed on as the
        // weight.
        uint32_t n = std::max<uint32_t>(node->pixel_count, 1);
        out.push_back({ node->blue_sum / n, node->green_sum / n, node->red_sum / n, node->fourth_sum / n, node->pixel_count });
        return;
    }
    for (const auto& child : node->children)
        collect_leaves(child, out);
}

void put_entry(std::span<uint8_t> table, size_t index, const LeafColour& colour)
{
    uint8_t* at = table.data() + index * kPaletteEntryBytes;
    at[0] = uint8_t(colour.blue);
    at[1] = uint8_t(colour.green);
    at[2] = uint8_t(colour.red);
    at[3] = uint8_t(colour.fourth);
}

} // namespace

// The colour bits are the depth of the leaves: with 8, levels 0 to 7 hold inner nodes and leaves
// are created at level 8. A request for 4 colours still works with 16 leaves, which SetColourTable
// averages down to 4.
OctreeQuantizer::OctreeQuantizer(unsigned max_colours, unsigned colour_bits)
    : m_working_max(std::max(max_colours, 16u))
    , m_requested_max(max_colours)
    , m_colour_bits(colour_bits > 7 ? 8 : colour_bits)
{
}

OctreeQuantizer::~OctreeQuantizer() = default;

// Descends from the root, creating missing nodes, until it meets a leaf. That may be above the
// full depth, where reduce has already folded a branch.
void OctreeQuantizer::add_colour(uint8_t red, uint8_t green, uint8_t blue, uint8_t fourth)
{
    std::unique_ptr<Node>* slot = &m_root;
    for (unsigned level = 0;; ++level) {
        if (!*slot) {
            *slot = std::make_unique<Node>();
            Node* created = slot->get();
            if (level == m_colour_bits) {
                created->leaf = true;
                ++m_leaf_count;
            } else {
                // Pushed at the front, so reduce folds the newest node of a level first.
                created->next_reducible = m_reducible[level];
                m_reducible[level] = created;
            }
        }
        Node* node = slot->get();
        if (node->leaf) {
            ++node->pixel_count;
            node->red_sum += red;
            node->green_sum += green;
            node->blue_sum += blue;
            node->fourth_sum += fourth;
            return;
        }
        int shift = 7 - int(level);
        // One bit of each channel picks the child, the highest bit at the root. Red 200, green
        // 100, blue 50 give bits 1, 0, 0 and child 4 at level 0, then bits 1, 1, 0 and child 6 at
        // level 1.
        int child = 4 * ((red >> shift) & 1) + 2 * ((green >> shift) & 1) + ((blue >> shift) & 1);
        slot = &node->children[size_t(child)];
    }
}

// Folds one inner node of the deepest level that has any. Deepest first means its children are all
// leaves, so no node still linked in a list is destroyed.
void OctreeQuantizer::reduce()
{
    int level = int(m_colour_bits) - 1;
    while (level > 0 && !m_reducible[size_t(level)])
        --level;
    // With 0 colour bits the search starts at -1; this keeps the index valid.
    level = std::max(level, 0);
    Node* node = m_reducible[size_t(level)];
    if (!node)
        return;
    m_reducible[size_t(level)] = node->next_reducible;
    node->next_reducible = nullptr;

    size_t children = 0;
    for (auto& child : node->children) {
        if (!child)
            continue;
        node->pixel_count += child->pixel_count;
        node->red_sum += child->red_sum;
        node->green_sum += child->green_sum;
        node->blue_sum += child->blue_sum;
        node->fourth_sum += child->fourth_sum;
        child.reset();
        ++children;
    }
    node->leaf = true;
    // Folding 3 children takes 17 leaves to 15. Folding a single child leaves the count as it was,
    // which is why callers loop until it has dropped.
    m_leaf_count = m_leaf_count - children + 1;
}

bool OctreeQuantizer::ProcessImage(std::span<const uint8_t> bitmap)
{
    // The length of a BITMAPINFOHEADER; every field read below lies within it.
    constexpr size_t kInfoHeaderBytes = 40;
    if (bitmap.size() < kInfoHeaderBytes)
        return false;
    const uint8_t* at = bitmap.data();
    uint32_t header_size = read_u32(at);
    int32_t width = int32_t(read_u32(at + 4));
    int32_t height = int32_t(read_u32(at + 8));
    uint16_t bits = read_u16(at + 14);
    uint32_t compression = read_u32(at + 16);
    uint32_t colours_used = read_u32(at + 32);
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24)
        return false;
    // Negative heights are top-down bitmaps; the order does not matter here.
    int64_t rows = height < 0 ? -int64_t(height) : int64_t(height);
    if (compression != 0 || width < 1 || rows < 1 || header_size < kInfoHeaderBytes || header_size > bitmap.size())
        return false;

    // A 24-bit bitmap may carry a colour table too; it is counted only to be skipped.
    uint64_t table_entries = bits == 24 ? colours_used : (colours_used ? colours_used : 1u << bits);
    // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits are 120 bits, and (120 + 31) /
    // 32 * 4 gives 16 bytes.
    uint64_t row_length = (uint64_t(bits) * uint64_t(width) + 31) / 32 * 4;
    uint64_t pixels_at = uint64_t(header_size) + table_entries * kPaletteEntryBytes;
    // The first test keeps the subtraction in the second from wrapping below zero.
    if (pixels_at > bitmap.size() || row_length * uint64_t(rows) > bitmap.size() - pixels_at)
        return false;
    const uint8_t* table = at + header_size;
    const uint8_t* pixels = at + pixels_at;

    // The leftmost pixel sits in the highest bits: at 4 bits per pixel, byte 0xA3 holds index 10,
    // then 3.
    auto index_of = [&](const uint8_t* row, int32_t x) -> uint32_t {
        if (bits == 8)
            return row[x];
        if (bits == 4)
            return x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 0x0f;
        return (row[x / 8] >> (7 - x % 8)) & 1;
    };
    if (bits != 24) {
        // An index past the colour table would read outside the bitmap.
        for (int64_t y = 0; y < rows; ++y) {
            const uint8_t* row = pixels + uint64_t(y) * row_length;
            for (int32_t x = 0; x < width; ++x) {
                if (index_of(row, x) >= table_entries)
                    return false;
            }
        }
    }

    for (int64_t y = 0; y < rows; ++y) {
        const uint8_t* row = pixels + uint64_t(y) * row_length;
        for (int32_t x = 0; x < width; ++x) {
            if (bits == 24) {
                const uint8_t* pixel = row + size_t(x) * 3;
                add_colour(pixel[2], pixel[1], pixel[0], 0);
            } else {
                const uint8_t* entry = table + size_t(index_of(row, x)) * kPaletteEntryBytes;
                add_colour(entry[2], entry[1], entry[0], entry[3]);
            }
            // A pixel adds at most one leaf, so the count never runs more than one past the
            // maximum.
            while (m_leaf_count > m_working_max)
                reduce();
        }
    }
    return true;
}

void OctreeQuantizer::process_frame(platform::FrameView frame)
{
    if (!frame.holds_its_size())
        return;
    for (int y = 0; y < frame.height; ++y) {
        const uint8_t* row = frame.row(y);
        for (int x = 0; x < frame.width; ++x) {
            const uint8_t* pixel = row + size_t(x) * platform::kFrameBytesPerPixel;
            add_colour(pixel[2], pixel[1], pixel[0], 0);
            while (m_leaf_count > m_working_max)
                reduce();
        }
    }
}

void OctreeQuantizer::SetColourTable(std::span<uint8_t> table) const
{
    size_t room = std::min(m_requested_max, table.size() / kPaletteEntryBytes);
    std::vector<LeafColour> leaves;
    collect_leaves(m_root, leaves);

    // From 16 colours up the working and requested maxima are equal, so every leaf has an entry.
    // Entries beyond the last leaf are left as the caller filled them.
    if (m_requested_max >= 16 || leaves.size() <= m_requested_max) {
        for (size_t i = 0; i < leaves.size() && i < room; ++i)
            put_entry(table, i, leaves[i]);
        return;
    }
    // Fewer entries than leaves: each entry is the pixel-weighted mean of a
    // run of neighbouring leaves.
    size_t count = leaves.size();
    size_t wanted = m_requested_max;
    for (size_t j = 0; j < wanted && j < room; ++j) {
        uint64_t sums[4] {};
        uint64_t pixels = 0;
        // The bounds split the leaves into runs without gap or overlap: 10 leaves for 4 entries
        // give 0-1, 2-4, 5-6 and 7-9.
        for (size_t i = j * count / wanted; i < (j + 1) * count / wanted; ++i) {
            const LeafColour& leaf = leaves[i];
            sums[0] += uint64_t(leaf.blue) * leaf.pixels;
            sums[1] += uint64_t(leaf.green) * leaf.pixels;
            sums[2] += uint64_t(leaf.red) * leaf.pixels;
            sums[3] += uint64_t(leaf.fourth) * leaf.pixels;
            pixels += leaf.pixels;
        }
        if (pixels == 0)
            continue;
        put_entry(table, j, { uint32_t(sums[0] / pixels), uint32_t(sums[1] / pixels), uint32_t(sums[2] / pixels), uint32_t(sums[3] / pixels), 0 });
    }
}

} // namespace kov::web
