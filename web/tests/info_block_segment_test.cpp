// The information block in live pictures: the comment walk, the segment
// before the end marker, the pictures that get no block, and the text the
// block carries.
#include "foundation/info_block_cipher.h"
#include "platform/jpeg_codec.h"
#include "web/info_block_segment.h"
#include "web/info_block_text.h"
#include "web/tests/scratch_folder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace kov::web {
namespace {

// Has the form of a session cookie. Sealing and opening must use the same text, or the block
// cannot be read back.
constexpr char kKey[] = "KOVRASessionID=31337";

// A small camera picture, optionally with a comment of its own.
std::vector<uint8_t> camera_picture(std::string_view comment = {})
{
    platform::Frame frame = platform::Frame::black(64, 48);
    for (size_t i = 0; i < frame.pixels.size(); ++i)
        frame.pixels[i] = uint8_t(i * 13);
    auto encoded = platform::encode_jpeg(frame, 55, comment);
    // ASSERT cannot be used in a function that returns a value, so a failed encoding is reported
    // here and an empty picture is returned.
    EXPECT_TRUE(encoded);
    return encoded ? *encoded : std::vector<uint8_t> {};
}

// The picture in a buffer of `capacity` bytes.
std::vector<uint8_t> in_buffer(const std::vector<uint8_t>& picture, size_t capacity = kPictureBufferSize)
{
    std::vector<uint8_t> buffer(capacity, 0);
    // Copies no more than the buffer holds. The zero bytes after the picture are the room a block
    // can grow into.
    std::memcpy(buffer.data(), picture.data(), std::min(picture.size(), capacity));
    return buffer;
}

// Offsets of the comment markers a segment walk finds (0xFF 0xFE outside
// entropy-coded data cannot occur inside it, since 0xFF is stuffed there).
std::vector<size_t> comment_offsets(const std::vector<uint8_t>& picture)
{
    std::vector<size_t> found;
    // Written as i + 1 < size, since size() - 1 would wrap around for an empty picture.
    for (size_t i = 0; i + 1 < picture.size(); ++i)
        if (picture[i] == 0xFF && picture[i + 1] == 0xFE)
            found.push_back(i);
    return found;
}

TEST(InfoBlockSegment, PictureEndsWithExactlyTheBlockAndStillDecodes)
{
    // 1907 characters are the longest text that still gets a block: the next test has 1908
    // refused.
    for (std::string text : { std::string(), std::string("Alarm tel. : 112\n\r"), std::string(1907, 'x') }) {
        SCOPED_TRACE(text.size());
        std::vector<uint8_t> picture = camera_picture("the camera's own comment");
        std::vector<uint8_t> buffer = in_buffer(picture);
        size_t length = add_info_block(buffer, picture.size(), text, kKey);
        // The block is added in place and the new length returned. Cutting off the unused room
        // lets the checks below see the picture alone.
        buffer.resize(length);

        // The text is sealed together with its closing zero, hence the extra byte.
        size_t sealed_size = InfoBlockCipher::SealedSize(text.size() + 1);
        std::vector<size_t> comments = comment_offsets(buffer);
        // One comment is left, so the camera's own has been removed.
        ASSERT_EQ(comments.size(), 1u);
        // From here the parts add up to the whole length: marker 2, length field 2, tag 12, sealed
        // block, end marker 2.
        size_t at = comments[0];
        // The segment sits right before the end marker.
        EXPECT_EQ(at + 2 + 2 + 12 + sealed_size + 2, length);
        EXPECT_EQ(buffer[length - 2], 0xFF);
        EXPECT_EQ(buffer[length - 1], 0xD9);
        // The length is stored high byte first and counts itself and the tag (2 + 12), but not the
        // marker. A sealed size of 256 would give 270, stored as 01 0E.
        EXPECT_EQ(size_t(buffer[at + 2]) << 8 | buffer[at + 3], sealed_size + 14);
        // Twelve bytes are compared for eleven letters, because the tag includes its closing zero.
        EXPECT_EQ(std::memcmp(buffer.data() + at + 4, "KOVRA ALARM", 12), 0);

        std::vector<uint8_t> opened(2048);
        InfoBlockCipher cipher;
        // The sealed bytes start 16 after the marker: 4 for marker and length, 12 for the tag.
        size_t n = cipher.Open(std::span(buffer).subspan(at + 16, sealed_size), kKey, opened);
        ASSERT_EQ(n, text.size() + 1);
        // Building the string from a plain pointer stops at the closing zero, which the size check
        // above has counted.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened.data())), text);

        auto decoded = platform::decode_jpeg(buffer);
        ASSERT_TRUE(decoded) << decoded.error().message;
        // JPEG loses detail, so the result is compared with the decoded original picture and not
        // with the frame that was encoded.
        EXPECT_EQ(decoded->frame.pixels, platform::decode_jpeg(picture)->frame.pixels);
    }
}

TEST(InfoBlockSegment, PicturesThatGetNoBlockStayAsTheyWere)
{
    std::vector<uint8_t> plain = camera_picture();
    std::vector<uint8_t> commented = camera_picture("kept");
    // The smallest growth a block can cause: the sealed closing zero of an empty text, plus 16
    // bytes of marker, length and tag.
    const size_t empty_block = InfoBlockCipher::SealedSize(1) + 16;

    std::vector<uint8_t> unterminated(plain.begin(), plain.end() - 2);
    // A comment whose length runs past the picture, before the end marker.
    std::vector<uint8_t> overlong(commented.begin(), commented.end() - 2);
    // The length bytes 7F F0 claim 32752 bytes where six remain, counting the length itself. The
    // picture also has an earlier, valid comment, so removing comments before the whole walk has
    // succeeded would show.
    for (uint8_t byte : { 0xFF, 0xFE, 0x7F, 0xF0, 0x61, 0x62, 0xFF, 0xD9 })
        overlong.push_back(byte);

    struct Case {
        const char* name;
        std::vector<uint8_t> picture;
        size_t capacity;
        std::string text;
    } cases[] = {
        { "the grown picture would not fit its buffer", plain, plain.size() + empty_block - 1, "" },
        { "the text seals to more than 2048 bytes", plain, kPictureBufferSize, std::string(1908, 'x') },
        { "no end marker", unterminated, kPictureBufferSize, "" },
        { "a segment length past the end", overlong, kPictureBufferSize, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buffer = in_buffer(c.picture, c.capacity);
        size_t length = add_info_block(buffer, c.picture.size(), c.text, kKey);
        // Later lines build a range from this length, so a wrong value has to end the test here.
        ASSERT_EQ(length, c.picture.size());
        // The bytes must be untouched as well as the length, including the comment "kept".
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + std::ptrdiff_t(length)), c.picture);
    }

