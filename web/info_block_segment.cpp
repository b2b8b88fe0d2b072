/*
 * Rewrites a JPEG inside its own buffer so that it carries a sealed text in a comment segment just
 * before the end-of-image marker. add_info_block first strips the comments it finds, then seals
 * the text and inserts the result. Stripping and inserting each check before they write, so a
 * refusal leaves the picture as that step received it.
 */
#include "web/info_block_segment.h"

#include "foundation/info_block_cipher.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace kov::web {

namespace {

constexpr uint8_t kMarker = 0xFF;
constexpr uint8_t kStartOfImage = 0xD8;
constexpr uint8_t kEndOfImage = 0xD9;
constexpr uint8_t kComment = 0xFE;

// The segment's two length bytes and its tag.
constexpr size_t kSegmentHeadSize = 2 + kInfoSegmentTagSize;

// How far past its marker a segment's picture must reach before the walk
// reads its length.
std::optional<size_t> segment_reach(uint8_t marker)
{
    // A marker without a case gives no reach, and the walk then advances by one byte instead of
    // jumping over a segment.
    switch (marker) {
    case 0xC0: // start of frame
    case 0xC4: // Huffman tables
    case 0xDA: // start of scan
    case 0xDB: // quantisation tables
        return 4;
    case 0xE0: // APP0
        return 22;
    case 0xE1: // APP1
        return 10;
    default:
        return std::nullopt;
    }
}

// Big-endian; the value counts its own two bytes but not the marker. Bytes 00 10 give 16, so the
// whole segment takes 18. The caller must know that marker_at + 3 lies inside the picture.
size_t segment_length_at(std::span<const uint8_t> picture, size_t marker_at)
{
    return size_t(picture[marker_at + 2]) << 8 | picture[marker_at + 3];
}

} // namespace

std::optional<size_t> strip_jpeg_comments(std::span<uint8_t> buffer, size_t length)
{
    length = std::min(length, buffer.size());
    std::span<const uint8_t> picture = buffer.first(length);
    // Find the comments first, so that a broken segment later on leaves the
    // picture whole.
    std::vector<std::pair<size_t, size_t>> comments; // start, size
    size_t at = 0;
    while (at + 1 < length) {
        if (picture[at] != kMarker) {
            ++at;
            continue;
        }
        uint8_t marker = picture[at + 1];
        if (marker == kStartOfImage) {
            at += 2;
            continue;
        }
        std::optional<size_t> reach = marker == kComment ? std::optional<size_t>(4) : segment_reach(marker);
        if (!reach || length <= at + *reach) {
            ++at;
            continue;
        }
        size_t segment = segment_length_at(picture, at);
        // A length below 2 would not cover its own field. The subtraction cannot wrap, as at is
        // below length here.
        if (segment < 2 || segment + 2 > length - at)
            return std::nullopt;
        if (marker == kComment)
            comments.emplace_back(at, segment + 2);
        at += segment + 2;
    }

    size_t write = 0;
    size_t read = 0;
    // Slides the kept stretches down over the comments. With 100 bytes and comments at 20 (size
    // 10) and 50 (size 5), 20 bytes move from 30 to 20 and the last 45 from 55 to 40, leaving 85.
    // Source and target may overlap, hence memmove.
    for (auto [start, size] : comments) {
        std::memmove(buffer.data() + write, buffer.data() + read, start - read);
        write += start - read;
        read = start + size;
    }
    std::memmove(buffer.data() + write, buffer.data() + read, length - read);
    return write + length - read;
}

size_t insert_info_segment(std::span<uint8_t> buffer, size_t length, std::span<const uint8_t> sealed)
{
    if (length < 4 || length > buffer.size() || buffer[length - 2] != kMarker || buffer[length - 1] != kEndOfImage)
        return 0;
    if (sealed.size() < kInfoBlockMinimumSize || sealed.size() > kInfoTextBufferSize || sealed.size() % kCipherBlockSize != 0)
        return 0;
    // The extra 2 is the new comment marker; the end marker is already counted in length.
    const size_t grown = length + sealed.size() + kSegmentHeadSize + 2;
    if (grown > buffer.size())
        return 0;
    // Starts on the old end-of-image marker, which is overwritten here and written again after the
    // segment.
    uint8_t* at = buffer.data() + length - 2;
    *at++ = kMarker;
    *at++ = kComment;
    size_t segment_length = sealed.size() + kSegmentHeadSize;
    *at++ = uint8_t(segment_length >> 8);
    *at++ = uint8_t(segment_length);
    std::memcpy(at, kInfoSegmentTag, kInfoSegmentTagSize);
    at += kInfoSegmentTagSize;
    std::memcpy(at, sealed.data(), sealed.size());
    at += sealed.size();
    *at++ = kMarker;
    *at++ = kEndOfImage;
    return grown;
}

size_t add_info_block(std::span<uint8_t> buffer, size_t length, std::string_view text, std::string_view key_text)
{
    std::optional<size_t> stripped = strip_jpeg_comments(buffer, length);
    // Nothing has been moved at this point, so the picture keeps its old comments.
    if (!stripped)
        return std::min(length, buffer.size());
    length = *stripped;
    std::vector<uint8_t> plain(text.begin(), text.end());
    plain.push_back(0);
    std::array<uint8_t, kInfoTextBufferSize> sealed {};
    size_t needed = 0;
    InfoBlockCipher cipher;
    size_t sealed_size = cipher.Seal(plain, key_text, sealed, needed);
    // From here on a failure returns the stripped length, because the comments are already gone
    // from the buffer.
    if (sealed_size == 0)
        return length;
    size_t grown = insert_info_segment(buffer, length, std::span(sealed).first(sealed_size));
    return grown ? grown : length;
}

} // namespace kov::web
