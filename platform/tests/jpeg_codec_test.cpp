/*
 * Decodes stored pictures and compares them with reference frames, then encodes frames and decodes
 * them back, judging both by the mean difference per byte. Other tests reuse one JpegPicture for
 * several decodes, to show that no pixels, sizes or comments of an earlier picture survive. Cut,
 * altered or oversized input must end in an InvalidArgument error whose message names the reason
 * where one is given. The helpers read JPEG headers on their own, so the checks on sampling and
 * declared size do not depend on the codec under test.
 */
#include "platform/jpeg_codec.h"
#include "platform/tests/test_pictures.h"
#include "tests/support/hostile_jpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

using namespace kov::platform;
using namespace kov::testing;

namespace {

struct DecodeCase {
    const char* picture;
    const char* reference; // the pattern as ffmpeg drew (and for large pictures scaled) it
    int width;
    int height;
    int denominator;
    // Mean difference per byte. Most of it is the 2x2 colour subsampling at
    // the pattern's sharp colour edges; the pattern upside down differs by
    // about 20, with red and blue swapped by about 110.
    double tolerance;
};

// GoogleTest prints the parameter of a failing case through this operator; without it the case
// would appear as raw bytes.
std::ostream& operator<<(std::ostream& out, const DecodeCase& c) { return out << c.picture; }

class JpegDecode : public ::testing::TestWithParam<DecodeCase> { };

bool padding_is_zero(const Frame& frame)
{
    // A pixel takes three bytes, so a row of 321 pixels uses 963 and the rest up to stride() is
    // padding. A row without padding gives an empty range and passes.
    size_t used = size_t(frame.width) * 3;
    for (int y = 0; y < frame.height; ++y) {
        if (std::any_of(frame.row(y) + used, frame.row(y) + frame.stride(), [](uint8_t b) { return b != 0; }))
            return false;
    }
    return true;
}

// The frame of a greyscale picture has equal blue, green and red; its
// reference is the pattern's luma.
Frame luma_of(const Frame& colour)
{
    Frame grey = Frame::black(colour.width, colour.height);
    for (int y = 0; y < colour.height; ++y) {
        for (int x = 0; x < colour.width; ++x) {
            const uint8_t* p = colour.row(y) + 3 * x;
            // The weights for blue, green and red add up to 1000, and the 500 rounds to nearest.
            // Pure red gives (299 * 255 + 500) / 1000 = 76, and white stays 255.
            auto luma = uint8_t((114 * p[0] + 587 * p[1] + 299 * p[2] + 500) / 1000);
            std::fill_n(grey.row(y) + 3 * x, 3, luma);
        }
    }
    return grey;
}

// The sampling factors of each component, from the picture's frame header.
std::vector<std::pair<int, int>> sampling_factors(const std::vector<uint8_t>& jpeg)
{
    // The walk starts behind the two-byte start marker. Each segment is 0xFF, a marker byte and a
    // big-endian length that counts its own two bytes but not the marker, so the next segment lies
    // 2 + length further on.
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        uint8_t marker = jpeg[at + 1];
        size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        // 0xC0 opens a baseline frame header and 0xC2 a progressive one; other segments are
        // skipped.
        if (marker == 0xC0 || marker == 0xC2) {
            std::vector<std::pair<int, int>> factors;
            // Marker, length, precision, height and width take nine bytes, so the component count
            // is at offset 9. Three bytes per component follow: id, sampling, table number. A
            // sampling byte of 0x21 splits into horizontal 2 and vertical 1.
            int components = jpeg[at + 9];
            for (int i = 0; i < components; ++i) {
                uint8_t sampling = jpeg[at + 10 + 3 * i + 1];
                factors.emplace_back(sampling >> 4, sampling & 15);
            }
            return factors;
        }
        at += 2 + length;
    }
    // Without a frame header the list is empty, which fails a caller's comparison with the
    // expected factors.
    return {};
}

// The offset of the frame header's height field.
size_t frame_header_size_offset(const std::vector<uint8_t>& jpeg)
{
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        // Marker, length and precision fill the first five bytes. The height follows at offset 5
        // and the width at offset 7, two bytes each.
        if (jpeg[at + 1] == 0xC0 || jpeg[at + 1] == 0xC2)
            return at + 5;
        at += 2 + (size_t(jpeg[at + 2]) << 8 | jpeg[at + 3]);
    }
    // ADD_FAILURE marks the test as failed but lets it run on, so a value still has to be
    // returned.
    ADD_FAILURE() << "no frame header";
    return 0;
}

} // namespace

