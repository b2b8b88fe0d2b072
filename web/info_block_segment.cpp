#include "web/info_block_segment.h"

#include "foundation/info_block_cipher.h"
#include "platform/shared_file.h"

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

size_t segment_length_at(std::span<const uint8_t> picture, size_t marker_at)
{
    return size_t(picture[marker_at + 2]) << 8 | picture[marker_at + 3];
}

// The field's text up to its first zero, within the field.
template<size_t N>
std::string_view field_text(const char (&field)[N])
{
    return std::string_view(field, strnlen(field, N));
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
        if (segment < 2 || segment + 2 > length - at)
            return std::nullopt;
        if (marker == kComment)
            comments.emplace_back(at, segment + 2);
        at += segment + 2;
    }

    size_t write = 0;
    size_t read = 0;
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
    const size_t grown = length + sealed.size() + kSegmentHeadSize + 2;
    if (grown > buffer.size())
        return 0;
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
    if (!stripped)
        return std::min(length, buffer.size());
    length = *stripped;
    std::vector<uint8_t> plain(text.begin(), text.end());
    plain.push_back(0);
    std::array<uint8_t, kInfoTextBufferSize> sealed {};
    size_t needed = 0;
    InfoBlockCipher cipher;
    size_t sealed_size = cipher.Seal(plain, key_text, sealed, needed);
    if (sealed_size == 0)
        return length;
    size_t grown = insert_info_segment(buffer, length, std::span(sealed).first(sealed_size));
    return grown ? grown : length;
}

std::string_view alarm_state_word(AlarmState state)
{
    // The names of the tray's state events: Off (a console open) is "On",
    // Idle is "Off".
    switch (state) {
    case AlarmState::Off:
        return "On";
    case AlarmState::Check:
        return "Check";
    case AlarmState::False:
        return "False";
    case AlarmState::On:
        return "Guarding";
    case AlarmState::Alarm:
        return "Alarm";
    case AlarmState::Idle:
        return "Off";
    }
    return "";
}

std::string build_info_text(const InfoTextSources& sources)
{
    constexpr size_t kTextLimit = kInfoTextBufferSize - 1; // the zero stays within the buffer
    if (!sources.comment.empty())
        return std::string(sources.comment.substr(0, kTextLimit));
    if (!sources.info)
        return {};
    const InfoSettings& info = *sources.info;

    std::string text;
    auto append_field = [&](std::string_view label, std::string_view value) {
        if (!value.empty())
            text.append(label).append(value).append("\n\r");
    };
    append_field("Guarded object tel. : ", field_text(info.GuardedObjectPhone));
    append_field("First key holder tel. : ", field_text(info.FirstKeyHolderPhone));
    append_field("Second key holder tel. : ", field_text(info.SecondKeyHolderPhone));
    append_field("Alarm tel. : ", field_text(info.AlarmPhone));
    append_field("Guarded object address : \n\r", field_text(info.GuardedObjectAddress));
    if (info.IncludeAlarmState)
        text.append("KOVRA Alarm state : ").append(alarm_state_word(sources.state)).append("\n\r");
    if (info.IncludeLastAlarms && sources.last_alarms) {
        constexpr std::string_view kHeading = "Last Alarm messages : \r\n";
        constexpr std::string_view kEnd = "\n\r";
        if (text.size() + kHeading.size() + kEnd.size() <= kTextLimit) {
            text.append(kHeading);
            text.append(sources.last_alarms->substr(0, kTextLimit - text.size() - kEnd.size()));
            text.append(kEnd);
        }
    }
    // The fields are bounded by the record; the cut keeps that true for any record.
    if (text.size() > kTextLimit)
        text.resize(kTextLimit);
    return text;
}

std::optional<std::string> read_last_alarms(const std::string& path)
{
    // A busy file is skipped at once: the picture does not wait for the log.
    auto file = platform::SharedFile::open(path, platform::FileAccess::Read, platform::FileShare::Read,
        platform::FileDisposition::OpenExisting, { .lock_bound = platform::Millis(0) });
    if (!file)
        return std::nullopt;
    std::string bytes(kInfoTextBufferSize, '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        auto n = file->read(bytes.data() + got, bytes.size() - got);
        if (!n)
            return std::nullopt;
        if (*n == 0)
            break;
        got += *n;
    }
    bytes.resize(got);
    return bytes;
}

bool wants_info_block(std::string_view user_agent)
{
    size_t start = user_agent.find_first_not_of(" \t");
    return start != std::string_view::npos && user_agent.substr(start).find(kInfoSegmentTag) != std::string_view::npos;
}

} // namespace kov::web
