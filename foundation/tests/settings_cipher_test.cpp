/*
 * Tests the settings cipher from its smallest part up: the word cipher against published vectors,
 * the byte layout of a block, key expansion, the shuffle, the checksum, and finally whole buffers.
 * Buffers are changed in place, so the tests keep a copy to compare with. A record takes its
 * checksum first and is then sealed; opening brings back data and checksum together. Random input
 * comes from fixed seeds, so a failure repeats exactly.
 */
#include "foundation/tests/seeded_key_set.h"
#include "foundation/settings_cipher.h"

#include "foundation/tests/blowfish_reference_tables.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <vector>

using namespace kov;

namespace {

using kov::testing::random_key_set;
using kov::testing::random_bytes;

// Half 0 is the upper word and anything else the lower: 0x0123456789ABCDEF gives 0x01234567 and
// 0x89ABCDEF.
uint32_t big_endian(uint64_t block, int half)
{
    return uint32_t(block >> (half == 0 ? 32 : 0));
}

} // namespace

// With the published initial tables and a key repeated to fill the 56 bytes,
// the cipher is Blowfish: the published test vectors (key, clear, cipher, all
// big-endian) pin the round function, the round order and the key schedule.
TEST(SettingsCipherReference, MatchesPublishedBlowfishVectors)
{
    struct Vector {
        uint64_t key;
        uint64_t clear;
        uint64_t cipher;
    };
    const Vector vectors[] = {
        { 0x0000000000000000, 0x0000000000000000, 0x4EF997456198DD78 },
        { 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x51866FD5B85ECB8A },
        { 0x3000000000000000, 0x1000000000000001, 0x7D856F9A613063F2 },
        { 0x1111111111111111, 0x1111111111111111, 0x2466DD878B963C9D },
        { 0x0123456789ABCDEF, 0x1111111111111111, 0x61F9C3802281B096 },
        { 0xFEDCBA9876543210, 0x0123456789ABCDEF, 0x0ACEAB0FC6A0A28D },
        { 0x7CA110454A1A6E57, 0x01A1D6D039776742, 0x59C68245EB05282B },
        { 0x0131D9619DC1376E, 0x5CD54CA83DEF57DA, 0xB1B8CC0B250F09A0 },
        { 0x584023641ABA6176, 0x004BD6EF09176062, 0x452031C1E4FADA8E },
        { 0x49E95D6D4CA229BF, 0x02FE55778117F12A, 0xCF9C5D7A4986ADB5 },
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(::testing::Message() << std::hex << "key " << v.key);
        KeySet set;
        set.tables = kov::testing::blowfish_pi_tables();
        // Writes the key's bytes from the top down, seven times over: i = 0 shifts by 56 and i = 7
        // by 0, then i = 8 starts again. Blowfish reads its key cyclically, and 56 is a multiple
        // of 8, so the repeated key expands exactly as the 8-byte one.
        for (size_t i = 0; i < kCipherKeySize; ++i)
            set.key[i] = uint8_t(v.key >> (8 * (7 - i % 8)));
        auto cipher = std::make_unique<SettingsCipher>(set);

        uint32_t left = big_endian(v.clear, 0);
        uint32_t right = big_endian(v.clear, 1);
        cipher->encipher_words(left, right);
        EXPECT_EQ(left, big_endian(v.cipher, 0));
        EXPECT_EQ(right, big_endian(v.cipher, 1));

        // Works on the words just enciphered, so this checks the way back from the published
        // cipher text, even if the step before went wrong only in one half.
        cipher->decipher_words(left, right);
        EXPECT_EQ(left, big_endian(v.clear, 0));
        EXPECT_EQ(right, big_endian(v.clear, 1));
    }
}

// A block's first four bytes are the left half and the next four the right
// half, each a little-endian word.
TEST(SettingsCipherBlock, HalvesAreLittleEndianWords)
{
    std::mt19937 rng(7);
    auto cipher = std::make_unique<SettingsCipher>(random_key_set(rng));
    std::array<uint8_t, 8> block { 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08 };
    // The same eight bytes as in block, read low byte first: 01 02 03 04 becomes 0x04030201.
    uint32_t left = 0x04030201;
    uint32_t right = 0x08070605;

    cipher->EncipherBlock(block);
    cipher->encipher_words(left, right);

    // Writes the enciphered words back low byte first. Both calls use one cipher, so a difference
    // can only come from the byte order.
    const std::array<uint8_t, 8> expected {
        uint8_t(left), uint8_t(left >> 8), uint8_t(left >> 16), uint8_t(left >> 24),
        uint8_t(right), uint8_t(right >> 8), uint8_t(right >> 16), uint8_t(right >> 24),
    };
    EXPECT_EQ(block, expected);
}

