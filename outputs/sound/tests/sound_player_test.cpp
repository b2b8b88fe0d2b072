/*
 * Drives a SoundPlayer through sequences of starts and checks the calls its wave player gets,
 * which sound counts as playing and the alarm busy count, first while the stop timer is held and
 * then after its end. The recording player and the gated pace share their log and gate with the
 * fixture, so a test reads the calls and releases the timer thread by hand instead of waiting out
 * real seconds. The settings store carries the alarm state and the busy count between the test,
 * which plays the engine's part, and the player.
 */
#include "outputs/sound/sound_player.h"

#include "foundation/global_state.h"
#include "outputs/sound/tests/sound_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace kov;
using namespace kov::testing;

namespace {

// A step of a call sequence: a start on the player, or the engine moving on.
enum class Step { Enter, Leave, Bad, Alarm, EngineEntersAlarm };

// An empty `playing` also means that no timer may be running and that no "stop" is expected at the
// end.
struct SequenceCase {
    const char* name;
    AlarmState state;
    bool alarm_sound_on;
    std::vector<Step> steps;
    // What the player was told and which sound plays while the timer runs ...
    std::vector<std::string> told;
    std::optional<Sound> playing;
    int32_t busy_while_playing;
    // ... and the alarm hold count once it has run out.
    int32_t busy_after;
};

// The busy count starts at 1 in state Alarm and at 0 otherwise. A siren started in Alarm takes it
// from 1 to 2 and the timer's end brings it back to 1; in state On the count stays 0. In the last
// case the count becomes 1 while a leave sound without a hold is playing and the siren is off, so
// the end of that sound must leave the 1 alone.
const std::vector<SequenceCase> kSequences = {
    { "EnterTwicePlaysOnce", AlarmState::On, true, { Step::Enter, Step::Enter },
        { "play Alert.wav" }, Sound::Enter, 0, 0 },
    { "LeaveAfterEnterSwitches", AlarmState::On, true, { Step::Enter, Step::Leave },
        { "play Alert.wav", "play Ding.wav" }, Sound::Leave, 0, 0 },
    { "BadSound", AlarmState::False, true, { Step::Bad },
        { "play Bad.wav" }, Sound::Bad, 0, 0 },
    { "AlarmWithTheSirenOffDoesNothing", AlarmState::Alarm, false, { Step::Alarm },
        {}, std::nullopt, 1, 1 },
    { "AlarmInStateAlarmHoldsTheAlarm", AlarmState::Alarm, true, { Step::Alarm },
        { "play Siren.wav" }, Sound::Alarm, 2, 1 },
    { "AlarmInStateOnTakesNoHold", AlarmState::On, true, { Step::Alarm },
        { "play Siren.wav" }, Sound::Alarm, 0, 0 },
    { "AlarmWhileAnAttentionTimerRunsHoldsTheAlarm", AlarmState::Alarm, true, { Step::Enter, Step::Alarm },
        { "play Alert.wav", "play Siren.wav" }, Sound::Alarm, 2, 1 },
    { "LeaveSoundEndingInAnEmergencyAlarmReleasesNothing", AlarmState::On, false,
        { Step::Leave, Step::EngineEntersAlarm, Step::Alarm },
        { "play Ding.wav" }, Sound::Leave, 1, 1 },
};

class SoundSequenceTest : public SoundMachineTest, public ::testing::WithParamInterface<SequenceCase> {
protected:
    std::unique_ptr<SoundPlayer> make_player()
    {
        return std::make_unique<SoundPlayer>(std::make_unique<RecordingWavePlayer>(m_log), std::make_unique<GatedPace>(m_gate));
    }

    std::vector<std::string> told()
    {
        // The "stop" at the end of a run is recorded from the timer's thread, hence the lock.
        std::lock_guard guard(m_log->mutex);
        std::vector<std::string> names;
        // substr(5) cuts off the recorder's "play ", and only the file name is kept, so the
        // expected lists do not depend on the machine's root folder.
        for (const auto& request : m_log->requests)
            names.push_back(request == "stop" ? request : "play " + std::filesystem::path(request.substr(5)).filename().string());
        return names;
    }

    std::shared_ptr<RecordingWavePlayer::Log> m_log = std::make_shared<RecordingWavePlayer::Log>();
    std::shared_ptr<GatedPace::Gate> m_gate = std::make_shared<GatedPace::Gate>();
};

std::optional<Sound> playing_sound(const SoundPlayer& player)
{
    for (Sound sound : { Sound::Alarm, Sound::Leave, Sound::Enter, Sound::Bad }) {
        if (player.playing(sound))
            return sound;
    }
    return std::nullopt;
}

} // namespace

