// Keeps the detectors as the shared flags want them, before and after every
// state handler: camera preview on while the web server or the console asks
// for it; the loops held unless the detectors flag is cleared or the loops
// setup window ("Loops setup - Please press F1 for help") is open, which is
// told (code 21 with the state) when the engine lets the loops go; the
// connection object kept. Used by the engine thread only.
#pragma once

#include "engine/engine_modules.h"
#include "foundation/global_state.h"
#include "foundation/settings_store.h"

#include <cstdint>

namespace kov {

inline constexpr char kLoopsSetupWindowTitle[] = "Loops setup - Please press F1 for help";
inline constexpr uint32_t kLoopsReleasedCode = 21;

class DetectorSupervisor {
public:
    DetectorSupervisor(SettingsStore&, EngineModules&);

    void run(AlarmState current);

    // The preview requests last passed on (the Idle entry forgets the
    // console's).
    int32_t web_preview_applied() const { return m_web_preview; }
    int32_t console_preview_applied() const { return m_console_preview; }
    void forget_console_preview() { m_console_preview = 0; }

private:
    void supervise_preview();
    void supervise_loops(AlarmState current);
    void report_loops_released(bool window_open, AlarmState current);

    SettingsStore& m_store;
    EngineModules& m_modules;
    int32_t m_web_preview { 0 };
    int32_t m_console_preview { 0 };
    // The open loops setup window has had its answer.
    bool m_window_answered { false };
};

} // namespace kov