TEST(SettingsCipherBlock, DecipherUndoesEncipherForRandomKeysAndBlocks)
{
    std::mt19937 rng(11);
    for (int key = 0; key < 8; ++key) {
        auto cipher = std::make_unique<SettingsCipher>(random_key_set(rng));
        for (int n = 0; n < 200; ++n) {
            auto bytes = random_bytes(rng, kCipherBlockSize);
            std::array<uint8_t, kCipherBlockSize> block;
            std::copy(bytes.begin(), bytes.end(), block.begin());
            const auto original = block;
            cipher->EncipherBlock(block);
            // Catches a cipher that does nothing, which the round trip alone would let pass.
            EXPECT_NE(block, original);
            cipher->DecipherBlock(block);
            ASSERT_EQ(block, original) << "key " << key << " block " << n;
        }
    }
}

// Expansion works on tables of the cipher's own: the key set it was given
// stays as it was, through sealing and opening too.
TEST(SettingsCipherKeySet, ExpansionLeavesTheKeySetUnchanged)
{
    std::mt19937 rng(13);
    const KeySet original = random_key_set(rng);
    KeySet key_set = original;
    auto cipher = std::make_unique<SettingsCipher>(key_set);

    // 424 bytes are 53 whole blocks. The last four are random and no checksum, and both calls
    // still succeed.
    std::vector<uint8_t> buffer = random_bytes(rng, 424);
    ASSERT_TRUE(cipher->Seal(buffer).ok());
    ASSERT_TRUE(cipher->Open(buffer).ok());

    EXPECT_EQ(key_set, original);
    // The first check alone would also hold if no expansion took place, so the working tables must
    // differ from the given ones, in each S-box too.
    EXPECT_NE(cipher->working_tables().p_array, key_set.tables.p_array);
    for (size_t box = 0; box < kSBoxCount; ++box)
        EXPECT_NE(cipher->working_tables().s_boxes[box], key_set.tables.s_boxes[box]) << "S-box " << box;
}

TEST(SettingsCipherKeySet, DifferentKeysGiveDifferentCiphertexts)
{
    std::mt19937 rng(17);
    KeySet first = random_key_set(rng);
    KeySet second = first;
    // Flips a single bit in the last of the 56 key bytes, so a schedule that stopped short of the
    // key's end would give equal results.
    second.key[55] ^= 1;
    const std::vector<uint8_t> plaintext = random_bytes(rng, 64);

    auto sealed_with = [&](const KeySet& set) {
        // Seal overwrites its buffer, so each key set gets a fresh copy of the same plaintext.
        std::vector<uint8_t> buffer = plaintext;
        auto cipher = std::make_unique<SettingsCipher>(set);
        EXPECT_TRUE(cipher->Seal(buffer).ok());
        return buffer;
    };
    EXPECT_NE(sealed_with(first), sealed_with(second));
}

TEST(SettingsCipherKeySet, FreshMaterialFromTheOsDiffersEachTime)
{
    // Compares two separate draws; with this much random material, a match by chance is out of the
    // question.
    EXPECT_NE(KeySet::from_os_random(), KeySet::from_os_random());
}

TEST(SettingsCipherShuffle, UnshuffleUndoesShuffleForEveryLength)
{
    std::mt19937 rng(19);
    for (size_t n = 1; n <= 1280; ++n) {
        const std::vector<uint8_t> original = random_bytes(rng, n);
        std::vector<uint8_t> buffer = original;
        SettingsCipher::Shuffle(buffer);
        // With one byte, every index modulo 1 is 0, the byte's own position, so there is nothing
        // to exchange.
        if (n == 1) {
            EXPECT_EQ(buffer, original);
        }
        SettingsCipher::Unshuffle(buffer);
        ASSERT_EQ(buffer, original) << "length " << n;
    }
}

