#include "foundation/global_state.h"

#include "platform/random.h"

#include <cstring>

namespace kov {

GlobalState default_global_state()
{
    GlobalState state {};
    state.ShowTip = 1;
    state.CreationTime = system_time_fields(platform::current_clock().now(), TimeBase::Utc);
    state.AlarmState = AlarmState::Idle;
    // The identity the installation shows the central server: not to be guessed.
    platform::os_random_bytes(state.InstallationId);
    state.VersionNumber = kProgramVersionNumber;
    static_assert(sizeof(kProgramVersionText) <= kVersionTextSize);
    std::memcpy(state.VersionText, kProgramVersionText, sizeof(kProgramVersionText));
    state.DetectorsEnabled = 1;
    return state;
}

} // namespace kov
