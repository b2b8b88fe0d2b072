/*
 * Checks that the connection settings survive the trip through the settings store as one
 * fixed-size record. Tests change fields through the setters, save, and read the record's bytes
 * back at their offsets, or plant a value in the store and load it. Load comes before the setters
 * where stored bytes must be kept, since Save writes the object's whole record.
 */
#include "foundation/connection_settings.h"

#include "foundation/tests/record_test_support.h"
#include "foundation/tests/store_test_support.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace kov;
using kov::testing::int_at;

namespace {

class ConnectionSettingsTest : public kov::testing::MachineTest { };

// Reads the record through the store with the installation key mode, the same one the test uses to
// write it. The buffer comes back at full size even if the read fails, so callers can index it.
std::vector<uint8_t> opened_record()
{
    SettingsStore store;
    std::vector<uint8_t> raw(kConnectionRecordSize);
    EXPECT_EQ(store.ReadValue(kConnectionSection, kConnectionValueName, raw, KeySetMode::Installation), kConnectionRecordSize);
    return raw;
}

// Reads up to the first zero byte and knows nothing of the field's room, so a text that lost its
// terminator would run on into the next field and fail the comparison.
std::string text_at(const std::vector<uint8_t>& raw, size_t offset)
{
    return std::string(reinterpret_cast<const char*>(raw.data() + offset));
}

} // namespace

TEST_F(ConnectionSettingsTest, WithNoStoredValueEveryReaderSeesTheDefaults)
{
    ConnectionSettings settings;
    settings.Load();
    EXPECT_EQ(settings.GetNoConnection(), 1);
    EXPECT_EQ(settings.GetUseModem(), 1);
    EXPECT_EQ(settings.GetMinAlarmMinutes(), 3);
    EXPECT_EQ(settings.GetMaxAlarmMinutes(), 20);
    EXPECT_EQ(settings.GetCommLog(), 0);
    for (const char* text : { settings.GetEntryName(), settings.GetHttpProxyHost(), settings.GetHttpProxyPort(),
             settings.GetFtpProxyHost(), settings.GetFtpProxyPort(), settings.GetProviderUser(),
             settings.GetProviderPassword(), settings.GetProviderDomain() })
        EXPECT_STREQ(text, "");
    EXPECT_FALSE(kov::testing::value_exists(kConnectionSection, kConnectionValueName)) << "reading writes nothing";
}

TEST_F(ConnectionSettingsTest, ASavedRecordKeepsItsFieldsAtTheirOffsetsAndTheReservedBytes)
{
    // Reserved bytes that another version wrote come back as they were.
    {
        ConnectionRecord record = default_connection_record();
        // The reserved fields are filled by writing the record straight to the store. They must
        // then pass through Load and Save unchanged.
        record.reserved_112 = 0x5a5a;
        std::strcpy(record.reserved_36, "kept");
        SettingsStore store;
        store.WriteValue(kConnectionSection, kConnectionValueName,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&record), sizeof record), KeySetMode::Installation);
    }
    ConnectionSettings settings;
    settings.Load();
    settings.SetEntryName(std::string(300, 'E'));
    settings.SetNoConnection(0);
    settings.SetUseModem(0);
    settings.SetHttpProxyOn(1);
    settings.SetHttpProxyHost("10.0.0.8");
    settings.SetHttpProxyPort("8080");
    settings.SetFtpProxyPort("2121");
    settings.SetProviderUser("dial");
    settings.SetCommLog(1);
    settings.SetMinAlarmMinutes(5);
    settings.SetMaxAlarmMinutes(60);
    settings.Save();

    const auto raw = opened_record();
    // The next integer starts at offset 32, so 31 characters and a terminator fill the field.
    EXPECT_EQ(text_at(raw, 0), std::string(31, 'E')) << "a long name is cut to its field";
    EXPECT_EQ(int_at(raw, 32), 0);
    EXPECT_EQ(text_at(raw, 36), "kept");
    EXPECT_EQ(int_at(raw, 100), 5);
    EXPECT_EQ(int_at(raw, 104), 60);
    EXPECT_EQ(int_at(raw, 108), 1);
    EXPECT_EQ(int_at(raw, 112), 0x5a5a);
    EXPECT_EQ(int_at(raw, 116), 1);
    EXPECT_EQ(text_at(raw, 120), "10.0.0.8");
    EXPECT_EQ(text_at(raw, 152), "8080") << "the port is stored as text";
    EXPECT_EQ(text_at(raw, 220), "2121");
    EXPECT_EQ(text_at(raw, 284), "dial");
    EXPECT_EQ(int_at(raw, 352), 0);

    ConnectionSettings other;
    other.Reload();
    EXPECT_STREQ(other.GetHttpProxyPort(), "8080");
    EXPECT_EQ(other.GetCommLog(), 1);
}

TEST_F(ConnectionSettingsTest, ADamagedValueLeavesWhatTheObjectHeld)
{
    ConnectionSettings settings;
    // 7 is not the default, which is 3. It can therefore show that a failed load neither resets
    // the record nor fills it from the bad bytes.
    settings.SetMinAlarmMinutes(7);
    kov::testing::set_raw_value(kConnectionSection, kConnectionValueName, kov::testing::pattern(376, 3));
    settings.Load();
    EXPECT_EQ(settings.GetMinAlarmMinutes(), 7);
    EXPECT_EQ(settings.GetNoConnection(), 1);
}