    // One byte more and the block fits.
    std::vector<uint8_t> buffer = in_buffer(plain, plain.size() + empty_block);
    // The exact fit is accepted, which together with the first case puts the limit on the byte.
    EXPECT_EQ(add_info_block(buffer, plain.size(), "", kKey), plain.size() + empty_block);
}

TEST(InfoBlockSegment, StripRemovesEveryCommentAndKeepsThePicture)
{
    std::vector<uint8_t> picture = camera_picture("second");
    // Another comment right after the start marker.
    const std::vector<uint8_t> first { 0xFF, 0xFE, 0x00, 0x07, 'f', 'i', 'r', 's', 't' };
    // Offset 2 is just behind the start marker FF D8. The stored length 7 is the two length bytes
    // plus the five letters.
    picture.insert(picture.begin() + 2, first.begin(), first.end());
    // Confirms that the picture really has two comments before anything is removed.
    ASSERT_EQ(comment_offsets(picture).size(), 2u);

    std::vector<uint8_t> buffer = picture;
    auto stripped = strip_jpeg_comments(buffer, buffer.size());
    ASSERT_TRUE(stripped);
    buffer.resize(*stripped);
    // The comment "second" took 4 bytes of marker and length plus 6 letters. With the 9 bytes of
    // the first, the picture shrinks by 19.
    EXPECT_EQ(buffer.size(), picture.size() - first.size() - (4 + 6));
    EXPECT_TRUE(comment_offsets(buffer).empty());
    auto decoded = platform::decode_jpeg(buffer);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->comments.empty());
    EXPECT_EQ(decoded->frame.pixels, platform::decode_jpeg(camera_picture())->frame.pixels);
}

// Starts from the default settings, which produce an empty text, so each case names just the
// fields it is about.
InfoSettings info_with(auto fill)
{
    InfoSettings info = default_info_settings();
    fill(info);
    return info;
}

