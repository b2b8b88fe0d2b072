/*
 * Turns a frame into GIF bytes in two independent steps. diffuse_to_palette() walks the picture
 * top down, picks a palette index per pixel and spreads the colour error through ErrorRows to
 * pixels not yet visited. encode_gif() checks the indices and palette, then feeds giflib the
 * colour table, screen, image and rows in the order the format needs; giflib hands its output to
 * write_to_vector(), which collects it in memory. Both steps must be given the same palette, as
 * the indices mean nothing without it.
 */
#include "platform/gif_codec.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <string>

namespace kov::platform {

namespace {

// Error rows of the diffusion: three channels per pixel, one pixel of margin
// on each side so that the neighbours of the edge pixels need no test.
class ErrorRows {
public:
    explicit ErrorRows(int width)
        : m_current(size_t(width + 2) * 3)
        , m_next(size_t(width + 2) * 3)
    {
    }

    // x may run from -1 to width: for width 4 each row has 18 values, and x = -1 starts at 0, x =
    // 4 at 15.
    int* current(int x) { return &m_current[size_t(x + 1) * 3]; }
    int* next(int x) { return &m_next[size_t(x + 1) * 3]; }

    void advance()
    {
        // The errors gathered for the row below become current; the old row is zeroed because
        // errors are added up in it.
        std::swap(m_current, m_next);
        std::fill(m_next.begin(), m_next.end(), 0);
    }

private:
    std::vector<int> m_current;
    std::vector<int> m_next;
};

size_t nearest_colour(int red, int green, int blue, std::span<const PaletteColour> palette)
{
    size_t best = 0;
    int best_distance = INT32_MAX;
    for (size_t i = 0; i < palette.size(); ++i) {
        int dr = red - palette[i].red;
        int dg = green - palette[i].green;
        int db = blue - palette[i].blue;
        int distance = dr * dr + dg * dg + db * db;
        // The strict comparison gives a tie to the lower index. The largest distance, 3 * 255 *
        // 255 = 195075, fits an int.
        if (distance < best_distance) {
            best_distance = distance;
            best = i;
            if (distance == 0)
                break;
        }
    }
    return best;
}

int write_to_vector(GifFileType* gif, const GifByteType* bytes, int length)
{
    // giflib gets back the full length, since a smaller count would mean a failed write.
    auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
    out->insert(out->end(), bytes, bytes + length);
    return length;
}

Error gif_error(const char* step, int code)
{
    const char* text = GifErrorString(code);
    return make_error(ErrorCode::Io, std::string("GIF writing failed at ") + step + ": " + (text ? text : "unknown error"));
}

} // namespace

IndexedPicture diffuse_to_palette(FrameView frame, std::span<const PaletteColour> palette)
{
    if (palette.empty() || palette.size() > kGifPaletteSize || !frame.holds_its_size())
        return {};
    IndexedPicture picture { frame.width, frame.height, std::vector<uint8_t>(size_t(frame.width) * size_t(frame.height)) };
    ErrorRows errors(frame.width);
    for (int y = 0; y < frame.height; ++y) {
        // The frame's rows are stored bottom-up; the picture runs top down.
        const uint8_t* row = frame.row(frame.height - 1 - y);
        uint8_t* out = picture.indices.data() + size_t(y) * size_t(frame.width);
        for (int x = 0; x < frame.width; ++x) {
            const uint8_t* pixel = row + size_t(x) * kFrameBytesPerPixel;
            int* carried = errors.current(x);
            // Carried errors are sums in sixteenths, divided once here: an error of 10 puts 70 on
            // the right neighbour, which adds 70 / 16 = 4, so 100 becomes 104. Clamping keeps the
            // error passed on within -255 to 255. The frame stores blue first, hence the reversed
            // channel order.
            int wanted[3] = {
                std::clamp(pixel[2] + carried[0] / 16, 0, 255),
                std::clamp(pixel[1] + carried[1] / 16, 0, 255),
                std::clamp(pixel[0] + carried[2] / 16, 0, 255),
            };
            size_t chosen = nearest_colour(wanted[0], wanted[1], wanted[2], palette);
            out[x] = uint8_t(chosen);
            int got[3] = { palette[chosen].red, palette[chosen].green, palette[chosen].blue };
            for (int c = 0; c < 3; ++c) {
                int error = wanted[c] - got[c];
                // The weights 7, 3, 5 and 1 add up to 16, so the whole error is handed on. At the
                // row's ends a share falls into the margin, which is not read.
                errors.current(x + 1)[c] += error * 7;
                errors.next(x - 1)[c] += error * 3;
                errors.next(x)[c] += error * 5;
                errors.next(x + 1)[c] += error;
            }
        }
        errors.advance();
    }
    return picture;
}

Result<std::vector<uint8_t>> encode_gif(const IndexedPicture& picture, std::span<const PaletteColour> palette)
{
    // GIF stores width and height in 16 bits.
    if (picture.width < 1 || picture.height < 1 || picture.width > 0xffff || picture.height > 0xffff
        || picture.indices.size() != size_t(picture.width) * size_t(picture.height))
        return make_error(ErrorCode::InvalidArgument, "a GIF needs a picture of at least one pixel with one index per pixel");
    if (palette.empty() || palette.size() > kGifPaletteSize)
        return make_error(ErrorCode::InvalidArgument, "a GIF palette holds 1 to 256 colours");
    for (uint8_t index : picture.indices) {
        if (index >= palette.size())
            return make_error(ErrorCode::InvalidArgument, "the picture names a colour outside its palette");
    }

    // Entries past the palette stay zero, so the table has its full 256 colours, matching the 8
    // bits per pixel used below.
    std::array<GifColorType, kGifPaletteSize> colours {};
    for (size_t i = 0; i < palette.size(); ++i)
        colours[i] = { palette[i].red, palette[i].green, palette[i].blue };

    std::vector<uint8_t> out;
    int code = 0;
    GifFileType* gif = EGifOpen(&out, write_to_vector, &code);
    if (!gif)
        return gif_error("opening", code);
    ColorMapObject* map = GifMakeMapObject(int(kGifPaletteSize), colours.data());
    auto fail = [&](const char* step) {
        // The code is read before closing, because closing frees gif.
        int step_code = gif->Error;
        GifFreeMapObject(map);
        int ignored = 0;
        EGifCloseFile(gif, &ignored);
        return gif_error(step, step_code);
    };
    if (!map)
        return fail("the colour table");
    EGifSetGifVersion(gif, true);
    // The screen copies the colour table.
    if (EGifPutScreenDesc(gif, picture.width, picture.height, 8, 0, map) == GIF_ERROR)
        return fail("the screen");
    // The null map makes the image use the screen's global table.
    if (EGifPutImageDesc(gif, 0, 0, picture.width, picture.height, false, nullptr) == GIF_ERROR)
        return fail("the image");
    // giflib takes a pointer to writable pixels, so rows go through a copy and the caller's
    // picture stays untouched.
    std::vector<GifPixelType> line(size_t(picture.width));
    for (int y = 0; y < picture.height; ++y) {
        auto begin = picture.indices.begin() + std::ptrdiff_t(y) * picture.width;
        std::copy(begin, begin + picture.width, line.begin());
        if (EGifPutLine(gif, line.data(), picture.width) == GIF_ERROR)
            return fail("a row");
    }
    GifFreeMapObject(map);
    // Closing writes the GIF's trailer through the callback, so out is complete only after this.
    if (EGifCloseFile(gif, &code) == GIF_ERROR)
        return gif_error("closing", code);
    return out;
}

} // namespace kov::platform
