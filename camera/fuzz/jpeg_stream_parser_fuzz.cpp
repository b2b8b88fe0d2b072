// The stream parser under a fuzzer: the input's first byte chooses how the
// rest is cut into reads; the same bytes fed at once and in pieces must give
// the same pictures, every picture runs from SOI to EOI, and the buffer never
// passes its capacity, also when that is small. Built with libFuzzer by
// scripts/fuzz.sh, and replayed over the seed corpus by a test.
#include "camera/jpeg_stream_parser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

void check_picture(const kov::JpegPicture& picture)
{
    const auto& b = picture.bytes;
    require(b.size() >= 4);
    require(b[0] == 0xFF && b[1] == 0xD8);
    require(b[b.size() - 2] == 0xFF && b[b.size() - 1] == 0xD9);
    if (picture.comment && picture.comment->kind == kov::JpegComment::Kind::Text)
        require(picture.comment->data.size() <= 2047);
}

std::vector<kov::JpegPicture> feed(std::span<const uint8_t> data, size_t piece, size_t capacity)
{
    kov::JpegStreamParser parser(capacity);
    std::vector<kov::JpegPicture> pictures;
    while (!data.empty()) {
        size_t size = std::min(piece, data.size());
        kov::JpegParseOutcome outcome = parser.feed(data.first(size));
        data = data.subspan(size);
        require(parser.buffered() < parser.capacity());
        for (auto& picture : outcome.pictures) {
            check_picture(picture);
            pictures.push_back(std::move(picture));
        }
    }
    return pictures;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    size_t piece = size_t(data[0] % 61) + 1;
    std::span<const uint8_t> stream(data + 1, size - 1);

    std::vector<kov::JpegPicture> whole = feed(stream, stream.size() + 1, kov::kReceiveBufferSize);
    std::vector<kov::JpegPicture> pieces = feed(stream, piece, kov::kReceiveBufferSize);
    require(whole.size() == pieces.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        require(whole[i].bytes == pieces[i].bytes);
        require(whole[i].comment == pieces[i].comment);
    }
    // A small buffer: pictures that do not fit are dropped, nothing overflows.
    (void)feed(stream, piece, 64 + data[0]);
    return 0;
}