TEST_P(JpegDecode, ComesOutInTheFrameLayoutCloseToThePattern)
{
    const DecodeCase& c = GetParam();
    auto picture = decode_jpeg(read_test_picture(c.picture));
    ASSERT_TRUE(picture) << picture.error().message;
    EXPECT_EQ(picture->frame.width, c.width);
    EXPECT_EQ(picture->frame.height, c.height);
    // Large pictures come out reduced: 1600 x 1200 with denominator 2 becomes 800 x 600, and 1700
    // x 1300 with denominator 4 becomes 425 x 325.
    EXPECT_EQ(picture->scale_denominator, c.denominator);
    // The pictures' sizes divide evenly.
    EXPECT_EQ(picture->source_width, c.width * c.denominator);
    EXPECT_EQ(picture->source_height, c.height * c.denominator);
    EXPECT_EQ(picture->frame.pixels.size(), frame_size(c.width, c.height));
    EXPECT_TRUE(padding_is_zero(picture->frame));

    Frame reference = read_ppm_frame(c.reference);
    // The file name selects the comparison. The grey picture shares its colour reference with the
    // other 321 x 241 pictures, so that reference is reduced to luma first.
    bool greyscale = std::string(c.picture).starts_with("grey");
    if (greyscale)
        reference = luma_of(reference);
    auto difference = compare_frames(picture->frame, reference);
    EXPECT_LE(difference.mean, c.tolerance) << difference;
}

// The grey picture gets a tighter tolerance than the others of its size because it has no
// subsampled colour to lose.
INSTANTIATE_TEST_SUITE_P(Pictures, JpegDecode,
    ::testing::Values(DecodeCase { "baseline_321x241.jpg", "source_321x241.ppm", 321, 241, 1, 4.0 },
        DecodeCase { "progressive_321x241.jpg", "source_321x241.ppm", 321, 241, 1, 4.0 },
        DecodeCase { "grey_321x241.jpg", "source_321x241.ppm", 321, 241, 1, 1.5 },
        DecodeCase { "ffmpeg_322x242.jpg", "source_322x242.ppm", 322, 242, 1, 4.0 },
        DecodeCase { "large_1600x1200.jpg", "scaled_1600x1200_to_800x600.ppm", 800, 600, 2, 2.0 },
        DecodeCase { "large_progressive_1700x1300.jpg", "scaled_1700x1300_to_425x325.ppm", 425, 325, 4, 2.0 }));

TEST(JpegDecodeInto, ReusesThePictureAndItsMemoryFrameAfterFrame)
{
    JpegPicture picture;
    ASSERT_TRUE(decode_jpeg(read_test_picture("large_1600x1200.jpg"), picture));
    const uint8_t* memory = picture.frame.pixels.data();
    // The second picture is smaller than the first, so its pixels fit in the memory already held
    // and the address must not change. Bytes of the larger picture could linger there, which is
    // why the padding is checked again.
    ASSERT_TRUE(decode_jpeg(read_test_picture("comments_321x241.jpg"), picture));
    EXPECT_EQ(picture.frame.width, 321);
    EXPECT_EQ(picture.frame.pixels.data(), memory);
    EXPECT_TRUE(padding_is_zero(picture.frame));
    EXPECT_EQ(picture.comments, (std::vector<std::string> { "first comment", "second comment" }));
    EXPECT_LE(compare_frames(picture.frame, read_ppm_frame("source_321x241.ppm")).mean, 4.0);

    ASSERT_TRUE(decode_jpeg(read_test_picture("baseline_321x241.jpg"), picture));
    // The comments of the picture before must be gone, not merely added to.
    EXPECT_TRUE(picture.comments.empty());

    // A hundred bytes of 0x55 hold no start marker, so the decode fails, and the failure must also
    // clear the good picture decoded just before.
    EXPECT_FALSE(decode_jpeg(std::vector<uint8_t>(100, 0x55), picture));
    EXPECT_EQ(picture.frame.width, 0);
    EXPECT_TRUE(picture.frame.pixels.empty());
}

