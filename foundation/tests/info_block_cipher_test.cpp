// The information block cipher: its own tables, the key made from the cookie
// text, blocks laid out as both sides expect them, round trips and the
// refusal of forged blocks.
#include "foundation/info_block_cipher.h"
#include "foundation/tests/blowfish_reference_tables.h"
#include "platform/random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace kov {
namespace {

// Seal takes the text with its terminating zero, so the empty text is one byte long and N is
// always the text length plus one.
std::vector<uint8_t> text_bytes(const std::string& text)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// The set drops repeats, so its size also tells how many different words the tables hold.
std::set<uint32_t> words_of(const CipherTables& tables)
{
    std::set<uint32_t> words(tables.p_array.begin(), tables.p_array.end());
    for (const auto& box : tables.s_boxes)
        words.insert(box.begin(), box.end());
    return words;
}

TEST(InfoBlockCipher, TablesAreTheirOwn)
{
    // No word in common with the settings cipher's built-in tables or with
    // the published digits.
    std::set<uint32_t> ours = words_of(InfoBlockCipher::builtin_tables());
    // Blowfish tables hold 18 + 4 * 256 = 1042 words, so more than 1000 different ones leaves room
    // for only a few repeats.
    EXPECT_GT(ours.size(), 1000u) << "the tables are not mostly repeats";
    for (const CipherTables* other : { &builtin_key_set().tables, &testing::blowfish_pi_tables() }) {
        for (uint32_t word : words_of(*other))
            EXPECT_FALSE(ours.contains(word)) << std::hex << word;
    }
    // With a mask of zeros the key would be made from the cookie text alone.
    std::array<uint8_t, kInfoKeyMaskSize> zero {};
    EXPECT_NE(InfoBlockCipher::key_mask(), zero);
}

TEST(InfoBlockCipher, KeyIsTheMaskMixedWithTheTextFromItsEnd)
{
    const auto& mask = InfoBlockCipher::key_mask();
    // The empty text: each of the first 14 mask bytes in a little-endian word.
    auto empty = InfoBlockCipher::DeriveKey("");
    // Each mask byte fills the low byte of its word: byte 4 is mask[1], and bytes 5 to 7 are zero.
    for (size_t i = 0; i < kCipherKeySize; ++i)
        EXPECT_EQ(empty[i], i % 4 == 0 ? mask[i / 4] : 0) << i;

    // "ab\xe9": entry 0 from the last character (0xe9, sign-extended),
    // entry 1 from 'b', entry 2 from 'a', the rest the mask alone.
    auto key = InfoBlockCipher::DeriveKey("ab\xe9");
    std::vector<uint8_t> expected(kCipherKeySize, 0);
    for (size_t i = 0; i < 14; ++i)
        expected[i * 4] = mask[i];
    // 0xe9 taken as a signed char widens to 0xffffffe9. The mask byte changes only the low byte,
    // so the other three stay 0xff; 'b' and 'a' are below 128 and leave theirs at zero.
    expected[0] = uint8_t(mask[0] ^ 0xe9);
    expected[1] = expected[2] = expected[3] = 0xff;
    expected[4] = uint8_t(mask[1] ^ 'b');
    expected[8] = uint8_t(mask[2] ^ 'a');
    EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.end()), expected);

    // Only the last 14 characters count.
    EXPECT_EQ(InfoBlockCipher::DeriveKey("XKOVRASessionID=123"), InfoBlockCipher::DeriveKey("YKOVRASessionID=123"));
    // Here the difference is in the last character, which goes into entry 0.
    EXPECT_NE(InfoBlockCipher::DeriveKey("KOVRASessionID=123"), InfoBlockCipher::DeriveKey("KOVRASessionID=124"));
}

