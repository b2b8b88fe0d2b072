// JPEG pictures to and from the frame layout (platform/frame.h), on
// libjpeg-turbo. Decoding takes baseline and progressive, colour and
// greyscale pictures; one wider than 800 or higher than 600 comes out at the
// largest libjpeg scale (1/2, 1/4, 1/8) that fits. Encoding subsamples the
// colour 2x2 (4:2:0). Broken, truncated or oversized input is an error value,
// never a crash or an exit, and so is a picture that would cost more than any
// camera picture honestly does: more progressive scans than a small limit, a
// scan that contradicts the ones before it, more pixels than the largest
// camera picture, or more decoder memory than such a picture needs. Every
// function is thread-safe (no shared state).
#pragma once

#include "platform/frame.h"
#include "platform/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kov::platform {

struct JpegPicture {
    Frame frame;              // the decoded picture in the frame layout
    GreyFrame grey;           // or its brightness alone (decode_jpeg_grey)
    int source_width { 0 };   // the size the picture has in the file
    int source_height { 0 };
    int scale_denominator { 1 }; // 1, 2, 4 or 8: frame = source / denominator, rounded up
    // The picture's comments (COM markers) in file order, as raw bytes: a
    // comment may be text or sealed binary.
    std::vector<std::string> comments;
    // A few decoded lines on their way into the frame, kept for the next picture.
    std::vector<uint8_t> row_buffer;
};

// What a picture may cost the decoder. The defaults admit every picture a
// camera sends (up to 4096 x 2160, progressive with the scans encoders use)
// and refuse, early, what only an attacker sends.
struct JpegDecodeLimits {
    // libjpeg's progressive scripts use 6 (grey) to 10 (colour) scans; tuned
    // encoders a few more.
    int max_scans { 24 };
    // The largest camera picture: 4096 x 2160.
    uint64_t max_source_pixels { 4096ull * 2160 };
    // libjpeg's own memory, the coefficient arrays of a progressive picture
    // above all (a 4096 x 2160 picture with full colour needs 53 MB of them).
    long max_memory { 96L * 1024 * 1024 };
};

// Decodes a picture into `picture`, reusing its memory (for frame loops).
// On failure `picture` holds no frame.
Status decode_jpeg(std::span<const uint8_t> data, JpegPicture& picture, const JpegDecodeLimits& limits = {});
Result<JpegPicture> decode_jpeg(std::span<const uint8_t> data, const JpegDecodeLimits& limits = {});
// The same picture's brightness only, into `picture.grey` (`picture.frame`
// stays empty): libjpeg's greyscale output, the luma of a colour picture,
// which skips the colour components' transform, upsampling and conversion.
// On failure `picture` holds no grey frame.
Status decode_jpeg_grey(std::span<const uint8_t> data, JpegPicture& picture, const JpegDecodeLimits& limits = {});

// The longest comment one COM marker carries.
inline constexpr size_t kMaxJpegComment = 65533;

// Encodes a frame at a quality of 1..100 (values outside are taken as the
// nearest end) with 2x2 colour subsampling. A non-empty comment is written as
// one COM marker after the picture's headers.
Result<std::vector<uint8_t>> encode_jpeg(FrameView frame, int quality, std::string_view comment = {});

} // namespace kov::platform
