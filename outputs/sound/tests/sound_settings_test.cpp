/*
 * Checks the sound record through SoundSettings: the defaults of a fresh record, how one object
 * sees what another has saved, and the range the siren's time is held to.
 */
#include "outputs/sound/sound_settings.h"

#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

using namespace kov;

class SoundSettingsTest : public kov::testing::MachineTest { };

TEST_F(SoundSettingsTest, AFreshRecordHasTheInstallationsSoundsAndIsStored)
{
    SoundSettings settings;
    const std::string data = machine().install_root() + "/Data/";
    EXPECT_EQ(settings.GetEnterFile(), data + "Alert.wav");
    EXPECT_EQ(settings.GetLeaveFile(), data + "Ding.wav");
    EXPECT_EQ(settings.GetBadFile(), data + "Bad.wav");
    EXPECT_EQ(settings.GetAlarmFile(), data + "Siren.wav");
    EXPECT_EQ(settings.GetAlarmTime(), 180);
    for (int32_t on : { settings.GetEnterOn(), settings.GetLeaveOn(), settings.GetBadOn(), settings.GetAlarmOn() })
        EXPECT_EQ(on, 1);

    std::vector<uint8_t> stored(sizeof(SoundRecord));
    // Getting the full record size back shows that the defaults were written to the store and not
    // just returned by the getters.
    EXPECT_EQ(settings.store().ReadValue(kSoundSettingsSection, kRecordValueName, stored, KeySetMode::Installation), sizeof(SoundRecord));
}

TEST_F(SoundSettingsTest, EveryGetterSeesAnotherWritersSave)
{
    // Both objects exist before the first change, so a getter answering from values read at
    // construction would fail.
    SoundSettings engine;
    SoundSettings dialog;
    dialog.SetBadOn(0);
    dialog.SetAlarmTime(45);
    dialog.SetLeaveFile("/sounds/leave.wav");
    EXPECT_EQ(engine.GetBadOn(), 0);
    EXPECT_EQ(engine.GetAlarmTime(), 45);
    EXPECT_EQ(engine.GetLeaveFile(), "/sounds/leave.wav");
    // A later object keeps what is stored.
    EXPECT_EQ(SoundSettings().GetAlarmTime(), 45);
}

TEST(SoundAlarmTime, TheSirenKeepsToItsRange)
{
    // Both bounds belong to the range: 29 becomes 30 and 601 becomes 600, while 30 and 600 stay.
    const std::pair<int32_t, int32_t> cases[] = { { 0, 30 }, { -5, 30 }, { 29, 30 }, { 30, 30 }, { 180, 180 }, { 600, 600 }, { 601, 600 } };
    for (auto [stored, used] : cases)
        EXPECT_EQ(clamped_alarm_seconds(stored), used) << stored;
}
