#include "camera/jpeg_stream_parser.h"

#include <algorithm>
#include <cstring>

namespace kov {

namespace {

constexpr uint8_t kMarkerPrefix = 0xFF;
constexpr uint8_t kStartOfImage = 0xD8;
constexpr uint8_t kEndOfImage = 0xD9;
constexpr uint8_t kStartOfScan = 0xDA;
constexpr uint8_t kComment = 0xFE;
constexpr uint8_t kTemporary = 0x01;
constexpr uint8_t kStuffedZero = 0x00;

// The comment buffer's room for text, without its terminating zero.
constexpr size_t kCommentTextLimit = 2047;
// "KOVRA ALARM" and its zero byte.
constexpr size_t kSealedTagSize = sizeof(kSealedCommentTag);

bool is_restart(uint8_t marker) { return marker >= 0xD0 && marker <= 0xD7; }

// Markers the camera pictures are not expected to carry: frame headers other
// than baseline (and DHT), and application segments beyond JFIF and EXIF.
bool is_unexpected(uint8_t marker)
{
    return (marker >= 0xC1 && marker <= 0xC3) || (marker >= 0xC5 && marker <= 0xCF) || (marker >= 0xE2 && marker <= 0xEF);
}

} // namespace

JpegStreamParser::JpegStreamParser(size_t capacity)
    : m_capacity(std::max<size_t>(capacity, 8))
{
    m_buffer.reserve(m_capacity);
}

void JpegStreamParser::clear()
{
    m_buffer.clear();
    m_front = 0;
    m_cuts.clear();
    m_scan = 0;
    m_in_picture = false;
    m_in_entropy_data = false;
    m_comment.reset();
}

JpegParseOutcome JpegStreamParser::feed(std::span<const uint8_t> bytes)
{
    JpegParseOutcome outcome;
    do {
        size_t taken = append(bytes);
        bytes = bytes.subspan(taken);
        parse(outcome);
    } while (!bytes.empty());
    return outcome;
}

size_t JpegStreamParser::append(std::span<const uint8_t> bytes)
{
    if (m_front > 0) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + std::ptrdiff_t(m_front));
        m_front = 0;
    }
    size_t room = m_capacity - m_buffer.size();
    size_t taken = std::min(room, bytes.size());
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.begin() + taken);
    return taken;
}

void JpegStreamParser::parse(JpegParseOutcome& outcome)
{
    while (step(outcome)) { }
    // A full buffer without a complete picture: the picture cannot fit, so it
    // is dropped and the stream is read on from here.
    if (live_size() >= m_capacity) {
        m_in_picture = false;
        m_in_entropy_data = false;
        m_comment.reset();
        m_cuts.clear();
        drop_front(live_size(), outcome);
        m_scan = 0;
    }
}

bool JpegStreamParser::step(JpegParseOutcome& outcome)
{
    if (!m_in_picture)
        return step_between_pictures(outcome);
    if (m_in_entropy_data)
        return step_in_entropy_data(outcome);
    return step_in_headers(outcome);
}

bool JpegStreamParser::step_between_pictures(JpegParseOutcome& outcome)
{
    const uint8_t* bytes = live();
    const size_t size = live_size();
    for (size_t i = m_scan; i + 1 < size; ++i) {
        if (bytes[i] == kMarkerPrefix && bytes[i + 1] == kStartOfImage) {
            start_picture_at(i);
            drop_front(i, outcome);
            return true;
        }
    }
    // Garbage; a last 0xFF may begin the next picture's marker.
    size_t keep = size > 0 && bytes[size - 1] == kMarkerPrefix ? 1 : 0;
    drop_front(size - keep, outcome);
    m_scan = 0;
    return false;
}

bool JpegStreamParser::step_in_entropy_data(JpegParseOutcome&)
{
    const uint8_t* bytes = live();
    const size_t size = live_size();
    size_t i = m_scan;
    while (i + 1 < size) {
        // Most of a scan is data without 0xFF: skipped with memchr.
        if (bytes[i] != kMarkerPrefix) {
            const void* found = std::memchr(bytes + i, kMarkerPrefix, size - 1 - i);
            if (!found) {
                i = size - 1;
                break;
            }
            i = size_t(static_cast<const uint8_t*>(found) - bytes);
        }
        uint8_t next = bytes[i + 1];
        if (next == kMarkerPrefix) {
            ++i; // fill byte before a marker
        } else if (next == kStuffedZero || is_restart(next)) {
            i += 2;
        } else {
            // A real marker ends the scan's data: EOI, or the next segment of a
            // progressive picture.
            m_in_entropy_data = false;
            m_scan = i;
            return true;
        }
    }
    m_scan = i;
    return false;
}

