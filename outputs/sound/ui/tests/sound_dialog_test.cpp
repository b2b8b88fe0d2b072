// The sound setup dialog as the console opens it: the SOUND object made
// through the component runtime, its Edit showing the companion's dialog,
// driven by the controls' ids.
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "outputs/sound/sound_settings.h"
#include "platform/component.h"
#include "tests/support/screenshot_check.h"
#include "tests/support/wait_and_read.h"
#include "tests/support/window_fixture.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>

#include <cstdlib>
#include <cstring>

namespace kov::testing {
namespace {

const QString kTitle = QStringLiteral("Sound setup - Please press F1 for help");

enum { kOk = 1, kCancel = 2, kAlarmTimeText = 1053, kAlarmTimeBar = 1054 };

// One row ties a group's control ids to the getter of its stored flag, so the same loop can check
// the widgets and the saved setting.
struct GroupCase {
    const char* name;
    int edit;
    int on;
    int file;
    int test;
    int32_t (SoundSettings::*flag)();
};

const GroupCase kGroups[] = {
    { "leave", 1009, 1012, 1049, 1031, &SoundSettings::GetLeaveOn },
    { "enter", 1010, 1011, 1046, 1030, &SoundSettings::GetEnterOn },
    { "bad", 1013, 1014, 1050, 1034, &SoundSettings::GetBadOn },
    { "alarm", 1007, 1033, 1047, 1032, &SoundSettings::GetAlarmOn },
};

class SoundDialogTest : public WindowTest {
protected:
    // The sound_record path is the file the player test reads back for its play and stop lines.
    // The cast is there because this override is const while sound_record() is not.
    std::string window_profile_text() const override
    {
        return "sound_device = null\nsound_record = " + const_cast<SoundDialogTest*>(this)->sound_record() + "\n";
    }

    std::string sound_record() { return machine().root() + "/sound-record"; }

