/*
 * Checks how stored key sets behave while a settings store reads, writes, seals and opens with
 * them. The tests call the store, then read, change or delete the registry values underneath and
 * look at what the next call makes of them. Material is compared apart from the stored bytes,
 * because filler changes on a write while the material must not. Overlapping operations are played
 * out in one thread, by saving a key set that was loaded before a change.
 */
#include "foundation/key_set_store.h"
#include "foundation/settings_store.h"

#include "foundation/tests/store_test_support.h"
#include "tests/support/machine_fixture.h"

#include <array>
#include <gtest/gtest.h>

using namespace kov;
using kov::testing::count_of;
using kov::testing::error_log_text;
using kov::testing::pattern;
using kov::testing::raw_value;
using kov::testing::set_raw_value;
using kov::testing::value_exists;

namespace {

class KeySetTest : public kov::testing::MachineTest { };

constexpr std::array kTableParts { KeyPart::PArray, KeyPart::SBox0, KeyPart::SBox1, KeyPart::SBox2, KeyPart::SBox3, KeyPart::Key };

std::vector<std::vector<uint8_t>> stored_parts(KeySetMode mode)
{
    std::vector<std::vector<uint8_t>> parts;
    for (auto part : kTableParts)
        parts.push_back(raw_value(kKeySetSection, key_part_value_name(mode, part)));
    return parts;
}

// Lays a key mask out as a stored value: zero filler in the first kKeyPartFillerSize bytes, then
// the mask. The mask depends on the seed alone, so xor_of can rebuild it from the same seed.
std::array<uint8_t, kKeyValueSize> mask_value(uint8_t seed)
{
    std::array<uint8_t, kKeyValueSize> value {};
    auto mask = pattern(kCipherKeySize, seed);
    std::copy(mask.begin(), mask.end(), value.begin() + kKeyPartFillerSize);
    return value;
}

std::array<uint8_t, kCipherKeySize> xor_of(const std::array<uint8_t, kCipherKeySize>& key, uint8_t mask_seed)
{
    auto mask = pattern(kCipherKeySize, mask_seed);
    auto result = key;
    for (size_t i = 0; i < result.size(); ++i)
        result[i] ^= mask[i];
    return result;
}

} // namespace

// A write stores the key set with new filler, never new material; a read
// writes nothing at all.
TEST_F(KeySetTest, EveryWriteRewritesTheStoredBytesButNeverTheMaterialAndAReadWritesNothing)
{
    for (auto mode : { KeySetMode::Installation, KeySetMode::Server }) {
        SCOPED_TRACE(int(mode));
        SettingsStore store;
        const auto record = pattern(280, 4);
        store.WriteValue("Records", "Binary1", record, mode);
        const KeySet material = store.LoadKeySet(mode).material();
        auto previous = stored_parts(mode);

        for (int use = 0; use < 6; ++use) {
            std::vector<uint8_t> buffer(280);
            // Uses 0, 2 and 4 read and must leave the stored bytes alone; uses 1, 3 and 5 write
            // and must change each of the six parts.
            if (use % 2 == 0) {
                EXPECT_EQ(store.ReadValue("Records", "Binary1", buffer, mode), 280u);
            } else {
                store.WriteValue("Records", "Binary1", record, mode);
            }

            auto now = stored_parts(mode);
            const size_t sizes[] = { 224, 1176, 1176, 1176, 1176, 208 };
            for (size_t i = 0; i < now.size(); ++i) {
                EXPECT_EQ(now[i].size(), sizes[i]) << key_part_value_name(mode, kTableParts[i]);
                if (use % 2 == 0)
                    EXPECT_EQ(now[i], previous[i]) << key_part_value_name(mode, kTableParts[i]) << " unchanged by a read";
                else
                    EXPECT_NE(now[i], previous[i]) << key_part_value_name(mode, kTableParts[i]) << " has new filler";
            }
            // This load comes after the snapshot in now, so if it wrote anything, a following read
            // use would report a changed part.
            EXPECT_TRUE(store.LoadKeySet(mode).material() == material);
            previous = now;
        }
        if (mode == KeySetMode::Server) {
            // The test wrote no mask, so using the server key set must itself have stored one of
            // full size.
            EXPECT_EQ(raw_value(kKeySetSection, kKeyMaskValueName).size(), kKeyValueSize);
        }
    }
    EXPECT_EQ(error_log_text(), "");
}

