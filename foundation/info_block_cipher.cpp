/*
 * Seals a text into a padded, checksummed block and opens such a block again, under a key made
 * from a key text. Both directions first run derive, which fills m_key, and then expanded, which
 * builds a new cipher from it. Seal and Open therefore overwrite the object's key on each call,
 * and one object must not serve two threads at once.
 */
#include "foundation/info_block_cipher.h"

#include "platform/random.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kov {

namespace {

void put_le32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(value >> (8 * i));
}

uint32_t get_le32(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

} // namespace

size_t InfoBlockCipher::SealedSize(size_t text_length)
{
    // Rounds up to whole cipher blocks: the empty text, 1 byte with its zero, needs 1 + 140 = 141
    // bytes and so gets 144.
    return (text_length + kInfoBlockOverhead + kCipherBlockSize - 1) / kCipherBlockSize * kCipherBlockSize;
}

void InfoBlockCipher::derive(std::string_view key_text)
{
    const std::array<uint8_t, kInfoKeyMaskSize>& mask = key_mask();
    size_t m = key_text.size();
    for (size_t i = 0; i < kInfoKeyMaskSize; ++i) {
        m_key[i] = int32_t(mask[i]);
        // Entry 0 takes the last character. A byte such as 0xE9 widens to 0xFFFFFFE9 and so also
        // flips the entry's upper three bytes; both sides must keep this sign extension to reach
        // the same key.
        if (i < m)
            m_key[i] ^= int32_t(int8_t(key_text[m - 1 - i]));
    }
}

std::array<uint8_t, kCipherKeySize> InfoBlockCipher::DeriveKey(std::string_view key_text)
{
    InfoBlockCipher cipher;
    cipher.derive(key_text);
    std::array<uint8_t, kCipherKeySize> key {};
    // Byte 5, for example, is bits 8 to 15 of entry 1.
    for (size_t i = 0; i < kCipherKeySize; ++i)
        key[i] = uint8_t(uint32_t(cipher.m_key[i / 4]) >> (8 * (i % 4)));
    return key;
}

SettingsCipher InfoBlockCipher::expanded() const
{
    KeySet key_set;
    key_set.tables = builtin_tables();
    for (size_t i = 0; i < kCipherKeySize; ++i)
        key_set.key[i] = uint8_t(uint32_t(m_key[i / 4]) >> (8 * (i % 4)));
    return SettingsCipher(key_set);
}

size_t InfoBlockCipher::Seal(std::span<const uint8_t> text, std::string_view key_text, std::span<uint8_t> output, size_t& needed)
{
    needed = 0;
    // The upper bound keeps the length positive when Open reads it back as a signed number.
    if (text.empty() || text.back() != 0 || text.size() > size_t(INT32_MAX) - kInfoBlockOverhead)
        return 0;
    const size_t sealed_size = SealedSize(text.size());
    if (output.size() < sealed_size) {
        needed = sealed_size;
        return 0;
    }
    std::span<uint8_t> block = output.first(sealed_size);
    // Clears what the caller's buffer held, so that the zero word and the padding are really zero.
    std::fill(block.begin(), block.end(), 0);
    for (size_t i = 0; i < kInfoBlockFillerSize; ++i)
        block[i] = uint8_t(platform::process_random() / 128);
    put_le32(block.data() + kInfoBlockLengthOffset, uint32_t(text.size()));
    std::memcpy(block.data() + kInfoBlockTextOffset, text.data(), text.size());

    derive(key_text);
    // The length is a whole number of blocks, so sealing cannot fail.
    (void)expanded().Seal(block);
    return sealed_size;
}

size_t InfoBlockCipher::Open(std::span<const uint8_t> block, std::string_view key_text, std::span<uint8_t> text)
{
    const size_t sealed_size = block.size();
    if (sealed_size % kCipherBlockSize != 0 || sealed_size < kInfoBlockMinimumSize)
        return 0;
    std::vector<uint8_t> plain(block.begin(), block.end());
    derive(key_text);
    if (!expanded().Open(plain))
        return 0;
    int32_t length = int32_t(get_le32(plain.data() + kInfoBlockLengthOffset));
    // The test for less than 1 comes first, so a negative length never reaches the cast to size_t.
    if (length < 1 || size_t(length) > sealed_size - kInfoBlockOverhead || size_t(length) > text.size())
        return 0;
    if (plain[kInfoBlockTextOffset + size_t(length) - 1] != 0)
        return 0;
    std::memcpy(text.data(), plain.data() + kInfoBlockTextOffset, size_t(length));
    return size_t(length);
}

} // namespace kov
