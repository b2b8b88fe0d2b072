/*
 * Starts twelve helper processes behind one named event and checks that they agree on a key set
 * when none is stored yet. Each round deletes the stored keys, resets the event, waits until each
 * child reports ready and then releases them together. The children print the key they sealed
 * with; the test compares those lines, then opens the records itself through a store of its own.
 */
#include "foundation/settings_store.h"

#include "foundation/tests/store_test_support.h"
#include "platform/named_event.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>
#include <set>

using namespace kov;
using kov::testing::ChildProcess;
using kov::testing::helper_path;

namespace {

class KeySetRaceTest : public kov::testing::MachineTest { };

// Padding to two digits keeps the text unambiguous: bytes 0x01 0x23 give "0123", where "123" could
// also stand for 0x12 0x03.
std::string hex_of(const std::array<uint8_t, kCipherKeySize>& key)
{
    std::string text;
    char digits[3];
    for (uint8_t byte : key) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

} // namespace

// Processes that start together on a fresh installation all seal with one key
// set, and afterwards every record they wrote opens.
TEST_F(KeySetRaceTest, ProcessesStartingTogetherOnAFreshInstallationEndWithOneKeySet)
{
    constexpr int kProcesses = 12;
    constexpr int kRounds = 4;
    const std::string event_name = "Global\\KOVRAKeySetRaceStart";
    auto start = platform::NamedEvent::open(event_name, platform::OpenMode::OpenOrCreate);
    ASSERT_TRUE(start.ok()) << start.error().message;

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        for (const char* key : { "Software\\KOVRA\\KOVRA", "Software\\KOVRA\\Race" }) {
            auto deleted = platform::registry().delete_key(platform::Hive::LocalMachine, key);
            ASSERT_TRUE(deleted.ok() || deleted.error().code == platform::ErrorCode::NotFound);
        }
        // An event still set from the round before would let the new children run as soon as they
        // start.
        ASSERT_TRUE(start->reset().ok());

        std::vector<ChildProcess> children;
        for (int i = 0; i < kProcesses; ++i)
            children.push_back(ChildProcess::start(helper_path("key_set_race"), { "Binary" + std::to_string(20 + i), event_name }));
        for (auto& child : children)
            ASSERT_EQ(child.read_line(), "ready");
        ASSERT_TRUE(start->set().ok());

        // The set drops equal keys, so twelve equal answers leave size 1 and a single stray key
        // makes it 2.
        std::set<std::string> keys;
        for (auto& child : children) {
            std::string line = child.read_line();
            EXPECT_EQ(child.wait(), 0);
            ASSERT_TRUE(line.starts_with("key ")) << line;
            keys.insert(line.substr(4));
        }
        EXPECT_EQ(keys.size(), 1u) << "every process sealed with the same key set";

        SettingsStore store;
        EXPECT_EQ(keys.count(hex_of(store.LoadKeySet(KeySetMode::Installation).material().key)), 1u);
        // Binary20 to Binary31 are the names handed to the children above, one record for each.
        for (int i = 0; i < kProcesses; ++i) {
            std::vector<uint8_t> buffer(280);
            EXPECT_EQ(store.ReadValue("Race", "Binary" + std::to_string(20 + i), buffer, KeySetMode::Installation), 280u) << i;
        }
    }
    EXPECT_EQ(kov::testing::error_log_text(), "");
}
