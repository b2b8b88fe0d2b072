// Base64 as the "authorization" header carries it: the standard alphabet six
// bits at a time, every other character ("=" and white space included)
// skipped, a byte for every eight bits collected, a final remainder of fewer
// than eight bits dropped. Pure; safe on any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kov::web {

class Base64Decoder {
public:
    // How many bytes Decode writes for `length` characters of `text`.
    static size_t DecodedLength(const char* text, size_t length);
    // Writes the decoded bytes to `output` (DecodedLength bytes of room);
    // returns how many it wrote.
    static size_t Decode(const char* text, size_t length, uint8_t* output);

    static std::string decoded(std::string_view text);
};

} // namespace kov::web
