/*
 * Checks that replacing a numbered list is all or nothing, both for readers that look during the
 * change and for writers killed in the middle of it. Churn entries carry the list's generation,
 * its length and their own number, so a complete list can be told from a partial or mixed one by
 * content alone. Helper processes do the concurrent reading and writing; the remaining tests run
 * in this process and check what is removed, sealed or kept.
 */
#include "foundation/record_support.h"
#include "foundation/settings_store.h"

#include "foundation/tests/store_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <thread>

using namespace kov;
using kov::testing::ChildProcess;
using kov::testing::error_log_text;
using kov::testing::helper_path;
using kov::testing::raw_value;
using kov::testing::value_exists;

namespace {

class ListReplacementTest : public kov::testing::MachineTest { };

// As the churn helper stores them.
struct ChurnEntry {
    int32_t generation;
    int32_t length;
    int32_t number;
    int32_t filler;
};

SettingsStore::ReplacedValue churn_value(int32_t generation, int32_t length, int32_t number)
{
    ChurnEntry entry { generation, length, number, 0 };
    auto bytes = reinterpret_cast<const uint8_t*>(&entry);
    return { "", kRecordValueName, { bytes, bytes + sizeof entry } };
}

std::vector<SettingsStore::ListEntry> churn_list(int32_t generation, int32_t length)
{
    std::vector<SettingsStore::ListEntry> entries;
    for (int32_t number = 0; number < length; ++number)
        entries.push_back({ churn_value(generation, length, number) });
    return entries;
}

// The list read as one committed state, every entry opened: the list's
// generation, or -1 when it is empty, partial or mixed or an entry does not open.
int32_t whole_list_generation(SettingsStore& store)
{
    std::vector<ChurnEntry> entries;
    bool opened = true;
    read_numbered_list(store, "CHURN", [&](const std::string& section) {
        ChurnEntry entry { -1, -1, -1, 0 };
        // After one entry fails, the short circuit stops further reads; the -1 placeholders are
        // still pushed, but the result is already settled.
        opened = opened && store.ReadValue(section, kRecordValueName, record_bytes(entry), KeySetMode::Installation) == sizeof entry;
        entries.push_back(entry);
    });
    if (!opened || entries.empty())
        return -1;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Three entries holding (4,3,0), (4,3,1) and (4,3,2) give 4. A list cut to its first two
        // fails on length 3 against 2, and an entry from generation 5 among them fails on the
        // generation.
        if (entries[i].generation != entries[0].generation || entries[i].length != int32_t(entries.size())
            || entries[i].number != int32_t(i))
            return -1;
    }
    return entries[0].generation;
}

} // namespace

// The first list is generation 0, so a result above 0 at the end proves that the writer committed
// at least once. Without that check the reader could pass with nothing changing around it.
TEST_F(ListReplacementTest, AReaderInOneTransactionSeesTheOldListOrTheNewOneNeverAMix)
{
    SettingsStore store;
    ASSERT_TRUE(store.replace_numbered_list("CHURN", churn_list(0, 3)));
    auto writer = ChildProcess::start(helper_path("list_churn"), { "write", "0" });
    ASSERT_EQ(writer.read_line(), "ready");
    auto reader = ChildProcess::start(helper_path("list_churn"), { "read", "300" });
    EXPECT_EQ(reader.wait(), 0) << reader.output();
    writer.kill(SIGKILL);
    writer.wait();
    EXPECT_GT(whole_list_generation(store), 0) << "the writer replaced the list meanwhile";
}

// SIGKILL gives the writer no chance to clean up, and a delay of 0 to 39 ms moves the point where
// it dies. The fixed seed repeats the same delays on each run. Generation 0 is accepted here,
// because a writer killed early may not have replaced anything.
TEST_F(ListReplacementTest, AWriterKilledPartWayLeavesAWholeListThatOpens)
{
    SettingsStore store;
    ASSERT_TRUE(store.replace_numbered_list("CHURN", churn_list(0, 5)));
    std::mt19937 random(20261217);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        auto writer = ChildProcess::start(helper_path("list_churn"), { "write", "0" });
        ASSERT_EQ(writer.read_line(), "ready");
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
        writer.kill(SIGKILL);
        writer.wait();
        // The dead writer's scramble mutex passes to this reader.
        EXPECT_GE(whole_list_generation(store), 0);
    }
    EXPECT_EQ(error_log_text(), "") << "every entry opened";
}

