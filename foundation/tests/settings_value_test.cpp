/*
 * Tests the sealed value format beneath the settings store: 128 bytes of filler, the record's
 * length at 128, the record at 136, padding, and a checksum in the last four bytes.
 * seal_settings_value builds and enciphers such a value, and open_settings_value deciphers it in
 * place and returns a status with a view of the record inside the same buffer. The tests check
 * sizes, round trips and layout, then damage values, falsify the length field or change the key to
 * see which fault comes back. Keys from seeded_key_set keep the fixture's cipher the same from run
 * to run.
 */
#include "foundation/tests/seeded_key_set.h"
#include "foundation/settings_value.h"

#include "platform/random.h"

#include <algorithm>
#include <climits>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <vector>

using namespace kov;

namespace {

using kov::testing::random_bytes;
using kov::testing::seeded_key_set;

uint32_t load_le32(const uint8_t* bytes)
{
    // Each byte is widened to unsigned before the shift, so a top byte of 0x80 or more does not
    // run into a sign bit, and the result is the same on any host byte order.
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// A sealed value whose header names `length` as the record's length, with a
// correct checksum: what a damaged or foreign writer could leave behind.
std::vector<uint8_t> sealed_with_length_field(const SettingsCipher& cipher, size_t size, int32_t length)
{
    std::vector<uint8_t> plaintext(size, 0x11);
    // For 285, or 0x11D, the bytes are 1D 01 00 00; for -1 they are four FF bytes.
    for (size_t i = 0; i < 4; ++i)
        plaintext[kValueLengthOffset + i] = uint8_t(uint32_t(length) >> (8 * i));
    // An EXPECT, because the fatal ASSERT form cannot be used in a function that returns a value.
    EXPECT_TRUE(cipher.Seal(plaintext).ok());
    return plaintext;
}

class SettingsValue : public ::testing::Test {
protected:
    std::unique_ptr<SettingsCipher> cipher { std::make_unique<SettingsCipher>(seeded_key_set(1)) };
};

} // namespace

TEST(SettingsValueSize, IsTheRecordPlus140RoundedUpToWholeBlocks)
{
    struct Case {
        size_t record;
        size_t stored;
    };
    // 4 + 140 = 144 is the last record to fit the smallest value; 5 + 140 = 145 already needs 152.
    // 596 and 1140 land exactly on a block edge and take no padding.
    const Case cases[] = {
        { 0, 144 }, { 1, 144 }, { 4, 144 }, { 5, 152 }, { 192, 336 }, { 280, 424 }, { 400, 544 },
        { 512, 656 }, { 596, 736 }, { 616, 760 }, { 1136, 1280 }, { 1140, 1280 },
    };
    auto cipher = std::make_unique<SettingsCipher>(seeded_key_set(2));
    for (const auto& c : cases) {
        EXPECT_EQ(settings_value_size(c.record), c.stored) << "record of " << c.record;
        EXPECT_EQ(seal_settings_value(*cipher, std::vector<uint8_t>(c.record, 7)).size(), c.stored) << "record of " << c.record;
    }
}

TEST(SettingsValueRoundTrip, EveryLengthOpensToTheSameRecordUnderSeveralKeys)
{
    const KeySet key_sets[] = { builtin_key_set(), KeySet::from_os_random(), seeded_key_set(3), seeded_key_set(4) };
    std::mt19937 rng(5);
    for (size_t k = 0; k < std::size(key_sets); ++k) {
        auto cipher = std::make_unique<SettingsCipher>(key_sets[k]);
        for (size_t length = 0; length <= 1300; ++length) {
            const std::vector<uint8_t> record = random_bytes(rng, length);
            // The sealed bytes need a name of their own: opening deciphers them in place and the
            // payload points into them, so they must outlive the comparison.
            std::vector<uint8_t> stored = seal_settings_value(*cipher, record);
            OpenedSettingsValue opened = open_settings_value(*cipher, stored);
            ASSERT_TRUE(opened.status.ok()) << "key set " << k << ", length " << length << ": " << opened.status.log_text();
            ASSERT_TRUE(std::equal(opened.payload.begin(), opened.payload.end(), record.begin(), record.end()))
                << "key set " << k << ", length " << length;
        }
    }
}

TEST_F(SettingsValue, OpenedPlaintextHasTheHeaderRecordAndChecksumInPlace)
{
    const std::vector<uint8_t> record { 'a', 'b', 'c', 'd', 'e' };
    std::vector<uint8_t> stored = seal_settings_value(*cipher, record);
    // 5 + 140 = 145 rounds up to 152, which leaves seven padding bytes at 141 to 147 and the
    // checksum at 148.
    ASSERT_EQ(stored.size(), 152u);
    ASSERT_TRUE(cipher->Open(stored).ok());

    EXPECT_EQ(load_le32(&stored[128]), 5u);
    EXPECT_TRUE(std::equal(record.begin(), record.end(), stored.begin() + 136));
    // The sum runs over filler, header, record and padding, that is, everything before the
    // checksum itself.
    uint32_t sum = 0;
    for (size_t i = 0; i < 148; ++i)
        sum += stored[i];
    EXPECT_EQ(load_le32(&stored[148]), sum);
}

TEST_F(SettingsValue, EveryWriteHasNewFillerFromTheProcessGenerator)
{
    const std::vector<uint8_t> record(280, 0x42);
    // Seeding fixes the filler, so the first value can be produced again below. The second write
    // draws further filler from the same generator and differs although the record is the same.
    platform::seed_process_random(99);
    const auto first = seal_settings_value(*cipher, record);
    const auto second = seal_settings_value(*cipher, record);
    EXPECT_NE(first, second);

    // The same filler and record seal to the same bytes: the filler is all
    // that differs between two writes.
    platform::seed_process_random(99);
    EXPECT_EQ(seal_settings_value(*cipher, record), first);
}

// The checksum is a plain sum of bytes; a damaged value deciphers to bytes
// whose sum matches by chance only rarely, so this runs over many values and
// every byte of each and expects the damage caught all but a sliver of times.
TEST_F(SettingsValue, OneChangedStoredByteAlmostNeverOpens)
{
    std::mt19937 rng(37);
    size_t tried = 0;
    size_t opened = 0;
    for (size_t length : { size_t(0), size_t(40), size_t(192), size_t(280), size_t(1140) }) {
        const std::vector<uint8_t> stored = seal_settings_value(*cipher, random_bytes(rng, length));
        for (size_t i = 0; i < stored.size(); ++i) {
            std::vector<uint8_t> damaged = stored;
            // The mask is between 1 and 255; a mask of 0 would leave the byte unchanged and count
            // an intact value as damaged.
            damaged[i] ^= uint8_t(1 + rng() % 255);
            OpenedSettingsValue result = open_settings_value(*cipher, damaged);
            ++tried;
            if (result.status.ok()) {
                ++opened;
                continue;
            }
            // Either fault is a valid refusal, since the damage may spoil the sum or the
            // deciphered length field.
            if (result.status.fault() == CipherFault::ChecksumMismatch)
                EXPECT_EQ(result.status.log_text(), kChecksumErrorText);
            else
                EXPECT_EQ(result.status.fault(), CipherFault::BadPayloadLength);
        }
    }
    // The five lengths give 144 + 184 + 336 + 424 + 1280 = 2368 tries, so at most 23 may open.
    EXPECT_LE(opened * 100, tried) << opened << " of " << tried << " damaged values opened";
}

TEST_F(SettingsValue, ShortOrRaggedValuesAreRefusedWithoutReadingOutside)
{
    // 8 and 136 are whole blocks but below the 144-byte minimum, while 145, 423 and 425 are long
    // enough but not whole blocks. Both kinds give BadLength.
    for (size_t n : { 0, 1, 4, 8, 136, 139, 140, 143, 145, 150, 423, 425, 431 }) {
        SCOPED_TRACE(n);
        // A heap buffer of exactly n bytes, so any read past it shows.
        auto bytes = std::make_unique<uint8_t[]>(n);
        std::fill_n(bytes.get(), n, 0x3C);
        OpenedSettingsValue result = open_settings_value(*cipher, { bytes.get(), n });
        EXPECT_EQ(result.status.fault(), CipherFault::BadLength);
        EXPECT_TRUE(result.payload.empty());
        EXPECT_NE(result.status.log_text().find("Crypt Length Error !"), std::string::npos);
        // The size is checked before deciphering starts, so a refused value keeps its bytes.
        EXPECT_TRUE(std::all_of(bytes.get(), bytes.get() + n, [](uint8_t b) { return b == 0x3C; }));
    }
}

TEST_F(SettingsValue, LengthFieldBeyondTheValueIsRefused)
{
    const size_t size = 424; // room for 284 record bytes
    // 424 - 140 = 284, so 285 is the first length too large. Negative lengths must be refused too
    // and not wrap round to a valid size.
    for (int32_t length : { -1, INT32_MIN, 285, 424, INT32_MAX }) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> stored = sealed_with_length_field(*cipher, size, length);
        OpenedSettingsValue result = open_settings_value(*cipher, stored);
        EXPECT_EQ(result.status.fault(), CipherFault::BadPayloadLength);
        EXPECT_TRUE(result.payload.empty());
    }

    std::vector<uint8_t> stored = sealed_with_length_field(*cipher, size, 284);
    OpenedSettingsValue result = open_settings_value(*cipher, stored);
    ASSERT_TRUE(result.status.ok());
    EXPECT_EQ(result.payload.size(), 284u);
    // The payload is a view into the caller's buffer, not a copy. Here it ends at 136 + 284 = 420,
    // right where the checksum begins.
    EXPECT_EQ(result.payload.data(), stored.data() + 136);
}

TEST_F(SettingsValue, ValueSealedWithAnotherKeyDoesNotOpen)
{
    const std::vector<uint8_t> record(192, 0x24);
    auto other = std::make_unique<SettingsCipher>(seeded_key_set(6));
    std::vector<uint8_t> stored = seal_settings_value(*other, record);
    // The fault is left open: the wrong key yields meaningless plaintext, which can fail on the
    // sum or on the length.
    EXPECT_FALSE(open_settings_value(*cipher, stored).status.ok());
}
