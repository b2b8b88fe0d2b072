/*
 * Feeds hand-built and real JPEG streams to JpegStreamParser and checks that the same pictures
 * come out however the bytes are divided among calls. The builders assemble pictures from
 * segments, parser_cases() pairs each stream with the expected result, feed_in_pieces() runs a
 * stream through a fresh parser and expect_parsed() compares the two. Separate tests cover a small
 * buffer, clear() and real picture files. Pictures are compared byte for byte, so the hand-built
 * ones need correct markers but no decodable image.
 */
#include "camera/jpeg_stream_parser.h"

#include "tests/support/camera_pictures.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace kov {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(const std::string& t) { return Bytes(t.begin(), t.end()); }
Bytes bytes(std::initializer_list<int> values)
{
    Bytes out;
    for (int v : values)
        out.push_back(uint8_t(v));
    return out;
}

// A segment with its length field counting the payload and itself.
Bytes segment(uint8_t marker, const Bytes& payload, std::optional<size_t> claimed_length = std::nullopt)
{
    // The field counts its own two bytes but not the marker: "short" has 5 bytes, so its honest
    // length is 7. A claimed length changes the field alone and the payload keeps its real size;
    // 300 is written 01 2C.
    size_t length = claimed_length.value_or(payload.size() + 2);
    return bytes({ 0xFF, marker, int(length >> 8), int(length & 0xFF) }) + payload;
}

const Bytes kSoi = bytes({ 0xFF, 0xD8 });
const Bytes kEoi = bytes({ 0xFF, 0xD9 });

Bytes headers()
{
    return segment(0xE0, text("JFIF") + bytes({ 0, 1, 1, 0, 0, 1, 0, 1, 0, 0 })) // APP0
        + segment(0xDB, Bytes(65, 0x10))                                          // DQT
        + segment(0xC0, bytes({ 8, 0, 16, 0, 16, 1, 1, 0x11, 0 }))                // SOF0
        + segment(0xC4, Bytes(20, 0x01));                                         // DHT
}

// Entropy-coded data with stuffed zeros, restart markers and a fill byte;
// the stuffed FF 00 D9 must not end the picture.
Bytes scan_data(uint8_t seed)
{
    // The seed is the first entropy-coded byte and tells one picture from another in the
    // comparisons. It must not be 0xFF, which would start a marker.
    return segment(0xDA, bytes({ 1, 1, 0, 0, 0x3F, 0 })) + bytes({ seed, 0x12, 0xFF, 0x00, 0xD9, 0x34, 0xFF, 0xD0, 0x56, 0xFF, 0x00, 0xFF, 0xD1, 0x78 });
}

Bytes picture(uint8_t seed = 1, const Bytes& extra_headers = {})
{
    // Without extra headers this comes to 152 bytes: 2 of SOI, 124 of headers, 24 of scan and 2 of
    // EOI. The small-buffer test relies on that staying below 256.
    return kSoi + headers() + extra_headers + scan_data(seed) + kEoi;
}

// The zero after the tag is part of what marks a sealed block; without it the same text is a plain
// comment.
Bytes sealed_comment(const Bytes& block) { return segment(0xFE, text("KOVRA ALARM") + bytes({ 0 }) + block); }

struct ExpectedPicture {
    Bytes bytes;
    std::optional<JpegComment> comment;
};

struct ParserCase {
    const char* name;
    Bytes input;
    std::vector<ExpectedPicture> pictures;
    size_t left_over;
    int unknown_markers { 0 };
};

JpegComment text_comment(const std::string& t) { return { JpegComment::Kind::Text, text(t) }; }

