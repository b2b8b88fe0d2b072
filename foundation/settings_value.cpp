/*
 * Wraps a record in the value format of the settings store and unwraps it again. Sealing lays out
 * filler, length and record at fixed offsets and hands the plaintext to the cipher. Opening works
 * in the caller's buffer and checks the length field before cutting the record out, so the
 * returned payload is a view that lasts only as long as that buffer.
 */
#include "foundation/settings_value.h"

#include "platform/random.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <string>

namespace kov {

namespace {

// The process generator gives 0..32767; a filler byte is its top 8 bits.
uint8_t filler_byte()
{
    return uint8_t(platform::process_random() / 128);
}

} // namespace

std::vector<uint8_t> make_settings_plaintext(std::span<const uint8_t> payload)
{
    assert(payload.size() <= size_t(INT32_MAX) - kValueOverhead - kCipherBlockSize && "a record must fit the int32 length field");
    std::vector<uint8_t> plaintext(settings_value_size(payload.size()), 0);
    std::generate_n(plaintext.begin(), kValueFillerSize, filler_byte);
    const uint32_t length = uint32_t(payload.size());
    // Lowest byte first, whatever the machine's own byte order: a length of 300 is stored as 2C 01
    // 00 00.
    for (size_t i = 0; i < 4; ++i)
        plaintext[kValueLengthOffset + i] = uint8_t(length >> (8 * i));
    std::copy(payload.begin(), payload.end(), plaintext.begin() + kValueHeaderSize);
    return plaintext;
}

std::vector<uint8_t> seal_settings_value(const SettingsCipher& cipher, std::span<const uint8_t> payload)
{
    std::vector<uint8_t> value = make_settings_plaintext(payload);
    // A plaintext of whole blocks, at least one long: sealing cannot refuse it.
    CipherStatus sealed = cipher.Seal(value);
    assert(sealed.ok() && "a settings plaintext is always whole blocks");
    (void)sealed;
    return value;
}

OpenedSettingsValue open_settings_value(const SettingsCipher& cipher, std::span<uint8_t> stored)
{
    // This test comes first because reading the length field and subtracting kValueOverhead below
    // both need at least that many bytes.
    if (stored.size() < kSmallestValueSize)
        return { CipherStatus::failure(CipherFault::BadLength, length_error_text(stored.size()) + " (" + std::to_string(stored.size()) + " bytes, shorter than a value)"), {} };
    CipherStatus opened = cipher.Open(stored);
    if (!opened)
        return { std::move(opened), {} };

    const uint8_t* field = stored.data() + kValueLengthOffset;
    const int32_t length = int32_t(uint32_t(field[0]) | uint32_t(field[1]) << 8 | uint32_t(field[2]) << 16 | uint32_t(field[3]) << 24);
    // The room takes in the padding but not the header or the checksum: a value of 160 bytes has
    // room for 20.
    const size_t room = stored.size() - kValueOverhead;
    if (length < 0 || size_t(length) > room)
        return { CipherStatus::failure(CipherFault::BadPayloadLength, "Crypt Length Error ! record of " + std::to_string(length) + " bytes in a value of " + std::to_string(stored.size()) + " bytes"), {} };
    return { CipherStatus::success(), stored.subspan(kValueHeaderSize, size_t(length)) };
}

} // namespace kov
