// The objects the engine thread makes for itself and ends with it. Private to
// the alarm engine's sources.
#pragma once

#include "engine/alarm_engine.h"
#include "engine/detector_supervisor.h"
#include "engine/engine_modules.h"
#include "foundation/history_logger.h"
#include "foundation/message_poster.h"

namespace kov {

struct AlarmEngine::ThreadParts {
    ThreadParts(SettingsStore& store, const EngineHooks& hooks)
        : modules(hooks.limits, hooks.enabled_cameras)
        , supervisor(store, modules)
    {
    }

    HistoryLogger history;
    MessagePoster poster;
    EngineModules modules;
    DetectorSupervisor supervisor;
};

} // namespace kov
