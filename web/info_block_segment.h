// The information block in the live pictures served to another installation:
// the text it carries, the JPEG comment segment it travels in, and the walk
// that removes a picture's own comments first. The picture functions work on
// the request's picture buffer as a byte span and are bounded by it: they
// never read or write past the buffer whatever the picture claims.
//
// Segment: FF FE, its length T + 14 big-endian, "KOVRA ALARM" and a zero
// byte, then the sealed block of T bytes; it goes just before the picture's
// end marker FF D9.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kov::web {

inline constexpr char kInfoSegmentTag[] = "KOVRA ALARM";
// The tag and its zero byte.
inline constexpr size_t kInfoSegmentTagSize = sizeof(kInfoSegmentTag);
// The room the text and its sealed block each have.
inline constexpr size_t kInfoTextBufferSize = 2048;
// The request's picture buffer.
inline constexpr size_t kPictureBufferSize = 102400;

// Removes every comment segment of the picture in buffer[0, length) and
// returns the new length. A segment whose length runs past the picture stops
// the walk: nothing, and the picture stays as it was.
std::optional<size_t> strip_jpeg_comments(std::span<uint8_t> buffer, size_t length);

// Writes the segment over the picture's end marker and a new end marker
// after it; returns the grown length, or 0 (the picture untouched) when the
// picture does not end with FF D9, the block is not a sealed size, or the
// grown picture would not fit the buffer.
size_t insert_info_segment(std::span<uint8_t> buffer, size_t length, std::span<const uint8_t> sealed);

// Removes the picture's comments, seals the text (without its zero) with
// the key text and inserts the block. Returns the new length: the stripped
// length when the sealed text would outgrow 2048 bytes or the picture its
// buffer, the length as it was for a picture whose segments run past it.
size_t add_info_block(std::span<uint8_t> buffer, size_t length, std::string_view text, std::string_view key_text);

} // namespace kov::web