TEST(InfoBlockCipher, SealedBlockHasTheLayoutBothSidesRead)
{
    const std::string key_text = "KOVRASessionID=4711";
    const std::string text = "Alarm tel. : 112\n\r";
    // The generator is seeded with 7 twice: first to draw the filler bytes the test expects, then
    // so that Seal draws the same 128. Any other draw between the second seeding and Seal would
    // shift the sequence.
    platform::seed_process_random(7);
    std::vector<uint8_t> expected_filler;
    for (int i = 0; i < 128; ++i)
        expected_filler.push_back(uint8_t(platform::process_random() / 128));

    platform::seed_process_random(7);
    std::vector<uint8_t> sealed(2048);
    size_t needed = 0;
    InfoBlockCipher cipher;
    size_t sealed_size = cipher.Seal(text_bytes(text), key_text, sealed, needed);
    ASSERT_EQ(sealed_size, 160u); // 19 + 140 rounded up to a multiple of 8
    sealed.resize(sealed_size);

    // Opened by hand with the settings cipher over the block's tables.
    KeySet key_set { InfoBlockCipher::builtin_tables(), InfoBlockCipher::DeriveKey(key_text) };
    // Opening works in place, so it is done on a copy. The plaintext is 128 filler bytes, the
    // length in a field of eight, the text from byte 136, zeros as padding and four checksum bytes
    // at the end.
    std::vector<uint8_t> plain = sealed;
    ASSERT_TRUE(SettingsCipher(key_set).Open(plain));
    EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + 128), expected_filler);
    EXPECT_EQ(std::vector<uint8_t>(plain.begin() + 128, plain.begin() + 136), (std::vector<uint8_t> { 19, 0, 0, 0, 0, 0, 0, 0 }));
    // The string is read up to the first zero, so this also checks that the text is terminated.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.data()) + 136), text);
    // With 19 text bytes in a block of 160 this covers byte 155 alone, just before the checksum.
    for (size_t i = 136 + 19; i < sealed_size - 4; ++i)
        EXPECT_EQ(plain[i], 0) << "padding byte " << i;
}

TEST(InfoBlockCipher, RoundTrips)
{
    // The sealed size is the text length plus one for the zero plus 140, rounded up to a multiple
    // of 8: 0 gives 141 and so 144, 4 gives 145 and so 152, and 1907 gives exactly 2048. Whether a
    // block opens under another key text depends on the last 14 characters, for example
    // "ssionID=123456". The "low twin" of 0xe9 is 'i', 0x69, the same character without its top
    // bit.
    struct Case {
        const char* name;
        size_t text_length; // without the zero
        std::string seal_key;
        std::string open_key;
        size_t sealed_size;
        bool opens;
    } cases[] = {
        { "the empty text", 0, "KOVRASessionID=1", "KOVRASessionID=1", 144, true },
        { "one block more", 4, "KOVRASessionID=1", "KOVRASessionID=1", 152, true },
        { "the largest text of a 2048-byte block", 1907, "KOVRASessionID=77", "KOVRASessionID=77", 2048, true },
        { "no cookie", 100, "", "", 248, true },
        { "the 15th-last character differs", 50, "a=1; KOVRASessionID=123456", "a=2; KOVRASessionID=123456", 192, true },
        { "an earlier character differs", 50, "xyz; KOVRASessionID=123456", "abc; KOVRASessionID=123456", 192, true },
        { "the last character differs", 50, "KOVRASessionID=123456", "KOVRASessionID=123457", 192, false },
        { "the 14th-last character differs", 50, "KOVRASessionID=123456", "KOVRASessionId=123456", 192, false },
        { "characters of 128 and above", 30, "KOVRASessionID=\xe9\xff\x80", "KOVRASessionID=\xe9\xff\x80", 176, true },
        { "a high character against its low twin", 30, "KOVRASessionID=\xe9", "KOVRASessionID=i", 176, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        // The characters run from 32 to 121, so no zero cuts the text short when it is compared as
        // a string.
        for (size_t i = 0; i < c.text_length; ++i)
            text.push_back(char(' ' + i % 90));
        std::vector<uint8_t> sealed(2048);
        size_t needed = 0;
        InfoBlockCipher sealer;
        ASSERT_EQ(sealer.Seal(text_bytes(text), c.seal_key, sealed, needed), c.sealed_size);
        sealed.resize(c.sealed_size);

        // The 0xAA pattern shows whether Open touched the buffer; a refusal must leave every byte
        // of it as it was.
        std::vector<uint8_t> opened(2048, 0xAA);
        InfoBlockCipher opener;
        size_t length = opener.Open(sealed, c.open_key, opened);
        if (!c.opens) {
            EXPECT_EQ(length, 0u);
            EXPECT_EQ(opened, std::vector<uint8_t>(2048, 0xAA)) << "nothing copied";
            continue;
        }
        // Open's result counts the terminating zero, which leaves 0 free to mean refusal even for
        // the empty text.
        ASSERT_EQ(length, c.text_length + 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened.data())), text);
    }

    // A capacity below T gives 0 and names T.
    std::vector<uint8_t> small(143);
    size_t needed = 0;
    InfoBlockCipher sealer;
    // 143 is one byte short of the smallest block, the 144 bytes of an empty text.
    EXPECT_EQ(sealer.Seal(text_bytes(""), "k", small, needed), 0u);
    EXPECT_EQ(needed, 144u);
    // A text without its zero is not sealed.
    std::vector<uint8_t> room(256);
    EXPECT_EQ(sealer.Seal(std::vector<uint8_t> { 'a' }, "k", room, needed), 0u);
    // needed still held 144 from the call above, so Seal must have reset it. A caller can thus
    // tell a buffer that is too small from a text that cannot be sealed.
    EXPECT_EQ(needed, 0u);
}