// Plain 7, padded 004 and the key below 004 must go, while Other is not a number and stays. The
// two new entries take 000 and 001, so 002 must not exist. Replacing with an empty list then
// removes 000 as well.
TEST_F(ListReplacementTest, EveryNumberedEntryGoesAlsoOneUnderAnOldPlainNumber)
{
    SettingsStore store;
    store.WriteValue("CHURN\\7", kRecordValueName, churn_value(9, 9, 7).data, KeySetMode::Installation);
    store.WriteValue("CHURN\\004", kRecordValueName, churn_value(9, 9, 4).data, KeySetMode::Installation);
    store.WriteValue("CHURN\\004\\Deeper", kRecordValueName, churn_value(9, 9, 4).data, KeySetMode::Installation);
    store.WriteValue("CHURN\\Other", kRecordValueName, churn_value(9, 9, 0).data, KeySetMode::Installation);

    ASSERT_TRUE(store.replace_numbered_list("CHURN", churn_list(2, 2)));
    EXPECT_EQ(whole_list_generation(store), 2);
    for (const char* gone : { "CHURN\\7", "CHURN\\004", "CHURN\\004\\Deeper", "CHURN\\002" })
        EXPECT_FALSE(value_exists(gone, kRecordValueName)) << gone;
    EXPECT_TRUE(value_exists("CHURN\\Other", kRecordValueName)) << "a sub-key that is no entry stays";

    ASSERT_TRUE(store.replace_numbered_list("CHURN", {}));
    EXPECT_FALSE(value_exists("CHURN\\000", kRecordValueName));
}

// A value without a key set mode is stored byte for byte. One with a mode is sealed, so its stored
// bytes differ from its data, and ReadValue with the same mode gives the data back.
TEST_F(ListReplacementTest, RawValuesAreStoredUnsealedBesideSealedOnes)
{
    SettingsStore store;
    std::vector<uint8_t> raw { 1, 2, 3, 4, 5 };
    ASSERT_TRUE(store.replace_settings({ "GONE" },
        { { "KEPT", "Raw", raw, std::nullopt }, { "KEPT", "Sealed", churn_value(1, 1, 0).data, KeySetMode::Installation } }));
    EXPECT_EQ(raw_value("KEPT", "Raw"), raw);
    ChurnEntry entry {};
    EXPECT_EQ(store.ReadValue("KEPT", "Sealed", record_bytes(entry), KeySetMode::Installation), sizeof entry);
    EXPECT_EQ(entry.generation, 1);
    EXPECT_NE(raw_value("KEPT", "Sealed"), churn_value(1, 1, 0).data);
}

TEST_F(ListReplacementTest, AValueThatCannotBeSealedFailsTheWholeReplacementAndTheOldListStays)
{
    SettingsStore store;
    ASSERT_TRUE(store.replace_numbered_list("CHURN", churn_list(1, 3)));
    const char* part = key_part_value_name(KeySetMode::Installation, KeyPart::SBox2);
    auto damaged = raw_value(kKeySetSection, part);
    ASSERT_GT(damaged.size(), 700u);
    damaged[700] ^= 0x20;
    kov::testing::set_raw_value(kKeySetSection, part, damaged);

    EXPECT_FALSE(store.replace_numbered_list("CHURN", churn_list(2, 1)));
    EXPECT_NE(error_log_text().find("The settings were not replaced: the key set is damaged"), std::string::npos)
        << error_log_text();
    // The refused list had one entry, so numbers 1 and 2 would be missing had the removal gone
    // through. Only existence is checked, since the key set is still damaged.
    for (int number = 0; number < 3; ++number)
        EXPECT_TRUE(value_exists(numbered_section("CHURN", number), kRecordValueName)) << number;
}
