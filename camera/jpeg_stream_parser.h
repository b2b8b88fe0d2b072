// Cuts complete JPEG pictures, and the comment each carries, out of the bytes
// an IP camera sends: a single picture or a multipart stream, in pieces of any
// size. Nothing from the network is trusted: every segment length is checked
// against the bytes at hand, length-carrying segments are stepped over whole,
// the entropy-coded data after a scan header is read byte by byte, and the
// receive buffer never grows past its capacity. Every byte is looked at a
// bounded number of times: bytes done with are passed by a read offset, and
// the buffer is compacted once per piece taken in. Pure (no I/O); one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kov {

// The receive buffer of one camera.
inline constexpr size_t kReceiveBufferSize = 204800;
// The text a peer installation puts before its sealed information block.
inline constexpr char kSealedCommentTag[] = "KOVRA ALARM"; // followed by a zero byte

struct JpegComment {
    enum class Kind {
        Text,        // a plain comment: its text, up to its first zero byte
        SealedBlock, // a peer installation's information block, still sealed
    };
    Kind kind { Kind::Text };
    std::vector<uint8_t> data;
    bool operator==(const JpegComment&) const = default;
};

struct JpegPicture {
    // SOI to EOI, without a sealed information block.
    std::vector<uint8_t> bytes;
    // The last comment segment of the picture, if it had one.
    std::optional<JpegComment> comment;
};

struct JpegParseOutcome {
    std::vector<JpegPicture> pictures;
    // Segments of a kind the camera pictures should not carry (SOF1-SOF15
    // but DHT, APP2-APP15); each was stepped over.
    int unknown_markers { 0 };
    // Bytes thrown away: garbage between pictures, broken pictures, and
    // pictures that could not fit into the buffer.
    size_t dropped_bytes { 0 };
};

class JpegStreamParser {
public:
    explicit JpegStreamParser(size_t capacity = kReceiveBufferSize);

    // Takes the bytes (all of them, however many) and cuts out every picture
    // they complete.
    JpegParseOutcome feed(std::span<const uint8_t> bytes);

    // Forgets everything buffered (a stream starts afresh).
    void clear();
    size_t buffered() const { return m_buffer.size() - m_front; }
    size_t capacity() const { return m_capacity; }

private:
    // Moves the bytes still wanted to the front, then takes as many bytes as
    // there is room for; returns how many.
    size_t append(std::span<const uint8_t> bytes);
    // The bytes not yet done with; positions below count from the first.
    const uint8_t* live() const { return m_buffer.data() + m_front; }
    size_t live_size() const { return m_buffer.size() - m_front; }
    // Cuts out every complete picture; afterwards the buffer has room.
    void parse(JpegParseOutcome&);
    // One step of the scan; false when it needs more bytes.
    bool step(JpegParseOutcome&);
    bool step_between_pictures(JpegParseOutcome&);
    bool step_in_entropy_data(JpegParseOutcome&);
    bool step_in_headers(JpegParseOutcome&);
    void start_picture_at(size_t position);
    void drop_front(size_t count, JpegParseOutcome&);
    void abandon_picture(JpegParseOutcome&);
    void take_comment(size_t segment, size_t length);

    size_t m_capacity;
    std::vector<uint8_t> m_buffer;
    // Where the live bytes begin in the buffer.
    size_t m_front { 0 };
    // Where the scan goes on; a picture under way starts at 0.
    size_t m_scan { 0 };
    // Sealed blocks taken out of the picture under way: [from, to) of the
    // live bytes, in order. They are left out when the picture is cut.
    std::vector<std::pair<size_t, size_t>> m_cuts;
    bool m_in_picture { false };
    bool m_in_entropy_data { false };
    std::optional<JpegComment> m_comment;
};

} // namespace kov
