// The GIF palette's quantizer: one table of bitmaps and the palettes and leaf
// counts they must give.
#include "web/octree_quantizer.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kov::web {
namespace {

using Entry = std::array<uint8_t, 4>; // blue, green, red, fourth byte

void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + size_t(i)] = uint8_t(value >> (8 * i));
}

// A packed bitmap: 40-byte header, colour table, rows as the caller gives
// them (already padded).
std::vector<uint8_t> bitmap(int bits, int width, int height, uint32_t colours_used, const std::vector<Entry>& table,
    const std::vector<uint8_t>& rows)
{
    std::vector<uint8_t> out(40);
    put_u32(out, 0, 40);
    put_u32(out, 4, uint32_t(width));
    put_u32(out, 8, uint32_t(height));
    out[12] = 1;
    out[14] = uint8_t(bits);
    put_u32(out, 32, colours_used);
    for (const Entry& entry : table)
        out.insert(out.end(), entry.begin(), entry.end());
    out.insert(out.end(), rows.begin(), rows.end());
    return out;
}

size_t row_length(int bits, int width)
{
    return (size_t(bits) * size_t(width) + 31) / 32 * 4;
}

// A 24-bit bitmap whose pixel (x, y) has the colour the function gives.
std::vector<uint8_t> true_colour(int width, int height, const std::function<Entry(int, int)>& colour_at)
{
    size_t length = row_length(24, width);
    std::vector<uint8_t> rows(length * size_t(height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Entry c = colour_at(x, y);
            uint8_t* at = rows.data() + size_t(y) * length + size_t(x) * 3;
            at[0] = c[0];
            at[1] = c[1];
            at[2] = c[2];
        }
    }
    return bitmap(24, width, height, 0, {}, rows);
}

// 2^bits table entries, all black but the ones given.
std::vector<Entry> table_of(int bits, std::vector<std::pair<int, Entry>> set)
{
    std::vector<Entry> table(size_t(1) << bits);
    for (auto& [index, entry] : set)
        table[size_t(index)] = entry;
    return table;
}

struct QuantizerCase {
    const char* name;
    std::vector<uint8_t> bitmap;
    unsigned max_colours;
    unsigned colour_bits;
    bool accepted;
    size_t min_leaves;
    size_t max_leaves;
    std::optional<std::vector<Entry>> palette; // the leading entries, exactly
};

std::vector<QuantizerCase> quantizer_cases()
{
    // The eight corners of the colour cube, corner k drawn k + 1 times; the
    // walk visits them in the order of k (4 red + 2 green + blue).
    std::vector<Entry> corners;
    for (int k = 0; k < 8; ++k) {
        Entry corner { uint8_t(k & 1 ? 255 : 0), uint8_t(k & 2 ? 255 : 0), uint8_t(k & 4 ? 255 : 0), 0 };
        for (int n = 0; n <= k; ++n)
            corners.push_back(corner);
    }
    std::vector<uint8_t> corner_bitmap = true_colour(int(corners.size()), 1, [&](int x, int) { return corners[size_t(x)]; });

    // Indexed bitmaps with colours-used 0: the table has 2^bits entries.
    Entry grey { 40, 80, 200, 0 };
    Entry blue { 220, 10, 5, 0 };
    std::vector<uint8_t> one_bit_rows(row_length(1, 16) * 2, 0x0f); // 4 black, 4 grey per byte
    std::vector<uint8_t> four_bit_rows(row_length(4, 8) * 2, 0x3c);  // indices 3 and 12 in turn
    std::vector<uint8_t> eight_bit_rows(row_length(8, 4) * 2);
    for (size_t i = 0; i < eight_bit_rows.size(); ++i)
        eight_bit_rows[i] = i % 2 ? 250 : 7;

    return {
        { "one colour gives one exact entry", true_colour(94, 72, [](int, int) { return Entry { 10, 20, 30, 0 }; }), 256, 7, true, 1, 1,
            std::vector<Entry> { { 10, 20, 30, 0 } } },
        { "thousands of colours stay within 256 leaves",
            true_colour(94, 72, [](int x, int y) { return Entry { uint8_t(x * 2), uint8_t(y * 3), uint8_t((x * 7 + y * 5) % 256), 0 }; }), 256, 7,
            true, 250, 256, std::nullopt },
        { "colours differing in the lowest bit share a leaf at 7 bits",
            true_colour(10, 10, [](int x, int) { return x % 2 ? Entry { 200, 150, 100, 0 } : Entry { 201, 151, 101, 0 }; }), 256, 7, true, 1, 1,
            std::vector<Entry> { { 200, 150, 100, 0 } } },
        { "and are two leaves at 8 bits",
            true_colour(10, 10, [](int x, int) { return x % 2 ? Entry { 200, 150, 100, 0 } : Entry { 201, 151, 101, 0 }; }), 256, 8, true, 2, 2,
            std::nullopt },
        { "16-bit bitmaps are refused", bitmap(16, 4, 4, 0, {}, std::vector<uint8_t>(32, 0x55)), 256, 7, false, 0, 0, std::nullopt },
        { "32-bit bitmaps are refused", bitmap(32, 4, 4, 0, {}, std::vector<uint8_t>(64, 0x55)), 256, 7, false, 0, 0, std::nullopt },
        { "a truncated bitmap is refused", bitmap(24, 40, 30, 0, {}, std::vector<uint8_t>(100)), 256, 7, false, 0, 0, std::nullopt },
        { "an index past the colour table is refused", bitmap(8, 4, 1, 2, { grey, blue }, { 0, 1, 5, 0 }), 256, 7, false, 0, 0,
            std::nullopt },
        { "below 16 colours each entry is the weighted mean of neighbouring leaves", corner_bitmap, 4, 8, true, 8, 8,
            std::vector<Entry> { { 170, 0, 0, 0 }, { 145, 255, 0, 0 }, { 139, 0, 255, 0 }, { 136, 255, 255, 0 } } },
        { "a 1-bit bitmap with colours-used 0", bitmap(1, 16, 2, 0, table_of(1, { { 1, grey } }), one_bit_rows), 256, 7, true, 2, 2,
            std::vector<Entry> { { 0, 0, 0, 0 }, grey } },
        { "a 4-bit bitmap with colours-used 0", bitmap(4, 8, 2, 0, table_of(4, { { 3, grey }, { 12, blue } }), four_bit_rows), 256, 7, true, 2,
            2, std::vector<Entry> { blue, grey } },
        { "an 8-bit bitmap with colours-used 0", bitmap(8, 4, 2, 0, table_of(8, { { 7, grey }, { 250, blue } }), eight_bit_rows), 256, 7, true,
            2, 2, std::vector<Entry> { blue, grey } },
    };
}