std::vector<ParserCase> parser_cases()
{
    std::vector<ParserCase> cases;
    cases.push_back({ "one picture", picture(), { { picture(), {} } }, 0 });
    cases.push_back({ "two pictures at once", picture(1) + picture(2), { { picture(1), {} }, { picture(2), {} } }, 0 });
    cases.push_back({ "garbage before, between and after", text("--boundary\r\n\r\n") + picture(1) + text("\r\n--b\r\n") + bytes({ 0xFF, 0xD9, 0xFF }) + picture(2) + text("tail"),
        { { picture(1), {} }, { picture(2), {} } }, 0 });
    {
        // A thumbnail picture inside APP1 is stepped over with its segment.
        Bytes exif = segment(0xE1, text("Exif") + bytes({ 0, 0 }) + picture(7));
        cases.push_back({ "EXIF thumbnail", picture(1, exif), { { picture(1, exif), {} } }, 0 });
    }
    {
        Bytes with_comment = picture(1, segment(0xFE, text("hello camera")));
        cases.push_back({ "plain comment", with_comment, { { with_comment, text_comment("hello camera") } }, 0 });
        Bytes zero = picture(1, segment(0xFE, text("up to") + bytes({ 0 }) + text("not this")));
        cases.push_back({ "comment ends at a zero", zero, { { zero, text_comment("up to") } }, 0 });
        Bytes two = picture(1, segment(0xFE, text("first")) + segment(0xFE, text("second")));
        cases.push_back({ "last comment of a picture wins", two, { { two, text_comment("second") } }, 0 });
        Bytes short_tag = picture(1, segment(0xFE, text("KOVRA ALARM")));
        cases.push_back({ "tag without its zero is plain text", short_tag, { { short_tag, text_comment("KOVRA ALARM") } }, 0 });
    }
    {
        Bytes block = bytes({ 9, 8, 7, 0xFF, 0xD9, 6 });
        // The expected bytes are picture(3) without the comment segment, and the comment holds the
        // block without tag or zero. The FF D9 inside the block must not end the picture, so the
        // segment has to be stepped over by its length.
        cases.push_back({ "sealed block is taken out", picture(3, sealed_comment(block)),
            { { picture(3), JpegComment { JpegComment::Kind::SealedBlock, block } } }, 0 });
        cases.push_back({ "empty sealed block", picture(3, sealed_comment({})), { { picture(3), JpegComment { JpegComment::Kind::SealedBlock, {} } } }, 0 });
        // Every block is taken out, the plain comment between them stays.
        Bytes plain = segment(0xFE, text("between"));
        Bytes other = bytes({ 1, 2, 3 });
        cases.push_back({ "two sealed blocks around a plain comment", picture(4, sealed_comment(block) + plain + sealed_comment(other)),
            { { picture(4, plain), JpegComment { JpegComment::Kind::SealedBlock, other } } }, 0 });
    }
    {
        // The comment claims 300 bytes: it swallows its own end and the next
        // picture, the scan lands in garbage, and the stream recovers at the
        // picture after.
        Bytes lying = kSoi + segment(0xFE, text("short"), 300) + kEoi;
        // Counted from the length field, the 300 bytes cover the field and text (7), the EOI (2),
        // picture(2) (152) and 139 of the zeros. A zero then stands where a marker must begin, so
        // the parser gives the picture up. The 161 zeros left over keep that point clear of
        // picture(3).
        Bytes input = lying + picture(2) + Bytes(300, 0x00) + picture(3);
        cases.push_back({ "lying comment length", input, { { picture(3), {} } }, 0 });
        // A length of 1 cannot be true, since the field alone takes two bytes.
        Bytes too_short = kSoi + segment(0xFE, {}, 1) + kEoi;
        cases.push_back({ "length below two", too_short + picture(4), { { picture(4), {} } }, 0 });
    }
    {
        // This scan has no EOI. A new SOI within it shows that the picture was cut off, so only
        // the new one is delivered; with nothing behind it the parser cannot tell yet and keeps
        // all the bytes.
        Bytes truncated = kSoi + headers() + segment(0xDA, bytes({ 1, 1, 0, 0, 0x3F, 0 })) + bytes({ 1, 2, 3 });
        cases.push_back({ "truncated picture, then a new one", truncated + picture(5), { { picture(5), {} } }, 0 });
        cases.push_back({ "truncated picture waits for more", truncated, {}, truncated.size() });
    }
    cases.push_back({ "garbage only", text("HTTP/1.0 200 OK\r\n\r\nnothing") + bytes({ 0xFF, 0xD9, 0x00 }), {}, 0 });
    // The FF may be the first half of an SOI whose D8 comes with the next feed.
    cases.push_back({ "a last FF is kept", text("garbage") + bytes({ 0xFF }), {}, 1 });
    {
        Bytes fill = kSoi + bytes({ 0xFF, 0xFF }) + headers() + bytes({ 0xFF }) + scan_data(1) + bytes({ 0xFF, 0xFF }) + kEoi;
        cases.push_back({ "fill bytes", fill, { { fill, {} } }, 0 });
    }
    {
        // A progressive picture: scans with tables between them, and the frame
        // and application segments the cameras are not expected to send.
        Bytes progressive = kSoi + segment(0xC2, bytes({ 8, 0, 16, 0, 16, 1, 1, 0x11, 0 })) + segment(0xE2, text("ICC")) + scan_data(1)
            + segment(0xC4, Bytes(20, 2)) + scan_data(2) + kEoi;
        // The 2 counts the C2 frame header and the E2 segment; the C4 table between the scans is a
        // known marker and adds nothing.
        cases.push_back({ "progressive scans", progressive, { { progressive, {} } }, 0, 2 });
    }
    return cases;
}