TEST(SettingsCipherShuffle, MovesBytesAsTheRuleSays)
{
    // Worked by hand from the rule: step i exchanges b[(i + c) mod n] and
    // b[q], c = b[i], r = truncated remainder of (i - c) / n, q = n + r when r
    // is negative, else i - r; a step that would touch b[i] does nothing.
    struct Case {
        std::vector<uint8_t> before;
        std::vector<uint8_t> after;
    };
    // The second case in full, with n = 5. Step 0 has c = 9, p = 4, r = -4 and q = 1, giving 9 1 0
    // 0 7. Step 1 has r = 0, so q is i itself and nothing moves; steps 2 and 3 have c = 0, so p is
    // i. Step 4 now reads c = 7, has p = 1, r = -3 and q = 2, and gives 9 0 1 0 7.
    const Case cases[] = {
        { { 2, 0, 3, 1 }, { 2, 1, 3, 0 } },       // only step 2 moves (b[1] and b[3])
        { { 9, 7, 0, 0, 1 }, { 9, 0, 1, 0, 7 } }, // c beyond n wraps; steps 0 and 4 move
        { { 5, 6, 0, 0, 1 }, { 6, 5, 0, 0, 1 } }, // step 4 with i >= c: q = i - r
        { { 200 }, { 200 } },
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buffer = c.before;
        SettingsCipher::Shuffle(buffer);
        EXPECT_EQ(buffer, c.after);
        SettingsCipher::Unshuffle(buffer);
        EXPECT_EQ(buffer, c.before);
    }
}

// The rule as written, one division per byte: the stored values depend on
// the shuffle giving exactly its bytes.
void shuffle_by_the_rule(std::vector<uint8_t>& b, bool backwards)
{
    const int64_t n = int64_t(b.size());
    for (int64_t k = 0; k < n; ++k) {
        // Undoing runs the steps from last to first. A step never moves b[i], so its c is still
        // there on the way back, and repeating the same exchange cancels it.
        const int64_t i = backwards ? n - 1 - k : k;
        const int64_t c = b[size_t(i)];
        const int64_t p = (i + c) % n;
        // Signed arithmetic is essential: the remainder takes the sign of i - c, so i = 0, c = 9,
        // n = 5 gives -4 and q = 1. With unsigned values the difference would wrap and choose
        // another byte.
        const int64_t r = (i - c) % n;
        const int64_t q = r < 0 ? n + r : i - r;
        if (i != p && i != q)
            std::swap(b[size_t(p)], b[size_t(q)]);
    }
}

TEST(SettingsCipherShuffle, GivesTheRulesBytesForEveryLengthAndContent)
{
    std::mt19937 rng(25);
    for (size_t n = 1; n <= 1280; ++n) {
        for (int round = 0; round < 3; ++round) {
            // Small byte values too, so that i >= c and c mod n = 0 occur.
            std::vector<uint8_t> original = random_bytes(rng, n);
            // Reducing by n + 1 gives values from 0 to n, and both ends leave i + c at i modulo n.
            // From n = 255 on the bytes stay as they were.
            if (round == 1) {
                for (uint8_t& byte : original)
                    byte = uint8_t(byte % (n + 1));
            }
            std::vector<uint8_t> expected = original;
            std::vector<uint8_t> buffer = original;
            shuffle_by_the_rule(expected, false);
            SettingsCipher::Shuffle(buffer);
            ASSERT_EQ(buffer, expected) << "shuffle, length " << n;
            // Unshuffle starts from the original bytes and not from the shuffled ones, so it is
            // checked against the rule on its own, and two matching errors cannot cancel out.
            expected = original;
            buffer = original;
            shuffle_by_the_rule(expected, true);
            SettingsCipher::Unshuffle(buffer);
            ASSERT_EQ(buffer, expected) << "unshuffle, length " << n;
        }
    }
}

TEST(SettingsCipherChecksum, IsTheSumOfTheBytesBeforeItLittleEndian)
{
    std::vector<uint8_t> buffer { 1, 2, 3, 255, 0xAA, 0xBB, 0xCC, 0xDD };
    // The last four bytes are room for the sum and are overwritten, not counted: 1 + 2 + 3 + 255 =
    // 261 = 0x105, stored as 05 01 00 00.
    ASSERT_TRUE(SettingsCipher::AppendChecksum(buffer).ok());
    EXPECT_EQ(buffer, (std::vector<uint8_t> { 1, 2, 3, 255, 0x05, 0x01, 0x00, 0x00 }));
    EXPECT_TRUE(SettingsCipher::VerifyChecksum(buffer).ok());

    // The sum runs modulo 2^32 and never overflows into anything else.
    std::vector<uint8_t> large(1280, 0xFF);
    ASSERT_TRUE(SettingsCipher::AppendChecksum(large).ok());
    // Of the 1280 bytes the last four are left out, so the sum is 1276 * 255 = 325380, the same
    // before and after the checksum is written.
    EXPECT_EQ(SettingsCipher::checksum_of(large), 1276u * 255u);
}