// A picture decoded in one kind after another: only the kind asked for holds
// pixels, a grey frame reused for a picture of its size gives what a fresh
// decode gives, and a failure leaves neither kind with a size.
TEST(JpegDecodeInto, OnlyTheKindDecodedHoldsPixelsAndAFailureLeavesNone)
{
    const std::vector<uint8_t> large = read_test_picture("large_1600x1200.jpg");
    const std::vector<uint8_t> small = read_test_picture("baseline_321x241.jpg");
    const std::vector<uint8_t> broken(100, 0x55);
    enum class Kind { Colour, Grey };
    struct Step {
        Kind kind;
        // Points into the vectors above, which must outlive the steps; nullptr stands for empty
        // input.
        const std::vector<uint8_t>* bytes;
        int width; // 0: the decode fails
        int height;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases {
        { "grey after colour", { { Kind::Colour, &large, 800, 600 }, { Kind::Grey, &small, 321, 241 } } },
        { "colour after grey", { { Kind::Grey, &large, 800, 600 }, { Kind::Colour, &small, 321, 241 } } },
        { "grey again, the same size", { { Kind::Grey, &small, 321, 241 }, { Kind::Grey, &small, 321, 241 } } },
        { "grey, smaller, then larger", { { Kind::Grey, &large, 800, 600 }, { Kind::Grey, &small, 321, 241 }, { Kind::Grey, &large, 800, 600 } } },
        { "broken after grey", { { Kind::Grey, &small, 321, 241 }, { Kind::Grey, &broken, 0, 0 } } },
        { "empty after grey", { { Kind::Grey, &small, 321, 241 }, { Kind::Grey, nullptr, 0, 0 } } },
        { "broken colour after grey", { { Kind::Grey, &small, 321, 241 }, { Kind::Colour, &broken, 0, 0 } } },
        { "grey after a failure", { { Kind::Grey, &broken, 0, 0 }, { Kind::Grey, &small, 321, 241 } } },
    };
    for (const auto& c : cases) {
        // One picture serves all steps of a case, since what an earlier step leaves behind is the
        // thing under test.
        JpegPicture picture;
        for (const Step& step : c.steps) {
            const std::vector<uint8_t> nothing;
            const std::vector<uint8_t>& bytes = step.bytes ? *step.bytes : nothing;
            const bool grey = step.kind == Kind::Grey;
            const bool decoded = bool(grey ? decode_jpeg_grey(bytes, picture) : decode_jpeg(bytes, picture));
            ASSERT_EQ(decoded, step.width != 0) << c.what;
            // A failing step has width and height 0, so these expectations cover failures too. The
            // kind not asked for must have size 0 in either case.
            EXPECT_EQ(picture.grey.width, grey ? step.width : 0) << c.what;
            EXPECT_EQ(picture.grey.height, grey ? step.height : 0) << c.what;
            // A grey frame has one byte per pixel and no row padding: 321 x 241 gives exactly
            // 77361 bytes.
            EXPECT_EQ(picture.grey.pixels.size(), grey ? size_t(step.width) * size_t(step.height) : 0u) << c.what;
            EXPECT_EQ(picture.frame.width, grey ? 0 : step.width) << c.what;
            EXPECT_EQ(picture.frame.height, grey ? 0 : step.height) << c.what;
            if (!decoded || !grey)
                EXPECT_TRUE(picture.grey.pixels.empty()) << c.what;
            if (!decoded || grey)
                EXPECT_TRUE(picture.frame.pixels.empty()) << c.what;
            if (decoded && grey) {
                // Decoding the same bytes into a new picture shows up pixels left over from an
                // earlier step, which the size checks would miss.
                JpegPicture fresh;
                ASSERT_TRUE(decode_jpeg_grey(bytes, fresh)) << c.what;
                EXPECT_EQ(picture.grey.pixels, fresh.grey.pixels) << c.what;
            }
        }
    }
}

TEST(JpegDecodeErrors, BrokenTruncatedAndOversizedPicturesGiveAnErrorAndNoCrash)
{
    const std::vector<uint8_t> good = read_test_picture("baseline_321x241.jpg");
    const std::vector<uint8_t> progressive = read_test_picture("progressive_321x241.jpg");
    // The length must not exceed the size of the bytes, because the iterator range is not checked.
    auto cut = [](const std::vector<uint8_t>& bytes, size_t length) { return std::vector<uint8_t>(bytes.begin(), bytes.begin() + length); };
    auto with_size = [&](uint16_t height, uint16_t width) {
        auto bytes = good;
        size_t at = frame_header_size_offset(bytes);
        // The header stores the height before the width, high byte first: a height of 4801
        // (0x12C1) is written as 0x12, 0xC1. The pixel data stays that of the 321 x 241 picture.
        bytes[at] = uint8_t(height >> 8), bytes[at + 1] = uint8_t(height);
        bytes[at + 2] = uint8_t(width >> 8), bytes[at + 3] = uint8_t(width);
        return bytes;
    };
    std::string text = "this is no picture";

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* message_part;
    };
    // Cutting two bytes removes just the end marker. The size 6400 x 4801 is a single line above
    // the largest named in its case.
    const std::vector<Case> cases {
        { "nothing", {}, "empty" },
        { "text", std::vector<uint8_t>(text.begin(), text.end()), "Not a JPEG file" },
        { "only the start marker", { 0xFF, 0xD8 }, "" },
        { "cut inside the headers", cut(good, 300), "" },
        { "cut in the middle of the pixels", cut(good, good.size() / 2), "Premature end" },
        { "cut before the last line", cut(good, good.size() - 40), "Premature end" },
        { "without its end marker", cut(good, good.size() - 2), "Premature end" },
        { "progressive, cut in its scans", cut(progressive, progressive.size() * 2 / 3), "Premature end" },
        { "larger than 6400 x 4800", with_size(4801, 6400), "too large" },
        { "no lines", with_size(0, 321), "" },
    };
    for (const auto& c : cases) {
        auto picture = decode_jpeg(c.bytes);
        ASSERT_FALSE(picture) << c.what;
        EXPECT_EQ(picture.error().code, ErrorCode::InvalidArgument) << c.what;
        // An empty message_part is found in every string, so those cases check the error code
        // alone.
        EXPECT_NE(picture.error().message.find(c.message_part), std::string::npos) << c.what << ": " << picture.error().message;
    }
}