// The absence checks come before the other two modes are loaded, since a load can store parts that
// are missing.
TEST_F(KeySetTest, TheKeySetsAreDistinctAndTheBuiltInOneIsNeverStored)
{
    SettingsStore store;
    store.WriteValue("Records", "Binary1", pattern(64, 1), KeySetMode::Builtin);
    EXPECT_FALSE(value_exists(kKeySetSection, "Binary2"));
    EXPECT_FALSE(value_exists(kKeySetSection, "Binary8"));
    EXPECT_TRUE(store.LoadKeySet(KeySetMode::Builtin).material() == builtin_key_set());

    const KeySet installation = store.LoadKeySet(KeySetMode::Installation).material();
    const KeySet server = store.LoadKeySet(KeySetMode::Server).material();
    EXPECT_FALSE(installation == server);
    EXPECT_FALSE(installation == builtin_key_set());
    EXPECT_TRUE(store.LoadKeySet(KeySetMode::Installation).material() == installation)
        << "made once, then read back";
}

// Sealing works in place, so before and after are separate copies of one plaintext, sealed on
// either side of the mask change. The new key must be the old one XORed with the mask: a key byte
// 0xF0 under a mask byte 0x5C becomes 0xAC.
TEST_F(KeySetTest, TheKeyMaskChangesWhatTheServerKeySetSeals)
{
    SettingsStore store;
    const auto unmasked = store.LoadKeySet(KeySetMode::Server).material().key;
    const auto plain = pattern(64, 3);
    auto before = plain;
    ASSERT_TRUE(store.Seal(before, KeySetMode::Server));

    store.WriteKeyMask(mask_value(0x5C));
    EXPECT_EQ(store.LoadKeySet(KeySetMode::Server).material().key, xor_of(unmasked, 0x5C));
    auto after = plain;
    ASSERT_TRUE(store.Seal(after, KeySetMode::Server));
    EXPECT_NE(before, after) << "the same plaintext and filler seal differently under the new mask";

    EXPECT_TRUE(store.Open(after, KeySetMode::Server));
    // The search below starts where the old log ended, so only a line added by the failing Open
    // can satisfy it.
    const std::string log_before = error_log_text();
    EXPECT_FALSE(store.Open(before, KeySetMode::Server)) << "sealed under the old mask";
    EXPECT_NE(error_log_text().find(kChecksumErrorText, log_before.size()), std::string::npos);
}

// One store loads, the other writes a mask, and the first then saves what it loaded, which must
// not put the older mask back. In the second round the expected key is again unmasked XOR the new
// pattern, so mask 0x42 replaces 0x21 and does not stack on it.
TEST_F(KeySetTest, AKeyMaskWrittenDuringAnOperationIsKept)
{
    SettingsStore operation;
    SettingsStore other;
    const auto unmasked = operation.LoadKeySet(KeySetMode::Server).material().key;

    // With no mask stored yet, and with an older one.
    for (uint8_t seeds : { 0x21, 0x42 }) {
        SCOPED_TRACE(int(seeds));
        auto loaded = operation.LoadKeySet(KeySetMode::Server);
        other.WriteKeyMask(mask_value(seeds));
        operation.SaveKeySet(loaded);
        EXPECT_EQ(other.LoadKeySet(KeySetMode::Server).material().key, xor_of(unmasked, seeds));
    }
}