TEST(SettingsCipherChecksum, AnyChangedByteIsCaught)
{
    std::mt19937 rng(23);
    std::vector<uint8_t> buffer = random_bytes(rng, 296);
    ASSERT_TRUE(SettingsCipher::AppendChecksum(buffer).ok());
    // The loop also covers the four checksum bytes, so damage to the stored sum counts like damage
    // to the data.
    for (size_t i = 0; i < buffer.size(); ++i) {
        std::vector<uint8_t> changed = buffer;
        // The mask lies between 1 and 255 and is never 0, so the byte really changes. One byte
        // shifts the sum by at most 255, which cannot come round to the old value modulo 2^32.
        changed[i] ^= uint8_t(1 + rng() % 255);
        CipherStatus status = SettingsCipher::VerifyChecksum(changed);
        ASSERT_EQ(status.fault(), CipherFault::ChecksumMismatch) << "byte " << i;
        EXPECT_EQ(status.log_text(), "Crypt CheckSum Error !");
    }
}

TEST(SettingsCipherChecksum, LengthThatIsNotWholeBlocksIsReportedButStillChecksummed)
{
    std::vector<uint8_t> buffer(12, 1);
    // 12 bytes leave 4 after one block, which is the number at the start of the log text. The
    // status is a warning here: the sum is written all the same, and VerifyChecksum accepts the
    // length.
    CipherStatus status = SettingsCipher::AppendChecksum(buffer);
    EXPECT_EQ(status.fault(), CipherFault::BadLength);
    EXPECT_EQ(status.log_text(), "4...Crypt Length Error !");
    EXPECT_TRUE(SettingsCipher::VerifyChecksum(buffer).ok());
}

TEST(SettingsCipherChecksum, BuffersTooShortToHoldAChecksumAreLeftAlone)
{
    // An empty buffer is fine to append to but not to verify, since no checksum can be found in
    // it. Lengths 1 to 3 fail both ways.
    EXPECT_TRUE(SettingsCipher::AppendChecksum({}).ok());
    EXPECT_EQ(SettingsCipher::VerifyChecksum({}).fault(), CipherFault::BadLength);
    for (size_t n = 1; n < kChecksumSize; ++n) {
        // Heap buffers of the exact size, so a write before or after shows.
        auto buffer = std::make_unique<uint8_t[]>(n);
        std::fill_n(buffer.get(), n, 0x5A);
        EXPECT_EQ(SettingsCipher::AppendChecksum({ buffer.get(), n }).fault(), CipherFault::BadLength);
        EXPECT_TRUE(std::all_of(buffer.get(), buffer.get() + n, [](uint8_t b) { return b == 0x5A; }));
        EXPECT_EQ(SettingsCipher::VerifyChecksum({ buffer.get(), n }).fault(), CipherFault::BadLength);
    }
}

TEST(SettingsCipherSeal, OpenRestoresWhatSealHid)
{
    std::mt19937 rng(29);
    auto cipher = std::make_unique<SettingsCipher>(random_key_set(rng));
    for (size_t n = 8; n <= 1280; n += 8) {
        std::vector<uint8_t> buffer = random_bytes(rng, n);
        // The checksum goes in before sealing, so it is hidden with the data and comes back with
        // it. At the smallest length, 8, it takes half the buffer.
        ASSERT_TRUE(SettingsCipher::AppendChecksum(buffer).ok());
        const std::vector<uint8_t> plaintext = buffer;
        ASSERT_TRUE(cipher->Seal(buffer).ok());
        EXPECT_NE(buffer, plaintext);
        ASSERT_TRUE(cipher->Open(buffer).ok()) << "length " << n;
        ASSERT_EQ(buffer, plaintext) << "length " << n;
    }
}

TEST(SettingsCipherSeal, LengthsThatAreNotWholeBlocksAreRefusedUntouched)
{
    std::mt19937 rng(31);
    auto cipher = std::make_unique<SettingsCipher>(random_key_set(rng));
    // Length 0 divides evenly and is still refused, with a log text that starts with 0. The others
    // leave remainders, such as 139 with 3 and 1279 with 7.
    for (size_t n : { size_t(0), size_t(1), size_t(4), size_t(7), size_t(12), size_t(139), size_t(140), size_t(1279) }) {
        SCOPED_TRACE(n);
        const std::vector<uint8_t> original = random_bytes(rng, n);
        std::vector<uint8_t> buffer = original;
        CipherStatus sealed = cipher->Seal(buffer);
        EXPECT_EQ(sealed.fault(), CipherFault::BadLength);
        EXPECT_EQ(sealed.log_text(), std::to_string(n % 8) + "...Crypt Length Error !");
        EXPECT_EQ(cipher->Open(buffer).fault(), CipherFault::BadLength);
        // Holds after both refused calls: the length is judged before any byte changes, so a
        // caller still has its data after a failure.
        EXPECT_EQ(buffer, original);
    }
}