struct Parsed {
    std::vector<JpegPicture> pictures;
    int unknown_markers { 0 };
    size_t left_over { 0 };
};

// The cuts are offsets from the start of the input and must ascend, as each feed runs from the
// last cut to the next. The rest goes in a final feed: cuts at 3 and 10 in 20 bytes give feeds of
// 3, 7 and 10, and no cuts give one feed.
Parsed feed_in_pieces(const Bytes& input, const std::vector<size_t>& cuts, size_t capacity = kReceiveBufferSize)
{
    JpegStreamParser parser(capacity);
    Parsed parsed;
    size_t from = 0;
    auto take = [&](size_t to) {
        JpegParseOutcome outcome = parser.feed(std::span<const uint8_t>(input).subspan(from, to - from));
        for (auto& p : outcome.pictures)
            parsed.pictures.push_back(std::move(p));
        parsed.unknown_markers += outcome.unknown_markers;
        EXPECT_LT(parser.buffered(), parser.capacity());
        from = to;
    };
    for (size_t cut : cuts)
        take(cut);
    take(input.size());
    parsed.left_over = parser.buffered();
    return parsed;
}

void expect_parsed(const ParserCase& c, const Parsed& parsed, const std::string& how)
{
    SCOPED_TRACE(std::string(c.name) + ", " + how);
    // The assertion leaves this function when the counts differ, which keeps the loop within both
    // vectors.
    ASSERT_EQ(parsed.pictures.size(), c.pictures.size());
    for (size_t i = 0; i < c.pictures.size(); ++i) {
        EXPECT_EQ(parsed.pictures[i].bytes, c.pictures[i].bytes) << "picture " << i;
        EXPECT_EQ(parsed.pictures[i].comment, c.pictures[i].comment) << "comment of picture " << i;
    }
    EXPECT_EQ(parsed.left_over, c.left_over);
    EXPECT_EQ(parsed.unknown_markers, c.unknown_markers);
}

class JpegStreamParserCases : public ::testing::TestWithParam<ParserCase> { };

