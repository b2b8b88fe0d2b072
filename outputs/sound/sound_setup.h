// The sound setup dialog's model: four sound groups (leave, enter, bad,
// alarm), each with its file and its "On" flag, and the alarm time. It works
// on the live record, so every change is saved at once; the record as it was
// at opening is kept for a cancel that is confirmed. "Test" plays a group's
// sound on the dialog's own player.
#pragma once

#include "outputs/sound/sound_player.h"
#include "outputs/sound/sound_settings.h"

#include <functional>
#include <memory>
#include <string>

namespace kov {

enum class SoundGroup { Leave, Enter, Bad, Alarm };

class SoundSetupModel {
public:
    // Makes the player for "Test"; the default plays on the machine's device.
    using PlayerFactory = std::function<std::unique_ptr<SoundPlayer>()>;

    explicit SoundSetupModel(PlayerFactory = {});
    ~SoundSetupModel();

    std::string file(SoundGroup);
    void set_file(SoundGroup, const std::string& path);
    bool on(SoundGroup);
    void set_on(SoundGroup, bool);
    // A group's file, "File", "Test" (and for the alarm its time) follow its "On".
    bool group_enabled(SoundGroup group) { return on(group); }

    int32_t alarm_time();
    // One step up or down, kept to kMinAlarmSoundSeconds..kMaxAlarmSoundSeconds;
    // at a bound nothing changes.
    void step_alarm_time(int delta);

    // "Test": ten seconds of the group's sound (the siren for its alarm time).
    void test(SoundGroup);
    void stop_test();

    // A confirmed cancel: the record as it was when the dialog opened.
    void restore();

    // Where "File" starts: root + "/Data".
    std::string data_folder();

private:
    SoundSettings m_settings;
    SoundRecord m_opened;
    PlayerFactory m_make_player;
    std::unique_ptr<SoundPlayer> m_player;
};

} // namespace kov
