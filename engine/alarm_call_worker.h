// The alarm call worker: holds the connection module's alarm (StartAlarm ...
// StopAlarm) for the length of one alarm, on a thread of the lowest priority
// in an apartment of its own, so that the long alarm call never blocks the
// engine. Stop waits for the thread at most the worker wait; when it gives up
// it logs it and the worker counts as stuck until its thread ends. Used by
// the engine thread only.
#pragma once

#include "engine/camera_worker.h"
#include "engine/worker_thread.h"

#include <memory>

namespace kov {

class AlarmCallWorker {
public:
    explicit AlarmCallWorker(WorkerLimits = {});
    virtual ~AlarmCallWorker();
    AlarmCallWorker(const AlarmCallWorker&) = delete;
    AlarmCallWorker& operator=(const AlarmCallWorker&) = delete;

    // Starts the thread when none runs; false when none could be started.
    bool Start();
    // Ends the alarm call; true when the thread has ended.
    bool Stop();
    bool IsRunning() const;
    // The connection wizard, on the caller's thread.
    void Edit();

private:
    struct Shared : WorkerShared {
        bool stop { false };
    };

    WorkerLimits m_limits;
    std::shared_ptr<Shared> m_shared;
    WorkerThread m_thread;
};

} // namespace kov
