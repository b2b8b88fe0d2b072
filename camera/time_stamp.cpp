/*
 * Builds the time stamp's text and draws it into a frame with FreeType. load() must succeed before
 * draw() has any effect; it keeps the opened face in m_font and its answer in m_loaded. draw()
 * first renders the text into a stamp-sized bitmap counted from the top line, then copies the
 * covered pixels into the bottom-up frame, cutting off what does not fit.
 */
#include "camera/time_stamp.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <array>
#include <cstdio>

namespace kov {

namespace {

constexpr const char* kDayNames[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
constexpr const char* kMonthNames[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov",
    "Dec" };

// The stamp as the drawing sees it: which pixels the text's black background
// covers, and how bright each one is.
struct StampBitmap {
    std::array<uint8_t, kTimeStampWidth * kTimeStampHeight> brightness {};
    // Kept apart from brightness because a background pixel has brightness 0 and must still
    // overwrite the picture, while an uncovered pixel must not.
    std::array<bool, kTimeStampWidth * kTimeStampHeight> painted {};
};

} // namespace

std::string time_stamp_text(std::string_view camera_name, platform::SystemTime time, TimeBase base)
{
    const SystemTimeFields f = system_time_fields(time, base);
    char tail[64];
    // The remainders keep the table indexes in range: May is month 5, (5 + 11) % 12 = 4, the fifth
    // name. snprintf cuts the text at the buffer's size rather than writing past it.
    std::snprintf(tail, sizeof tail, " %s %s %02d %02d:%02d:%02d %s%04d ", kDayNames[f.day_of_week % 7],
        kMonthNames[(f.month + 11) % 12], f.day, f.hour, f.minute, f.second, base == TimeBase::Utc ? "UTC " : "",
        f.year);
    return " " + std::string(camera_name) + tail;
}

struct TimeStampDrawer::Font {
    FT_Library library { nullptr };
    FT_Face face { nullptr };
    // The face goes first, since closing the library also frees its faces and would leave this
    // pointer dangling. The null checks let a half-finished load clean up after itself.
    ~Font()
    {
        if (face)
            FT_Done_Face(face);
        if (library)
            FT_Done_FreeType(library);
    }
};

TimeStampDrawer::TimeStampDrawer(std::string font_path)
    : m_font_path(std::move(font_path))
{
}

// Defined here, where Font is complete, because the unique_ptr has to delete it.
TimeStampDrawer::~TimeStampDrawer() = default;

platform::Status TimeStampDrawer::load()
{
    if (m_loaded)
        return *m_loaded;
    // Held locally until every step has succeeded; an early return frees it and leaves m_font
    // null, which turns draw() into a no-op.
    auto font = std::make_unique<Font>();
    auto fail = [&](std::string why) {
        // The failure is stored as well, so later calls return it without trying the font again.
        m_loaded = platform::make_error(platform::ErrorCode::NotFound,
            "the time-stamp font " + m_font_path + " " + why + "; pictures are stored without the time stamp");
        return *m_loaded;
    };
    if (FT_Init_FreeType(&font->library) != 0)
        return fail("cannot be read (FreeType does not start)");
    if (FT_New_Face(font->library, m_font_path.c_str(), 0, &font->face) != 0)
        return fail("is missing or unreadable");
    // A width of 0 tells FreeType to use the same value as the height.
    if (FT_Set_Pixel_Sizes(font->face, 0, kTimeStampFontPixels) != 0)
        return fail("has no 12-pixel size");
    m_font = std::move(font);
    m_loaded = platform::Status {};
    return *m_loaded;
}

bool TimeStampDrawer::has_font() const
{
    return m_font != nullptr;
}

void TimeStampDrawer::draw(platform::Frame& frame, std::string_view text)
{
    if (!m_font || frame.width < 1 || frame.height < 1 || frame.pixels.size() < platform::frame_size(frame.width, frame.height))
        return;
    FT_Face face = m_font->face;
    StampBitmap stamp;
    // FreeType's metrics are in 1/64 pixel, so the shift by 6 gives whole pixels: 768 becomes 12.
    const int ascender = int(face->size->metrics.ascender >> 6);
    const int cell_height = std::min(kTimeStampHeight, int((face->size->metrics.ascender - face->size->metrics.descender) >> 6));

    // Rows of the stamp are counted from its top line.
    int pen = 0;
    // unsigned char keeps bytes above 127 from turning into negative character codes.
    for (unsigned char c : text) {
        if (pen >= kTimeStampWidth)
            break;
        if (FT_Load_Char(face, c, FT_LOAD_RENDER) != 0)
            continue;
        const FT_GlyphSlot glyph = face->glyph;
        const int advance = int(glyph->advance.x >> 6);
        // Covers the character's whole cell, so a space, which has no bitmap, still gets its black
        // background.
        for (int y = 0; y < cell_height; ++y) {
            for (int x = pen; x < std::min(pen + advance, kTimeStampWidth); ++x)
                stamp.painted[size_t(y * kTimeStampWidth + x)] = true;
        }
        const FT_Bitmap& bitmap = glyph->bitmap;
        for (int row = 0; row < int(bitmap.rows); ++row) {
            const int y = ascender - glyph->bitmap_top + row;
            if (y < 0 || y >= kTimeStampHeight)
                continue;
            for (int column = 0; column < int(bitmap.width); ++column) {
                const int x = pen + glyph->bitmap_left + column;
                if (x < 0 || x >= kTimeStampWidth)
                    continue;
                const size_t at = size_t(y * kTimeStampWidth + x);
                stamp.painted[at] = true;
                // Where neighbouring glyphs overlap the brighter value wins, so a faint edge does
                // not darken a stroke already drawn.
                stamp.brightness[at] = std::max(stamp.brightness[at], bitmap.buffer[row * bitmap.pitch + column]);
            }
        }
        pen += advance;
    }

    // The frame's rows are stored bottom-up: the stamp's top line is the
    // frame's last row.
    const int columns = std::min(kTimeStampWidth, frame.width);
    const int rows = std::min(kTimeStampHeight, frame.height);
    for (int y = 0; y < rows; ++y) {
        uint8_t* line = frame.row(frame.height - 1 - y);
        for (int x = 0; x < columns; ++x) {
            const size_t at = size_t(y * kTimeStampWidth + x);
            if (!stamp.painted[at])
                continue;
            // The same value in each byte of the pixel gives a shade of grey.
            std::fill_n(line + x * platform::kFrameBytesPerPixel, platform::kFrameBytesPerPixel, stamp.brightness[at]);
        }
    }
}

} // namespace kov