TEST_P(SoundSequenceTest, PlaysHoldsAndReleasesAsTheSequenceAsks)
{
    const SequenceCase& c = GetParam();
    SettingsStore store;
    store.SetAlarmState(c.state);
    // The 1 is a hold that no sound has taken, so one release too many would show as 0.
    store.SetAlarmBusyCount(c.state == AlarmState::Alarm ? 1 : 0);
    store.SetSoundSeconds(10);
    SoundSettings().SetAlarmOn(c.alarm_sound_on ? 1 : 0);

    auto player = make_player();
    for (Step step : c.steps) {
        switch (step) {
        case Step::Enter: player->StartAttention(Sound::Enter); break;
        case Step::Leave: player->StartAttention(Sound::Leave); break;
        case Step::Bad: player->StartAttention(Sound::Bad); break;
        case Step::Alarm: player->StartAlarm(); break;
        case Step::EngineEntersAlarm:
            store.SetAlarmState(AlarmState::Alarm);
            store.SetAlarmBusyCount(1);
            break;
        }
    }
    // The gate is still closed, so no run can count down to its end while these checks are made.
    EXPECT_EQ(told(), c.told);
    EXPECT_EQ(playing_sound(*player), c.playing);
    EXPECT_EQ(store.GetAlarmBusyCount(), c.busy_while_playing);
    EXPECT_EQ(player->timer_running(), c.playing.has_value());

    GatedPace::run_out(*m_gate);
    ASSERT_TRUE(eventually([&] { return !player->timer_running(); }));
    std::vector<std::string> expected_after = c.told;
    if (c.playing)
        expected_after.push_back("stop");
    EXPECT_EQ(told(), expected_after);
    EXPECT_EQ(playing_sound(*player), std::nullopt) << "every flag ends with the timer";
    EXPECT_EQ(store.GetAlarmBusyCount(), c.busy_after);
}

INSTANTIATE_TEST_SUITE_P(Sequences, SoundSequenceTest, ::testing::ValuesIn(kSequences),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

// If the first run left the flag of Leave set, the last start would count as a repeat, as in
// EnterTwicePlaysOnce, and the second "play Ding.wav" would be missing.
TEST_F(SoundSequenceTest, ASoundThatReplacedAnotherStartsAgainAfterTheTimer)
{
    SettingsStore store;
    store.SetAlarmState(AlarmState::On);
    store.SetSoundSeconds(10);
    auto player = make_player();
    player->StartAttention(Sound::Enter);
    player->StartAttention(Sound::Leave);
    GatedPace::run_out(*m_gate);
    ASSERT_TRUE(eventually([&] { return !player->timer_running(); }));
    // With the gate left open the next run would be over at once, and playing() might already be
    // false when it is asked.
    GatedPace::close(*m_gate);
    player->StartAttention(Sound::Leave);
    EXPECT_TRUE(player->playing(Sound::Leave));
    EXPECT_EQ(told(), (std::vector<std::string> { "play Alert.wav", "play Ding.wav", "stop", "play Ding.wav" }));
}

// The gate is never opened here, so both sirens end through the interrupt and not because their
// time ran out.
TEST_F(SoundSequenceTest, StopSoundEndsTheSoundAndGivesTheHoldBackOnlyInAlarm)
{
    SettingsStore store;
    store.SetAlarmState(AlarmState::Alarm);
    store.SetAlarmBusyCount(1);
    store.SetSoundSeconds(10);
    auto player = make_player();
    player->StartAlarm();
    EXPECT_EQ(store.GetAlarmBusyCount(), 2);
    // The engine leaves Alarm first; the hold then stays for the engine to clear.
    store.SetAlarmState(AlarmState::On);
    player->StopSound();
    EXPECT_FALSE(player->timer_running());
    EXPECT_EQ(playing_sound(*player), std::nullopt);
    EXPECT_EQ(told(), (std::vector<std::string> { "play Siren.wav", "stop" }));
    EXPECT_EQ(store.GetAlarmBusyCount(), 2);

    store.SetAlarmState(AlarmState::Alarm);
    // The count goes from 2 to 3 here. The player's end in state Alarm gives back that one hold,
    // and the first siren's stays, which leaves 2.
    player->StartAlarm();
    player.reset(); // as the object's end does
    EXPECT_EQ(store.GetAlarmBusyCount(), 2) << "the second siren's hold was given back";
    EXPECT_EQ(told().back(), "stop");
}