// What only an attacker sends is refused by a limit, early, and the same
// bytes decode when the limit allows them: the limit refused them, not damage.
TEST(JpegDecodeLimits, HostilePicturesAreRefusedByTheirLimit)
{
    const std::vector<uint8_t> baseline = read_test_picture("baseline_321x241.jpg");
    const std::vector<uint8_t> progressive = read_test_picture("progressive_321x241.jpg");
    // The ull suffix makes the product 64 bits wide; it comes to 30,720,000 pixels.
    const JpegDecodeLimits generous { .max_scans = 1000, .max_source_pixels = 6400ull * 4800, .max_memory = 0 };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* message_part;
        std::optional<JpegDecodeLimits> allowed_by; // decodes under these limits
        // Left out by most cases, which then decode under the default limits. The memory case
        // turns this round: it fails under a cap of 2 MiB and is allowed by the defaults.
        JpegDecodeLimits limits {};
    };
    const std::vector<Case> cases {
        { "100 valid progressive scans", read_test_picture("many_scans_321x241.jpg"), "progressive scans", generous },
        { "the last scan repeated 100 times", with_last_scan_repeated(progressive, 100), "progression", std::nullopt },
        { "the last scan repeated once", with_last_scan_repeated(progressive, 1), "progression", std::nullopt },
        { "4097 x 2160 declared", with_declared_size(baseline, 4097, 2160), "more pixels", std::nullopt },
        { "6400 x 4800 declared over a tiny body", with_declared_size(progressive, 6400, 4800), "more pixels", std::nullopt },
        { "progressive beyond the memory cap", read_test_picture("large_progressive_1700x1300.jpg"), "decoder memory",
            JpegDecodeLimits {}, JpegDecodeLimits { .max_memory = 2L * 1024 * 1024 } },
        { "no bytes", {}, "empty", std::nullopt },
        { "cut in its scans", cut_to(progressive, progressive.size() / 2), "Premature end", std::nullopt },
        { "a comment that lies about its length", with_lying_comment(baseline), "", std::nullopt },
    };
    for (const auto& c : cases) {
        auto picture = decode_jpeg(c.bytes, c.limits);
        ASSERT_FALSE(picture) << c.what;
        EXPECT_EQ(picture.error().code, ErrorCode::InvalidArgument) << c.what;
        EXPECT_NE(picture.error().message.find(c.message_part), std::string::npos) << c.what << ": " << picture.error().message;
        // Cases with std::nullopt claim only the refusal and get no second decode.
        if (c.allowed_by) {
            auto allowed = decode_jpeg(c.bytes, *c.allowed_by);
            EXPECT_TRUE(allowed) << c.what << ": " << allowed.error().message;
        }
    }
}

