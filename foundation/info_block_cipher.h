// The information block: the text one installation seals into the pictures it
// serves to another one that watches it as a camera. The block is sealed with
// the settings cipher's rounds, checksum and shuffle over tables of its own,
// keyed with the text of the request's Cookie header (its last 14 characters
// count). The tables are a format constant every installation shares, not a
// secret: anyone who saw the request can open the block, so it only goes into
// pictures of authorised requests.
//
// Sealed plaintext, T bytes (a multiple of 8, integers little-endian):
//   0..127      filler from the process generator
//   128..131    N, the text's length with its terminating zero
//   132..135    zero
//   136..       the text and its zero, then zero padding
//   T-4..T-1    the checksum of bytes 0..T-5
//
// PascalCase members are the names both sides of the exchange use.
#pragma once

#include "foundation/settings_cipher.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kov {

inline constexpr size_t kInfoKeyMaskSize = 56;
inline constexpr size_t kInfoBlockFillerSize = 128;
inline constexpr size_t kInfoBlockLengthOffset = 128;
inline constexpr size_t kInfoBlockTextOffset = 136;
// The filler, the length and zero words and the checksum.
inline constexpr size_t kInfoBlockOverhead = kInfoBlockTextOffset + kChecksumSize;
// The block of the empty text (only its terminating zero).
inline constexpr size_t kInfoBlockMinimumSize = 144;

class InfoBlockCipher {
public:
    InfoBlockCipher() = default;
    virtual ~InfoBlockCipher() = default;

    // T for a text of `text_length` bytes with its terminating zero.
    static size_t SealedSize(size_t text_length);

    // Seals `text` (its bytes and its terminating zero, N >= 1) into
    // `output` and returns T. When the output is smaller than T, returns 0
    // and sets `needed` to T; a text that is empty or does not end with its
    // zero gives 0 with `needed` 0.
    size_t Seal(std::span<const uint8_t> text, std::string_view key_text, std::span<uint8_t> output, size_t& needed);

    // Opens a block into `text` and returns N, the bytes copied (the text and
    // its zero). Nothing is trusted: T must be a multiple of 8 and at least
    // 144, the checksum right, 1 <= N <= T - 140, the text's last byte zero
    // and N within the buffer; anything else gives 0 and copies nothing.
    size_t Open(std::span<const uint8_t> block, std::string_view key_text, std::span<uint8_t> text);

    // The cipher's 56 key bytes for a key text: the mask, each of the first
    // 14 entries mixed with one character of the text from its end, the
    // character taken as a signed byte widened to 32 bits, the entries laid
    // out as little-endian words.
    static std::array<uint8_t, kCipherKeySize> DeriveKey(std::string_view key_text);

    static const CipherTables& builtin_tables();
    static const std::array<uint8_t, kInfoKeyMaskSize>& key_mask();

private:
    void derive(std::string_view key_text);
    SettingsCipher expanded() const;

    std::array<int32_t, kInfoKeyMaskSize> m_key {};
    int m_rounds { kCipherRounds };
};

} // namespace kov
