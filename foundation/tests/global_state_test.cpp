/*
 * Checks the record that default_global_state builds when nothing is stored, under a clock fixed
 * by FakeClockInstalled so that the creation time can be compared exactly.
 */
#include "foundation/global_state.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>

using namespace kov;

namespace {

class FakeClockInstalled {
public:
    explicit FakeClockInstalled(platform::SystemTime now)
        : m_clock(now)
    {
        platform::set_clock_for_testing(&m_clock);
    }
    // The pointer is cleared before m_clock is destroyed, so the global clock does not refer to a
    // dead object.
    ~FakeClockInstalled() { platform::set_clock_for_testing(nullptr); }

private:
    platform::FakeClock m_clock;
};

} // namespace

TEST(GlobalStateDefaults, AFreshRecordIsIdleWithTipsDetectorsThisVersionAndANewIdentity)
{
    using namespace std::chrono;
    // Saturday 7 March 2009, 14:05:09.250 UTC.
    FakeClockInstalled clock(sys_days(year(2009) / 3 / 7) + hours(14) + minutes(5) + seconds(9) + milliseconds(250));
    const GlobalState state = default_global_state();

    EXPECT_EQ(state.AlarmState, AlarmState::Idle);
    // The number itself is fixed because it is what the stored record holds.
    EXPECT_EQ(int32_t(state.AlarmState), 5);
    EXPECT_EQ(state.ShowTip, 1);
    EXPECT_EQ(state.DetectorsEnabled, 1);
    EXPECT_EQ(state.VersionNumber, 64);
    EXPECT_STREQ(state.VersionText, "2.64.0.0");
    // The third number is the weekday counted from Sunday as 0, so Saturday is 6; the day of the
    // month, 7, follows it.
    EXPECT_EQ(state.CreationTime, (SystemTimeFields { 2009, 3, 6, 7, 14, 5, 9, 250 }));
    for (int32_t field : { state.FirstPictureLogged, state.NtGroupsMade, state.UserLoginEnabled, state.TipIndex,
             state.WebPreviewRequested, state.DialUpUserCount, state.ConsoleSessionId, state.SoundRequest,
             state.SoundSeconds, state.AlarmBusyCount, state.CamerasActive, state.AdministratorLoggedIn,
             state.ConsolePreviewRequested, state.UseUtc, state.UserLoggedIn, state.EngineRunning })
        EXPECT_EQ(field, 0);

    // Both records are made at the same fake time, so the identity cannot come from the clock
    // alone.
    const GlobalState other = default_global_state();
    EXPECT_NE(std::memcmp(state.InstallationId, other.InstallationId, kInstallationIdSize), 0)
        << "every fresh record has an identity of its own";
}