// The key set is loaded before its registry key is deleted and saved afterwards. Saving must not
// recreate the parts, or a deletion would be undone by whichever operation finished last.
TEST_F(KeySetTest, DeletedMaterialIsNotBroughtBackByAnOperationStillRunning)
{
    SettingsStore store;
    store.WriteValue("Records", "Binary1", pattern(40, 1), KeySetMode::Installation);
    auto loaded = store.LoadKeySet(KeySetMode::Installation);
    ASSERT_TRUE(platform::registry().delete_key(platform::Hive::LocalMachine, "Software\\KOVRA\\KOVRA").ok());
    store.SaveKeySet(loaded);
    for (auto part : kTableParts)
        EXPECT_FALSE(value_exists(kKeySetSection, key_part_value_name(KeySetMode::Installation, part)));
}

TEST_F(KeySetTest, ADamagedPartIsLoggedAndUsedButNeverReplacedAndRecordsReturnOnceItIsRepaired)
{
    SettingsStore store;
    const auto record = pattern(280, 6);
    store.WriteValue("Records", "Binary1", record, KeySetMode::Installation);
    const char* damaged_name = key_part_value_name(KeySetMode::Installation, KeyPart::SBox2);
    const auto intact = raw_value(kKeySetSection, damaged_name);
    auto damaged = intact;
    // One flipped bit leaves the part at its right size, so the checksum has to catch it.
    damaged[700] ^= 0x20;
    set_raw_value(kKeySetSection, damaged_name, damaged);

    std::vector<uint8_t> buffer(280, 0xAB);
    for (int use = 0; use < 3; ++use) {
        store.ReadValue("Records", "Binary1", buffer, KeySetMode::Installation);
        // This write is refused, which is why the record read after the repair is still the one
        // from seed 6 and not seed 7.
        store.WriteValue("Records", "Binary1", pattern(280, 7), KeySetMode::Installation);
        EXPECT_EQ(raw_value(kKeySetSection, damaged_name), damaged) << "the damaged part is left for repair";
    }
    const std::string log = error_log_text();
    // One line for the part at each of the six uses, and one for each record
    // that could not be opened with what it gave: never a line that logs itself.
    EXPECT_GE(count_of(log, kChecksumErrorText), 6u);
    EXPECT_LE(count_of(log, kChecksumErrorText), 9u);
    EXPECT_EQ(count_of(log, "Settings not saved, the key set is damaged: Software\\KOVRA\\Records Binary1"), 3u);

    set_raw_value(kKeySetSection, damaged_name, intact);
    std::fill(buffer.begin(), buffer.end(), 0);
    EXPECT_EQ(store.ReadValue("Records", "Binary1", buffer, KeySetMode::Installation), 280u);
    EXPECT_EQ(buffer, record);
}

// Only the stored Key value is deleted, so the next load must keep the tables and make a new key.
// The last load returns the same material again, which shows that the new key was stored and not
// made afresh for each call.
TEST_F(KeySetTest, MissingPartsAreMadeAloneWithoutTouchingTheOthers)
{
    SettingsStore store;
    store.WriteValue("Records", "Binary1", pattern(40, 1), KeySetMode::Installation);
    const KeySet before = store.LoadKeySet(KeySetMode::Installation).material();
    ASSERT_TRUE(platform::registry()
                    .delete_value(platform::Hive::LocalMachine, "Software\\KOVRA\\KOVRA",
                        key_part_value_name(KeySetMode::Installation, KeyPart::Key))
                    .ok());

    const KeySet after = store.LoadKeySet(KeySetMode::Installation).material();
    EXPECT_TRUE(after.tables == before.tables);
    EXPECT_NE(after.key, before.key);
    EXPECT_EQ(raw_value(kKeySetSection, key_part_value_name(KeySetMode::Installation, KeyPart::Key)).size(), kKeyValueSize);
    EXPECT_TRUE(store.LoadKeySet(KeySetMode::Installation).material() == after);
}