TEST_P(JpegStreamParserCases, CutsTheSamePicturesHoweverTheBytesArrive)
{
    const ParserCase& c = GetParam();
    expect_parsed(c, feed_in_pieces(c.input, {}), "at once");
    // The splits also fall between an FF and its marker code, inside length fields and inside the
    // sealed tag. The loop ends at the first failing split, so one fault does not fill the log.
    for (size_t cut = 1; cut < c.input.size(); ++cut) {
        expect_parsed(c, feed_in_pieces(c.input, { cut }), "split at " + std::to_string(cut));
        if (::testing::Test::HasFailure())
            return;
    }
    std::vector<size_t> every_byte;
    for (size_t cut = 1; cut < c.input.size(); ++cut)
        every_byte.push_back(cut);
    expect_parsed(c, feed_in_pieces(c.input, every_byte), "byte by byte");
}

INSTANTIATE_TEST_SUITE_P(Streams, JpegStreamParserCases, ::testing::ValuesIn(parser_cases()), [](const auto& info) {
    // GoogleTest wants letters, digits and underscores here, so "one picture" becomes one_picture.
    // Names must stay unique after this, so two cases may not differ in punctuation alone.
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
});

TEST(JpegStreamParser, PictureLargerThanTheBufferIsDroppedAndTheStreamGoesOn)
{
    // The extra segment takes 504 bytes and brings this picture to 656, too many for the 256-byte
    // buffer, while the 152 of picture(2) and picture(3) fit. The last piece size feeds all 1616
    // bytes in one call, so a single feed may exceed the buffer too.
    Bytes large = picture(1, segment(0xE1, Bytes(500, 0x20)));
    Bytes input = large + picture(2) + large + picture(3);
    for (size_t piece : { size_t(1), size_t(7), size_t(64), input.size() }) {
        std::vector<size_t> cuts;
        for (size_t at = piece; at < input.size(); at += piece)
            cuts.push_back(at);
        Parsed parsed = feed_in_pieces(input, cuts, 256);
        ASSERT_EQ(parsed.pictures.size(), 2u) << "pieces of " << piece;
        EXPECT_EQ(parsed.pictures[0].bytes, picture(2));
        EXPECT_EQ(parsed.pictures[1].bytes, picture(3));
    }
}

TEST(JpegStreamParser, ClearForgetsAPictureUnderWay)
{
    JpegStreamParser parser;
    Bytes whole = picture(1);
    (void)parser.feed(std::span<const uint8_t>(whole).first(whole.size() / 2));
    EXPECT_GT(parser.buffered(), 0u);
    parser.clear();
    EXPECT_EQ(parser.buffered(), 0u);
    // The second half holds an EOI but no SOI, so it yields a picture only if the first 76 bytes
    // were still remembered.
    JpegParseOutcome outcome = parser.feed(std::span<const uint8_t>(whole).subspan(whole.size() / 2));
    EXPECT_TRUE(outcome.pictures.empty());
}

// Real pictures as ffmpeg and jpegtran wrote them, one after another in a
// stream, read in pieces of several sizes: every picture comes out whole,
// the EXIF picture at its own end and not at its thumbnail's.
TEST(JpegStreamParser, CutsRealPicturesWhole)
{
    const std::vector<std::string> names { "baseline_640x480.jpg", "exif_800x600.jpg", "progressive_640x480.jpg", "grey_640x480.jpg",
        "baseline_800x600.jpg" };
    Bytes stream;
    std::vector<Bytes> files;
    for (const auto& name : names) {
        files.push_back(testing::read_camera_picture(name));
        stream = stream + text("--frame\r\nContent-Type: image/jpeg\r\n\r\n") + files.back() + text("\r\n");
    }
    for (size_t piece : { size_t(1), size_t(997), size_t(4096), stream.size() }) {
        std::vector<size_t> cuts;
        for (size_t at = piece; at < stream.size(); at += piece)
            cuts.push_back(at);
        Parsed parsed = feed_in_pieces(stream, cuts);
        ASSERT_EQ(parsed.pictures.size(), files.size()) << "pieces of " << piece;
        for (size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(parsed.pictures[i].bytes, files[i]) << names[i] << " in pieces of " << piece;
        EXPECT_GT(parsed.unknown_markers, 0) << "the progressive picture's frame header";
    }
}

} // namespace
} // namespace kov
