// The request parsers on their own: the head reader (whole and split at every
// byte), the percent-decoder and Base64Decoder.
#include "web/base64_decoder.h"
#include "web/request_reader.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kov::web {
namespace {

using Outcome = RequestReader::Outcome;

// One row: the bytes to feed and what the reader must make of them. The fields after `outcome` are
// compared only if expect_case gets past its two early returns.
struct ReaderCase {
    const char* name;
    std::string bytes;
    Outcome outcome;
    std::string method;
    std::string address;
    std::string query;
    std::string version;
    std::map<std::string, std::string> headers;
};

// The fixed parts take 19 and 4 bytes, so `size` - 23 filler bytes go between them. `size` must be
// at least 23, because the unsigned subtraction would wrap below that.
std::string head_of_size(size_t size)
{
    // "GET / HTTP/1.0\r\nX: aaaa...\r\n\r\n" of exactly `size` bytes.
    std::string start = "GET / HTTP/1.0\r\nX: ";
    std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'a') + end;
}

// `lines` leaves out the request line and the closing blank line. The names H0, H1 and so on all
// differ, so no header replaces another.
std::string head_with_lines(size_t lines)
{
    std::string head = "GET / HTTP/1.0\r\n";
    for (size_t i = 0; i < lines; ++i)
        head += "H" + std::to_string(i) + ": v\r\n";
    return head + "\r\n";
}

std::vector<ReaderCase> reader_cases()
{
    const std::string big(kMaxHeadBytes, 'a');
    // The rows with a NUL give std::string an explicit length, 21 or 31, because a plain literal
    // would end at the NUL. Where a "b" follows \x1b or \x7f the literal is split, as the "b"
    // would otherwise be read as one more hex digit of the escape.
    return {
        { "plain", "GET /a/b.html?x=1&y HTTP/1.1\r\nHost: h\r\n\r\n", Outcome::Complete, "GET", "/a/b.html", "x=1&y", "HTTP/1.1", { { "host", "h" } } },
        { "bare_lf_and_cr_dropped", "GET /a\rb HTTP/1.0\nA:\r 1\n\n", Outcome::Complete, "GET", "/ab", "", "HTTP/1.0", { { "a", "1" } } },
        { "leading_white_space", "GET    /x     HTTP/1.0\r\nName:   \t value\r\n\r\n", Outcome::Complete, "GET", "/x", "", "HTTP/1.0", { { "name", "value" } } },
        { "no_version", "GET /x\r\n\r\n", Outcome::Complete, "GET", "/x", "", "", {} },
        { "request_line_without_space", "GET\r\nA: b\r\n\r\n", Outcome::Complete, "", "", "", "", { { "a", "b" } } },
        { "header_without_colon_ignored", "GET / HTTP/1.0\r\nno colon\r\nB: c\r\n\r\n", Outcome::Complete, "GET", "/", "", "HTTP/1.0", { { "b", "c" } } },
        { "repeated_header_last_wins", "GET / HTTP/1.0\r\nX-A: 1\r\nx-a: 2\r\n\r\n", Outcome::Complete, "GET", "/", "", "HTTP/1.0", { { "x-a", "2" } } },
        { "tab_in_value_kept", "GET / HTTP/1.0\r\nA: b\tc\r\n\r\n", Outcome::Complete, "GET", "/", "", "HTTP/1.0", { { "a", "b\tc" } } },
        { "head_of_16_kib", head_of_size(kMaxHeadBytes), Outcome::Complete, "GET", "/", "", "HTTP/1.0", { { "x", std::string(kMaxHeadBytes - 23, 'a') } } },
        { "head_of_16_kib_and_one", head_of_size(kMaxHeadBytes + 1), Outcome::Malformed, "GET", "/", "", "HTTP/1.0", {} },
        { "100_header_lines", head_with_lines(100), Outcome::Complete, "", "", "", "", {} },
        { "101_header_lines", head_with_lines(101), Outcome::Malformed, "", "", "", "", {} },
        { "nul_in_request_line", std::string("GET /a\0b HTTP/1.0\r\n\r\n", 21), Outcome::Malformed, "", "", "", "", {} },
        { "esc_in_request_line", "GET /a\x1b" "b HTTP/1.0\r\n\r\n", Outcome::Malformed, "", "", "", "", {} },
        { "del_in_request_line", "GET /a\x7f" "b HTTP/1.0\r\n\r\n", Outcome::Malformed, "", "", "", "", {} },
        { "nul_in_header", std::string("GET / HTTP/1.0\r\nCookie: a\0b\r\n\r\n", 31), Outcome::Malformed, "GET", "/", "", "HTTP/1.0", {} },
        { "esc_in_header", "GET / HTTP/1.0\r\nUser-Agent: a\x1b" "b\r\n\r\n", Outcome::Malformed, "GET", "/", "", "HTTP/1.0", {} },
        { "del_in_header", "GET / HTTP/1.0\r\nX: a\x7f\r\n\r\n", Outcome::Malformed, "GET", "/", "", "HTTP/1.0", {} },
        { "unfinished", "GET / HTTP/1.0\r\nX: y\r\n", Outcome::NeedMore, "GET", "/", "", "HTTP/1.0", { { "x", "y" } } },
    };
}