TEST(JpegDecodeErrors, DamagedPixelDataDecodesOrFailsWithoutReadingOutOfBounds)
{
    const std::vector<uint8_t> good = read_test_picture("progressive_321x241.jpg");
    // Each round damages one run of up to 64 bytes in a fresh copy. The runs start at 700 and lie
    // 997 bytes apart, and the last two bytes, the end marker, stay as they are.
    for (size_t at = 700; at < good.size() - 2; at += 997) {
        auto bytes = good;
        // This changes every byte it touches: b * 31 + 7 equals b modulo 256 only if 30 * b + 7 is
        // divisible by 256, and that sum is odd. 0xFF, for example, becomes 0xE8.
        for (size_t i = at; i < std::min(bytes.size() - 2, at + 64); ++i)
            bytes[i] = uint8_t(bytes[i] * 31 + 7);
        auto picture = decode_jpeg(bytes);
        // Either outcome is accepted, but a frame that is handed out must have enough pixels for
        // its stated size.
        if (picture) {
            EXPECT_TRUE(picture->frame.view().holds_its_size());
        }
    }
}

TEST(JpegEncode, QualitiesWithTwoByTwoColourSubsamplingDecodeBackWithinTolerance)
{
    Frame source = read_ppm_frame("source_321x241.ppm");
    struct Case {
        int quality;
        double tolerance;
    };
    // The start values let the first quality pass. After that each step must give a larger file
    // and a smaller difference, so the qualities have to be listed in rising order.
    size_t previous_size = 0;
    double previous_difference = 1e9;
    for (auto [quality, tolerance] : std::array<Case, 4> { { { 10, 10.0 }, { 50, 6.0 }, { 75, 4.5 }, { 95, 3.5 } } }) {
        auto encoded = encode_jpeg(source, quality);
        ASSERT_TRUE(encoded) << encoded.error().message;
        // Factors of 2x2 for the first component and 1x1 for the other two mean that colour is
        // stored at half the resolution in both directions.
        EXPECT_EQ(sampling_factors(*encoded), (std::vector<std::pair<int, int>> { { 2, 2 }, { 1, 1 }, { 1, 1 } })) << "quality " << quality;
        auto decoded = decode_jpeg(*encoded);
        ASSERT_TRUE(decoded) << decoded.error().message;
        auto difference = compare_frames(decoded->frame, source);
        EXPECT_LE(difference.mean, tolerance) << "quality " << quality << ": " << difference;
        EXPECT_GT(encoded->size(), previous_size) << "quality " << quality;
        EXPECT_LT(difference.mean, previous_difference) << "quality " << quality;
        previous_size = encoded->size();
        previous_difference = difference.mean;
    }
}

TEST(JpegEncode, CommentsTravelInTheirOwnMarker)
{
    Frame source = read_ppm_frame("source_322x242.ppm");
    // The explicit length carries the zero bytes into the string; without it the string would end
    // after its first byte.
    std::string sealed("\x01\x00\xff binary \x00 block", 17);
    auto encoded = encode_jpeg(source, 75, sealed);
    ASSERT_TRUE(encoded);
    auto decoded = decode_jpeg(*encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->comments, std::vector<std::string> { sealed });

    // Tests both sides of the boundary: a comment of exactly kMaxJpegComment bytes comes back
    // whole, and one byte more is refused rather than cut short.
    std::string longest(kMaxJpegComment, 'c');
    auto with_longest = encode_jpeg(source, 75, longest);
    ASSERT_TRUE(with_longest);
    EXPECT_EQ(decode_jpeg(*with_longest)->comments, std::vector<std::string> { longest });
    auto too_long = encode_jpeg(source, 75, longest + "c");
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().code, ErrorCode::InvalidArgument);
}

TEST(JpegEncode, FramesWhosePixelsDoNotCoverTheirSizeAreRefused)
{
    Frame frame = Frame::black(16, 16);
    // The view claims 16 x 16 but is one byte short. It borrows the frame's pixels, so the frame
    // must outlive it.
    FrameView short_view { 16, 16, std::span<const uint8_t>(frame.pixels).first(frame.pixels.size() - 1) };
    EXPECT_FALSE(encode_jpeg(short_view, 75));
    EXPECT_FALSE(encode_jpeg(Frame {}, 75));
    // Qualities outside 1..100 are taken as the nearest end.
    EXPECT_TRUE(encode_jpeg(frame, 0));
    EXPECT_TRUE(encode_jpeg(frame, 1000));
}
