/*
 * Decodes Base64 text in two passes with the same rule for what counts: DecodedLength sizes the
 * buffer and Decode fills it, so both must go on skipping the same characters.
 */
#include "web/base64_decoder.h"

namespace kov::web {

namespace {

int sextet(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

size_t Base64Decoder::DecodedLength(const char* text, size_t length)
{
    size_t bits = 0;
    for (size_t i = 0; i < length; ++i)
        if (sextet(text[i]) >= 0)
            bits += 6;
    return bits / 8;
}

size_t Base64Decoder::Decode(const char* text, size_t length, uint8_t* output)
{
    uint32_t collected = 0;
    int bits = 0;
    size_t written = 0;
    for (size_t i = 0; i < length; ++i) {
        int value = sextet(text[i]);
        if (value < 0)
            continue;
        // "QQ==" traced: Q is 16, so two of them collect 16 * 64 + 16 = 1040 in 12 bits. Shifting
        // right by 4 writes 65, "A", and the four bits left are never written.
        collected = (collected << 6) | uint32_t(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            output[written++] = uint8_t(collected >> bits);
            // Keeps only the unwritten bits, so `collected` cannot overflow on long input.
            collected &= (1u << bits) - 1;
        }
    }
    return written;
}

std::string Base64Decoder::decoded(std::string_view text)
{
    std::string bytes(DecodedLength(text.data(), text.size()), '\0');
    size_t written = Decode(text.data(), text.size(), reinterpret_cast<uint8_t*>(bytes.data()));
    bytes.resize(written);
    return bytes;
}

} // namespace kov::web