// A block sealed with the right key around a plaintext the test lays out, so
// that only the named field is wrong.
std::vector<uint8_t> forged_block(const std::string& key_text, size_t sealed_size, int32_t length, const std::string& text_field)
{
    std::vector<uint8_t> plain(sealed_size, 0);
    for (size_t i = 0; i < 128 && i < sealed_size; ++i)
        plain[i] = uint8_t(i * 7);
    // The text is cut so that the last four bytes stay free for the checksum. The subtraction is
    // unsigned, so a size below 140 must come with an empty text, as the case of 136 does.
    if (sealed_size >= 136) {
        std::memcpy(plain.data() + 128, &length, 4);
        std::memcpy(plain.data() + 136, text_field.data(), std::min(text_field.size(), sealed_size - 140));
    }
    KeySet key_set { InfoBlockCipher::builtin_tables(), InfoBlockCipher::DeriveKey(key_text) };
    // Sealing happens in place and puts a matching checksum on the forged fields, so a refusal has
    // to come from the field under test.
    EXPECT_TRUE(SettingsCipher(key_set).Seal(plain));
    return plain;
}

TEST(InfoBlockCipher, OpenRefusesForgedBlocks)
{
    // T = 160 leaves room for N up to 20.
    const std::string key = "KOVRASessionID=99";
    // The zero is added as a character, since one inside the literal would be lost. The field is
    // then 6 bytes long, the N of the sound cases.
    const std::string text = std::string("hello") + '\0';
    std::vector<uint8_t> wrong_checksum = forged_block(key, 160, 6, text);
    // The bit is flipped after sealing, so the checksum inside no longer fits the block.
    wrong_checksum[10] ^= 0x01;
    std::vector<uint8_t> ragged = forged_block(key, 160, 6, text);
    ragged.resize(158);

    // A block of 160 has 160 - 140 = 20 bytes for the text, so N of 20 is the last good value and
    // 21 would reach into the checksum. N of 100000 gets a capacity of 1 << 20, so that the
    // buffer's size cannot be the reason for the refusal. N of 5 ends on the 'o' of "hello"; the
    // zero behind it lies outside the stated length and does not count.
    struct Case {
        const char* name;
        std::vector<uint8_t> block;
        size_t capacity;
        size_t expected;
    } cases[] = {
        { "a sound forged block opens", forged_block(key, 160, 6, text), 2048, 6 },
        { "N filling the block to its checksum", forged_block(key, 160, 20, std::string(20, '\0')), 2048, 20 },
        { "T not a multiple of 8", ragged, 2048, 0 },
        { "T below 144", forged_block(key, 136, 1, ""), 2048, 0 },
        { "N of 0", forged_block(key, 160, 0, text), 2048, 0 },
        { "N negative", forged_block(key, 160, -5, text), 2048, 0 },
        { "N one past the block", forged_block(key, 160, 21, std::string(20, '\0')), 2048, 0 },
        { "N far past the block", forged_block(key, 160, 100000, text), 1 << 20, 0 },
        { "no terminating zero", forged_block(key, 160, 5, "hello"), 2048, 0 },
        { "a wrong checksum", wrong_checksum, 2048, 0 },
        { "a capacity too small", forged_block(key, 160, 6, text), 5, 0 },
        { "a capacity just right", forged_block(key, 160, 6, text), 6, 6 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer has exactly the case's capacity, so 5 against 6 tests the limit to the byte.
        std::vector<uint8_t> opened(c.capacity, 0xAA);
        InfoBlockCipher cipher;
        EXPECT_EQ(cipher.Open(c.block, key, opened), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(opened, std::vector<uint8_t>(c.capacity, 0xAA)) << "nothing copied";
        }
    }
}

} // namespace
} // namespace kov