bool JpegStreamParser::step_in_headers(JpegParseOutcome& outcome)
{
    const uint8_t* bytes = live();
    size_t available = live_size() - m_scan;
    if (available < 2)
        return false;
    if (bytes[m_scan] != kMarkerPrefix) {
        abandon_picture(outcome);
        return true;
    }
    uint8_t marker = bytes[m_scan + 1];
    if (marker == kMarkerPrefix) {
        m_scan += 1;
        return true;
    }
    if (marker == kStartOfImage) {
        // The picture broke off and a new one begins.
        size_t at = m_scan;
        start_picture_at(at);
        drop_front(at, outcome);
        return true;
    }
    if (marker == kEndOfImage) {
        size_t end = m_scan + 2;
        JpegPicture picture;
        picture.bytes.reserve(end);
        size_t from = 0;
        for (const auto& [cut_from, cut_to] : m_cuts) {
            picture.bytes.insert(picture.bytes.end(), bytes + from, bytes + cut_from);
            from = cut_to;
        }
        picture.bytes.insert(picture.bytes.end(), bytes + from, bytes + end);
        picture.comment = std::move(m_comment);
        outcome.pictures.push_back(std::move(picture));
        m_front += end;
        m_cuts.clear();
        m_in_picture = false;
        m_scan = 0;
        m_comment.reset();
        return true;
    }
    if (is_restart(marker) || marker == kTemporary) {
        m_scan += 2;
        return true;
    }
    if (marker == kStuffedZero) {
        abandon_picture(outcome);
        return true;
    }
    if (available < 4)
        return false;
    size_t length = size_t(bytes[m_scan + 2]) << 8 | bytes[m_scan + 3];
    if (length < 2) {
        abandon_picture(outcome);
        return true;
    }
    if (available < 2 + length)
        return false; // wait for the whole segment
    if (marker == kComment) {
        take_comment(m_scan, length);
        return true;
    }
    if (is_unexpected(marker))
        ++outcome.unknown_markers;
    m_scan += 2 + length;
    if (marker == kStartOfScan)
        m_in_entropy_data = true;
    return true;
}

void JpegStreamParser::take_comment(size_t segment, size_t length)
{
    const uint8_t* data = live() + segment + 4;
    size_t size = length - 2;
    JpegComment comment;
    if (length >= 2 + kSealedTagSize && std::memcmp(data, kSealedCommentTag, kSealedTagSize) == 0) {
        comment.kind = JpegComment::Kind::SealedBlock;
        comment.data.assign(data + kSealedTagSize, data + size);
        // The block is left out of the cut picture, so that a stored picture
        // never carries it.
        m_cuts.emplace_back(segment, segment + 2 + length);
    } else {
        comment.kind = JpegComment::Kind::Text;
        size_t text = std::find(data, data + size, 0) - data;
        comment.data.assign(data, data + std::min(text, kCommentTextLimit));
    }
    m_scan += 2 + length;
    m_comment = std::move(comment);
}

void JpegStreamParser::start_picture_at(size_t position)
{
    m_in_picture = true;
    m_in_entropy_data = false;
    m_comment.reset();
    m_cuts.clear();
    m_scan = position + 2;
}

void JpegStreamParser::drop_front(size_t count, JpegParseOutcome& outcome)
{
    if (count == 0)
        return;
    m_front += count;
    m_scan -= std::min(m_scan, count);
    outcome.dropped_bytes += count;
}

void JpegStreamParser::abandon_picture(JpegParseOutcome& outcome)
{
    // Everything read of the broken picture goes; a new picture may begin
    // right after the point where it broke.
    size_t upto = m_in_picture ? std::max<size_t>(m_scan, 1) : live_size();
    upto = std::min(upto, live_size());
    m_in_picture = false;
    m_in_entropy_data = false;
    m_comment.reset();
    m_cuts.clear();
    drop_front(upto, outcome);
    m_scan = 0;
}

} // namespace kov
