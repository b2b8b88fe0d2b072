/*
 * Checks how loop settings are stored: the defaults, the byte offsets, the subkey names and the
 * cutting of long texts. The port number selects the subkey, so port 2 is kept under "002", and
 * Load() and Save() work on the number set at that moment. Values are read back through a second
 * object or as raw bytes. A shifted field would survive a round trip through LoopSettings, and
 * only the raw bytes show it.
 */
#include "loops/loop_settings.h"

#include "foundation/settings_value.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace kov;

namespace {

// Copies the bytes because the offset need not suit an int32_t. The caller must leave four bytes
// from the offset within the buffer.
int32_t int_at(const std::vector<uint8_t>& bytes, size_t offset)
{
    int32_t value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Reads up to the first null byte, so the field must hold its terminator.
std::string text_at(const std::vector<uint8_t>& bytes, size_t offset)
{
    return std::string(reinterpret_cast<const char*>(bytes.data() + offset));
}

// Counts up until the store has no entry at the index. The list must not change during the walk,
// or names could be missed.
std::vector<std::string> subkeys(SettingsStore& store)
{
    std::vector<std::string> names;
    std::string name;
    platform::SystemTime written;
    for (size_t i = 0; store.EnumSettingsSubkey(kSerialLoopList, i, name, written); ++i)
        names.push_back(name);
    return names;
}

} // namespace

class LoopSettingsTest : public kov::testing::MachineTest { };

TEST_F(LoopSettingsTest, AFreshRecordHasTheDefaults)
{
    LoopSettings settings;
    EXPECT_EQ(settings.GetPortNumber(), 1);
    EXPECT_FALSE(settings.AnyEnabled());
    for (int loop = 0; loop < kLoopsPerPort; ++loop) {
        SCOPED_TRACE(loop);
        EXPECT_EQ(settings.GetName(loop), "Loop " + std::to_string(loop + 1));
        EXPECT_EQ(settings.GetEnabled(loop), 0);
        EXPECT_EQ(settings.GetOnOffSwitch(loop), 0);
        EXPECT_EQ(settings.GetEmergency(loop), 0);
        EXPECT_EQ(settings.GetNormallyClosed(loop), 1);
        EXPECT_EQ(settings.GetLeaveTime(loop), 30);
        EXPECT_EQ(settings.GetEnterTime(loop), 30);
        // 0 means that the delay applies, so a fresh loop uses its 30 seconds.
        EXPECT_EQ(settings.GetNoLeaveTime(loop), 0);
        EXPECT_EQ(settings.GetNoEnterTime(loop), 0);
        EXPECT_EQ(settings.GetLeaveSound(loop), 1);
        EXPECT_EQ(settings.GetEnterSound(loop), 1);
    }
    EXPECT_TRUE(subkeys(settings.store()).empty()) << "loading writes nothing";
}

// The loops start at byte 40, after two integers and a 32-byte port name, and take 164 bytes each.
// In a loop the switch flag is at 0, the name at 4, the emergency flag at 128, and the other
// integers follow in steps of 4.
TEST_F(LoopSettingsTest, ASavedRecordHasItsFieldsAtTheirOffsets)
{
    LoopSettings settings;
    settings.SetPortNumber(2);
    settings.SetPortName("/dev/ttyUSB0");
    settings.SetOnOffSwitch(0, 1);
    settings.SetName(1, "Front door");
    settings.SetEmergency(2, 1);
    settings.SetEnabled(3, 1);
    // The values set for loop 3 differ from the defaults, so a field that was not saved shows up
    // below.
    settings.SetLeaveTime(3, 45);
    settings.SetNoLeaveTime(3, 1);
    settings.SetLeaveSound(3, 0);
    settings.SetEnterTime(3, 17);
    settings.SetNoEnterTime(3, 1);
    settings.SetEnterSound(3, 0);
    settings.SetNormallyClosed(3, 0);
    settings.Save();

    std::vector<uint8_t> raw(sizeof(LoopRecord));
    ASSERT_EQ(settings.store().ReadValue("SERIALLOOP\\002", "Binary1", raw, KeySetMode::Installation), raw.size());
    EXPECT_EQ(int_at(raw, 0), 2);
    EXPECT_EQ(int_at(raw, 4), 0);
    EXPECT_EQ(text_at(raw, 8), "/dev/ttyUSB0");
    EXPECT_EQ(int_at(raw, 40 + 0), 1) << "loop 0 on/off switch";
    EXPECT_EQ(text_at(raw, 40 + 164 + 4), "Front door");
    EXPECT_EQ(int_at(raw, 40 + 2 * 164 + 128), 1) << "loop 2 emergency";
    // 40 + 3 * 164 = 532, so the last field of this loop, normally closed, is at 532 + 160 = 692.
    const size_t loop3 = 40 + 3 * 164;
    EXPECT_EQ(int_at(raw, loop3 + 132), 1);
    EXPECT_EQ(int_at(raw, loop3 + 136), 45);
    EXPECT_EQ(int_at(raw, loop3 + 140), 1);
    EXPECT_EQ(int_at(raw, loop3 + 144), 0);
    EXPECT_EQ(int_at(raw, loop3 + 148), 17);
    EXPECT_EQ(int_at(raw, loop3 + 152), 1);
    EXPECT_EQ(int_at(raw, loop3 + 156), 0);
    EXPECT_EQ(int_at(raw, loop3 + 160), 0);
    EXPECT_EQ(int_at(raw, 40 + 164 + 160), 1) << "untouched loops keep their defaults";
}

// An entry stored under "3" is found when port 3 is loaded and moved to "003". The second object
// shows that the data can be read from the new place.
TEST_F(LoopSettingsTest, AnOldPlainNumberEntryMovesOnTheFirstLoad)
{
    {
        SettingsStore store;
        LoopRecord old = default_loop_record();
        old.PortNumber = 3;
        old.Loops[1].Enabled = 1;
        set_text_field(old.Loops[1].Name, "Garage");
        store.WriteValue("SERIALLOOP\\3", "Binary1", record_bytes(old), KeySetMode::Installation);
    }
    LoopSettings settings;
    settings.SetPortNumber(3);
    // Needed because setting the port number does not read anything by itself.
    settings.Load();
    EXPECT_EQ(settings.GetName(1), "Garage");
    EXPECT_EQ(settings.GetEnabled(1), 1);
    // The list must hold the new name alone: the old entry is removed and not just copied.
    EXPECT_EQ(subkeys(settings.store()), std::vector<std::string> { "003" });

    LoopSettings reread;
    reread.SetPortNumber(3);
    reread.Load();
    EXPECT_EQ(reread.GetName(1), "Garage");
}

TEST_F(LoopSettingsTest, ThePortNumberRetargetsTheNextLoadAndSave)
{
    LoopSettings settings;
    settings.SetName(0, "Port one");
    settings.Save();
    // Changes only the target. The fields in memory stay, and the next Save() writes them under
    // "004" and leaves "001" as it was.
    settings.SetPortNumber(4);
    settings.SetName(0, "Port four");
    settings.Save();
    settings.SetPortNumber(1);
    settings.Load();
    EXPECT_EQ(settings.GetName(0), "Port one");
    EXPECT_EQ(settings.GetPortNumber(), 1);
    settings.SetPortNumber(4);
    settings.Load();
    EXPECT_EQ(settings.GetName(0), "Port four");
    EXPECT_EQ(subkeys(settings.store()), (std::vector<std::string> { "001", "004" }));
}

TEST_F(LoopSettingsTest, ALongLoopNameIsStoredCutAndTerminated)
{
    LoopSettings settings;
    // The name field has 124 bytes, so 123 characters and the terminator fit; the port name's 32
    // bytes hold 31. A longer copy would run into the fields behind it.
    settings.SetName(2, std::string(200, 'x'));
    settings.SetPortName(std::string(50, 'p'));
    settings.Save();
    LoopSettings reread;
    EXPECT_EQ(reread.GetName(2), std::string(123, 'x'));
    EXPECT_EQ(reread.GetPortName(), std::string(31, 'p'));
    EXPECT_EQ(reread.GetName(3), "Loop 4") << "the neighbour is untouched";
}