TEST(OctreeQuantizer, PalettesOfBitmaps)
{
    for (const QuantizerCase& c : quantizer_cases()) {
        SCOPED_TRACE(c.name);
        OctreeQuantizer quantizer(c.max_colours, c.colour_bits);
        EXPECT_EQ(quantizer.ProcessImage(c.bitmap), c.accepted);
        EXPECT_GE(quantizer.leaf_count(), c.min_leaves);
        EXPECT_LE(quantizer.leaf_count(), c.max_leaves);

        std::vector<uint8_t> table(c.max_colours * kPaletteEntryBytes, 0);
        quantizer.SetColourTable(table);
        size_t written = std::min<size_t>(quantizer.leaf_count(), c.max_colours);
        if (c.palette) {
            ASSERT_LE(c.palette->size(), c.max_colours);
            for (size_t i = 0; i < c.palette->size(); ++i) {
                Entry got { table[i * 4], table[i * 4 + 1], table[i * 4 + 2], table[i * 4 + 3] };
                EXPECT_EQ(got, (*c.palette)[i]) << "entry " << i;
            }
            written = c.palette->size();
        }
        // Nothing is written past the palette.
        for (size_t i = written * kPaletteEntryBytes; i < table.size(); ++i)
            ASSERT_EQ(table[i], 0) << "byte " << i;
    }
}

TEST(OctreeQuantizer, FramesCountLikeTheirBitmaps)
{
    // A frame and the 24-bit bitmap of the same pixels give the same palette.
    platform::Frame frame = platform::Frame::black(31, 17);
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x) {
            uint8_t* at = frame.row(y) + size_t(x) * 3;
            at[0] = uint8_t(x * 8);
            at[1] = uint8_t(y * 15);
            at[2] = uint8_t(x * y);
        }
    std::vector<uint8_t> rows(frame.pixels.begin(), frame.pixels.end());

    OctreeQuantizer from_frame(16, 7);
    from_frame.process_frame(frame);
    OctreeQuantizer from_bitmap(16, 7);
    ASSERT_TRUE(from_bitmap.ProcessImage(bitmap(24, frame.width, frame.height, 0, {}, rows)));

    std::vector<uint8_t> a(16 * 4), b(16 * 4);
    from_frame.SetColourTable(a);
    from_bitmap.SetColourTable(b);
    EXPECT_EQ(from_frame.leaf_count(), from_bitmap.leaf_count());
    EXPECT_EQ(a, b);
}

} // namespace
} // namespace kov::web