TEST(InfoBlockText, TextFollowsTheRecord)
{
    const std::string long_log(3000, 'L');
    struct Case {
        const char* name;
        InfoSettings info;
        std::string comment;
        AlarmState state;
        // No value means that the log could not be read. A log that is present but not asked for
        // is ignored, as in the first case.
        std::optional<std::string> last_alarms;
        std::string expected;
    } cases[] = {
        { "everything empty gives the empty text", default_info_settings(), "", AlarmState::On, "log", "" },
        { "fields in their order, empty ones left out", info_with([](InfoSettings& i) {
             // The fields are filled in a different order from the expected text, which shows that
             // the text has a fixed order of its own.
             std::strcpy(i.AlarmPhone, "112");
             std::strcpy(i.GuardedObjectPhone, "030 1234");
             std::strcpy(i.SecondKeyHolderPhone, "0170 55");
             std::strcpy(i.GuardedObjectAddress, "Main Street 1\r\nTown");
         }),
            "", AlarmState::On, std::nullopt,
            "Guarded object tel. : 030 1234\n\rSecond key holder tel. : 0170 55\n\rAlarm tel. : 112\n\r"
            "Guarded object address : \n\rMain Street 1\r\nTown\n\r" },
        { "a full field without its zero", info_with([](InfoSettings& i) {
             // Fills all 32 bytes and leaves no zero, so the builder has to stop at the field's
             // size and not run on into the next one.
             std::memset(i.FirstKeyHolderPhone, '9', sizeof i.FirstKeyHolderPhone);
         }),
            "", AlarmState::On, std::nullopt, "First key holder tel. : " + std::string(32, '9') + "\n\r" },
        { "the state", info_with([](InfoSettings& i) { i.IncludeAlarmState = 1; }), "", AlarmState::Alarm, std::nullopt,
            "KOVRA Alarm state : Alarm\n\r" },
        { "the last alarms", info_with([](InfoSettings& i) { i.IncludeLastAlarms = 1; }), "", AlarmState::On, "one\r\ntwo\r\n",
            "Last Alarm messages : \r\none\r\ntwo\r\n\n\r" },
        { "the last alarms asked for but not readable", info_with([](InfoSettings& i) { i.IncludeLastAlarms = 1; }), "", AlarmState::On,
            std::nullopt, "" },
        { "the last alarms cut to fit", info_with([](InfoSettings& i) {
             // The log gives way, not the other fields or the line ending. Headings and endings
             // take 44 bytes here, so 2003 of the 3000 letters fit into 2047.
             std::strcpy(i.AlarmPhone, "112");
             i.IncludeLastAlarms = 1;
         }),
            "", AlarmState::On, long_log,
            "Alarm tel. : 112\n\rLast Alarm messages : \r\n" + std::string(2047 - std::strlen("Alarm tel. : 112\n\rLast Alarm messages : \r\n\n\r"), 'L') + "\n\r" },
        { "a comment is passed on instead", info_with([](InfoSettings& i) {
             // These fields are set to show that a comment replaces them altogether.
             std::strcpy(i.AlarmPhone, "112");
             i.IncludeAlarmState = 1;
         }),
            "Watched elsewhere\n\r", AlarmState::On, std::nullopt, "Watched elsewhere\n\r" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string_view> last;
        // The view points into the case's own string, which outlives the call below.
        if (c.last_alarms)
            last = *c.last_alarms;
        std::string text = build_info_text({ .comment = c.comment, .info = &c.info, .state = c.state, .last_alarms = last });
        EXPECT_EQ(text, c.expected);
        EXPECT_LE(text.size(), 2047u);
    }

    // The words differ from the names of the states: Off is written as "On", On as "Guarding" and
    // Idle as "Off".
    struct StateWord {
        AlarmState state;
        const char* word;
    } words[] = { { AlarmState::Off, "On" }, { AlarmState::Check, "Check" }, { AlarmState::False, "False" }, { AlarmState::On, "Guarding" },
        { AlarmState::Alarm, "Alarm" }, { AlarmState::Idle, "Off" } };
    InfoSettings with_state = info_with([](InfoSettings& i) { i.IncludeAlarmState = 1; });
    for (const StateWord& w : words)
        EXPECT_EQ(build_info_text({ .comment = {}, .info = &with_state, .state = w.state, .last_alarms = std::nullopt }), std::string("KOVRA Alarm state : ") + w.word + "\n\r");
}

TEST(InfoBlockText, LastAlarmsAreReadWithinTheText)
{
    ScratchFolder folder;
    // A missing file gives no value, not an empty log, so the builder can leave out the heading
    // too.
    EXPECT_FALSE(read_last_alarms(folder.path() + "/Last5.log"));
    std::ofstream(folder.path() + "/Last5.log") << std::string(3000, 'a');
    auto read = read_last_alarms(folder.path() + "/Last5.log");
    ASSERT_TRUE(read);
    // Reading stops at 2048 bytes, whatever the file's size. Cutting the log to the room left in
    // the text is the builder's work.
    EXPECT_EQ(read->size(), 2048u);
}

TEST(InfoBlockText, UserAgentsThatAskForTheBlock)
{
    // The tag may stand anywhere in the agent, but its case must match and a part of it is not
    // enough.
    struct Case {
        const char* agent;
        bool wants;
    } cases[] = {
        { "KOVRA ALARM", true },
        { " \tKOVRA ALARM", true },
        { "Mozilla/5.0 (KOVRA ALARM)", true },
        { "kovra alarm", false },
        { "KOVRA", false },
        { "", false },
        { "   ", false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(wants_info_block(c.agent), c.wants) << '"' << c.agent << '"';
}

} // namespace
} // namespace kov::web