    // Opens the dialog through ISOUND::Edit and runs `act` on it; `act` closes it.
    void edit(const std::function<void(QWidget&)>& act)
    {
        platform::InterfacePtr<ISOUND> sound;
        ASSERT_EQ(platform::component_runtime().create_instance(CLSID_SOUND, sound), platform::S_OK);
        // Set up before Edit(), which does not return until `act` has closed the dialog.
        NextModalDialog next(kTitle, act);
        EXPECT_EQ(sound->Edit(), platform::S_OK);
        // Without this check a dialog that never appeared would skip every expectation inside
        // `act` and the test would still pass.
        EXPECT_TRUE(next.acted()) << "the dialog was shown";
    }

};

} // namespace

TEST_F(SoundDialogTest, EachGroupFollowsItsOnBox)
{
    edit([&](QWidget& dialog) {
        for (const auto& group : kGroups) {
            SCOPED_TRACE(group.name);
            auto& on = control_of<QCheckBox>(dialog, group.on);
            // The ids that must be enabled exactly while the group's box is checked.
            std::vector<int> followers = { group.edit, group.file, group.test };
            // 1033 is the alarm group's box, which also governs the time label and its scroll bar.
            if (group.on == 1033)
                followers.insert(followers.end(), { kAlarmTimeText, kAlarmTimeBar });
            // Each box is expected to start checked: the first click must clear it and the second
            // set it, so a group ends as it began.
            for (bool checked : { false, true }) {
                click(on);
                EXPECT_EQ(on.isChecked(), checked);
                // Read through a new SoundSettings while the dialog is still open, so the click
                // itself must have stored the flag, not the OK button.
                EXPECT_EQ((SoundSettings().*group.flag)(), checked ? 1 : 0) << "saved at once";
                for (int id : followers)
                    EXPECT_EQ(control_of(dialog, id).isEnabled(), checked) << id;
            }
        }
        click(control_of(dialog, kOk));
    });
}

TEST_F(SoundDialogTest, TheAlarmTimeStaysWithinItsBounds)
{
    // Adding a step to the bar lowers the time and subtracting one raises it: from 600 a step add
    // gives 599, from 30 a step sub gives 31. At 30 and 600 the outward step must leave the value
    // alone.
    struct Case {
        int32_t stored;
        QAbstractSlider::SliderAction action;
        int32_t expected;
    } cases[] = {
        { 30, QAbstractSlider::SliderSingleStepAdd, 30 }, // down at the minimum
        { 30, QAbstractSlider::SliderSingleStepSub, 31 },
        { 600, QAbstractSlider::SliderSingleStepSub, 600 }, // up at the maximum
        { 600, QAbstractSlider::SliderSingleStepAdd, 599 },
    };
    for (const auto& c : cases) {
        // Stored before the dialog opens, so that the bar starts from this value.
        SoundSettings().SetAlarmTime(c.stored);
        edit([&](QWidget& dialog) {
            control_of<QScrollBar>(dialog, kAlarmTimeBar).triggerAction(c.action);
            EXPECT_EQ(control_of<QLabel>(dialog, kAlarmTimeText).text(), QString::number(c.expected));
            EXPECT_EQ(SoundSettings().GetAlarmTime(), c.expected);
            click(control_of(dialog, kOk));
        });
    }
}

TEST_F(SoundDialogTest, ACancelAnsweredYesRestoresTheRecordAndNoKeepsTheDialog)
{
    SoundSettings settings;
    // Taken before the dialog can save anything; this is the state that Cancel has to bring back.
    const SoundRecord before = settings.GetRecord();
    // The first Cancel reads this answer; it is replaced by yes before the second one, within the
    // same open dialog.
    write_prompt_answers(kTitle.toStdString() + " = no\n");
    edit([&](QWidget& dialog) {
        click(control_of(dialog, 1014)); // the bad sound off
        auto& file = control_of<QLineEdit>(dialog, 1007);
        file.clear();
        type_text(file, QStringLiteral("/sounds/other.wav"));
        // The new path is already stored before Cancel is clicked, so Cancel has to undo saved
        // changes and not merely drop pending ones.
        EXPECT_EQ(SoundSettings().GetAlarmFile(), "/sounds/other.wav");
        click(control_of(dialog, kCancel));
        EXPECT_TRUE(dialog.isVisible()) << "No keeps the dialog";
        write_prompt_answers(kTitle.toStdString() + " = yes\n");
        click(control_of(dialog, kCancel));
    });
    const SoundRecord after = settings.GetRecord();
    // Compares whole records byte for byte, so fields this test never touched must come back
    // unchanged too.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

TEST_F(SoundDialogTest, TestPlaysOnTheDialogsOwnPlayerAndOkStopsIt)
{
    edit([&](QWidget& dialog) {
        click(control_of(dialog, 1032)); // the alarm group's Test
        EXPECT_EQ(SettingsStore().GetSoundSeconds(), 10);
        // The whole file is compared, so this also shows that nothing else was played and no stop
        // was written while the dialog is open.
        EXPECT_EQ(read_file(sound_record()), "play " + SoundSettings().GetAlarmFile() + " loop\n");
        click(control_of(dialog, kOk));
    });
    // Counted after edit() has returned: one stop is wanted, and a second one during teardown
    // would fail as well.
    EXPECT_EQ(count_of(read_file(sound_record()), "stop\n"), 1u) << read_file(sound_record());
}

TEST_F(SoundDialogTest, FileTakesTheChosenPath)
{
    // The space in the file name shows that the path reaches the edit box and the settings whole.
    write_prompt_answers("Open = /srv/sounds/door bell.wav\n");
    edit([&](QWidget& dialog) {
        click(control_of(dialog, 1049)); // the leave group's File
        EXPECT_EQ(control_of<QLineEdit>(dialog, 1009).text(), QStringLiteral("/srv/sounds/door bell.wav"));
        click(control_of(dialog, kOk));
    });
    EXPECT_EQ(SoundSettings().GetLeaveFile(), "/srv/sounds/door bell.wav");
}

TEST_F(SoundDialogTest, Screenshot)
{
    // With the bad group off, the picture shows a disabled group beside the others.
    SoundSettings().SetBadOn(0);
    edit([&](QWidget& dialog) {
        check_screenshot(dialog, kTitle, "sound_setup");
        click(control_of(dialog, kOk));
    });
}

TEST_F(SoundDialogTest, EditShowsTheDialogAgainAfterTheModuleWasUnloaded)
{
    // The second round is the one that matters, as it opens the dialog after
    // free_unused_libraries() has run. edit() keeps its interface pointer local, so no reference
    // of the test's own is left by then.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        edit([&](QWidget& dialog) { click(control_of(dialog, kOk)); });
        platform::component_runtime().free_unused_libraries();
    }
}

} // namespace kov::testing