// NeedMore rows go through the full comparison too, so the head must already hold the lines that
// were finished.
void expect_case(const ReaderCase& c, const RequestReader& reader, Outcome outcome)
{
    EXPECT_EQ(outcome, c.outcome);
    if (c.outcome == Outcome::Malformed)
        return;
    // The row's name decides here: rows with "header_lines" in it leave the fields blank instead
    // of spelling out a hundred headers. A new row with that text in its name would have only its
    // outcome checked.
    if (std::string(c.name).find("header_lines") != std::string::npos)
        return;
    EXPECT_EQ(reader.head().method, c.method);
    EXPECT_EQ(reader.head().address, c.address);
    EXPECT_EQ(reader.head().query, c.query);
    EXPECT_EQ(reader.head().version, c.version);
    EXPECT_EQ(reader.head().headers, c.headers);
}

TEST(RequestReader, ReadsEveryHeadOfTheTableWholeAndSplitAtEveryByte)
{
    for (const auto& c : reader_cases()) {
        SCOPED_TRACE(c.name);
        {
            RequestReader reader;
            Outcome outcome;
            reader.feed(c.bytes, outcome);
            expect_case(c, reader, outcome);
        }
        // Split in two at every byte (big heads at every 97th, to stay quick).
        size_t step = c.bytes.size() > 2048 ? 97 : 1;
        // Position 0 is included, so the first feed gets an empty view and has to ask for more.
        // With a step of 1 the last round feeds all the bytes at once and, for the unfinished row,
        // an empty rest.
        for (size_t at = 0; at <= c.bytes.size(); at += step) {
            RequestReader reader;
            Outcome outcome;
            size_t taken = reader.feed(std::string_view(c.bytes).substr(0, at), outcome);
            // The rest is fed only while the reader asks for more, so a Malformed from the first
            // piece stands as the result. `taken` adds up both pieces.
            if (outcome == Outcome::NeedMore)
                taken += reader.feed(std::string_view(c.bytes).substr(at), outcome);
            ASSERT_NO_FATAL_FAILURE(expect_case(c, reader, outcome)) << "split at " << at;
            if (outcome == Outcome::Complete) {
                // The closing blank line counts as taken, wherever the split fell.
                EXPECT_EQ(taken, c.bytes.size());
            }
        }
    }
}

TEST(RequestReader, TakesNothingAfterTheHead)
{
    RequestReader reader;
    Outcome outcome;
    std::string bytes = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
    // The first request is 15 bytes of request line and 4 of line ends, so feed stops at 19 and
    // leaves the second request to the caller.
    EXPECT_EQ(reader.feed(bytes, outcome), 19u);
    EXPECT_EQ(outcome, Outcome::Complete);
    // A completed reader takes no more bytes, and its head stays that of the first request.
    EXPECT_EQ(reader.feed("more", outcome), 0u);
    EXPECT_EQ(reader.head().address, "/a");
    EXPECT_EQ(reader.state(), ParseState::Complete);
}

TEST(PercentDecoding, FollowsTheTable)
{
    struct Case {
        const char* encoded;
        std::string decoded;
    };
    // A doubled percent sign becomes one and is passed as a unit: "/%%41" gives "/%41", not "/%A".
    // An escape with bad or too few digits stays as written, a plus sign stays a plus, and decoded
    // bytes are not checked for being valid UTF-8.
    const Case cases[] = {
        { "/%41", "/A" },
        { "/a%2fb", "/a/b" },
        { "/a%2Fb", "/a/b" },
        { "/100%%", "/100%" },
        { "/%%41", "/%41" },
        { "/%zz", "/%zz" },
        { "/x%4", "/x%4" },
        { "/x%", "/x%" },
        { "/a+b", "/a+b" },
        { "/%00", std::string("/\0", 2) },
        { "/%c0%ae", "/\xc0\xae" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(percent_decoded(c.encoded), c.decoded) << c.encoded;
}

TEST(Base64Decoder, DecodesTheStandardAlphabetAndSkipsTheRest)
{
    struct Case {
        const char* text;
        std::string decoded;
    };
    // Only alphabet characters carry bits, six each. "=d=X=N=l=" has four of them, so 24 bits and
    // the three bytes "use"; "+/+/" is 62, 63, 62, 63, which regroups to fb ff bf.
    const Case cases[] = {
        { "dXNlcjpwYXNz", "user:pass" },
        { "dXNlcjpwYXNzMQ==", "user:pass1" },
        { "dXNl cjpw\r\nYXNz", "user:pass" },
        { "=d=X=N=l=", "use" },
        { "+/+/", "\xfb\xff\xbf" },
        { "QQ", "A" },   // twelve bits: one byte, four dropped
        { "Q", "" },     // six bits: nothing
        { "", "" },
        { "!!!***", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        size_t length = Base64Decoder::DecodedLength(text.data(), text.size());
        // The extra last byte is a marker that shows an overrun, and it keeps the buffer non-empty
        // when the decoded length is 0.
        std::vector<uint8_t> out(length + 1, 0xAA);
        // DecodedLength and Decode must agree, since a caller sizes its buffer with the first and
        // fills it with the second.
        EXPECT_EQ(Base64Decoder::Decode(text.data(), text.size(), out.data()), length);
        EXPECT_EQ(out[length], 0xAA); // nothing written past the length
        EXPECT_EQ(std::string(out.begin(), out.begin() + long(length)), c.decoded);
    }
}

} // namespace
} // namespace kov::web
