// The objects the engine thread makes for itself and ends with it. Private to
// the alarm engine's sources.
#pragma once

#include "engine/alarm_engine.h"
#include "engine/connection_wizard.h"
#include "engine/console_launch.h"
#include "engine/detector_supervisor.h"
#include "engine/engine_modules.h"
#include "foundation/history_logger.h"
#include "foundation/message_poster.h"
#include "foundation/tray_buffer.h"

namespace kov {

struct AlarmEngine::ThreadParts {
    ThreadParts(SettingsStore& store, const EngineHooks& hooks)
        : modules(hooks.limits, hooks.enabled_cameras)
        , supervisor(store, modules)
        , console(store, history, hooks.launch_faults)
    {
    }

    HistoryLogger history;
    MessagePoster poster;
    EngineModules modules;
    DetectorSupervisor supervisor;
    // The engine's read-only view of the tray buffer (NT family only).
    TrayBuffer tray_buffer;
    ConsoleLauncher console;
    ConnectionWizard wizard;
};

} // namespace kov
