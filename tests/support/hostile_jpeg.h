// Pictures an attacker on a camera's network sends, made from good ones: a
// scan repeated, a size the body does not hold, a comment that claims more
// bytes than follow. Shared by the codec's tests, the camera's and the
// benchmarks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kov::testing {

// Where the last scan (SOS) of a picture starts, or 0 when it has none.
inline size_t last_scan_offset(const std::vector<uint8_t>& jpeg)
{
    size_t last = 0;
    for (size_t i = 2; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA)
            last = i;
    }
    return last;
}

// The picture with its last scan (header and data) repeated `times` more
// times before its EOI: a progression that goes over the same coefficients
// again.
inline std::vector<uint8_t> with_last_scan_repeated(const std::vector<uint8_t>& jpeg, int times)
{
    size_t scan = last_scan_offset(jpeg);
    if (scan == 0 || jpeg.size() < 4)
        return jpeg;
    const size_t end = jpeg.size() - 2; // the EOI
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(end));
    for (int k = 0; k < times; ++k)
        out.insert(out.end(), jpeg.begin() + std::ptrdiff_t(scan), jpeg.begin() + std::ptrdiff_t(end));
    out.insert(out.end(), jpeg.begin() + std::ptrdiff_t(end), jpeg.end());
    return out;
}

// The picture with its frame header (SOF0 or SOF2) claiming another size.
inline std::vector<uint8_t> with_declared_size(std::vector<uint8_t> jpeg, uint16_t width, uint16_t height)
{
    size_t at = 2;
    while (at + 9 <= jpeg.size() && jpeg[at] == 0xFF) {
        if (jpeg[at + 1] == 0xC0 || jpeg[at + 1] == 0xC2) {
            jpeg[at + 5] = uint8_t(height >> 8), jpeg[at + 6] = uint8_t(height);
            jpeg[at + 7] = uint8_t(width >> 8), jpeg[at + 8] = uint8_t(width);
            return jpeg;
        }
        at += 2 + (size_t(jpeg[at + 2]) << 8 | jpeg[at + 3]);
    }
    return jpeg;
}

// A comment right after the SOI whose length claims 65535 bytes while the
// picture goes on after a few: everything after it is taken as comment.
inline std::vector<uint8_t> with_lying_comment(const std::vector<uint8_t>& jpeg)
{
    std::vector<uint8_t> out { 0xFF, 0xD8, 0xFF, 0xFE, 0xFF, 0xFF, 'l', 'i', 'e', 's' };
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

inline std::vector<uint8_t> cut_to(const std::vector<uint8_t>& jpeg, size_t length)
{
    return std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(std::min(length, jpeg.size())));
}

} // namespace kov::testing
