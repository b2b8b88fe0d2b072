// The connection wizard on the tray's request, off the engine thread: a
// thread of its own in an apartment of its own runs the connection module's
// Edit, then sets "KOVRAEditConnectDone". Without the connection module the
// request logs that it is missing and is answered done at once. One wizard at
// a time: a request while one is open is logged and answered when it ends.
// Used by the engine thread only; Finish waits at most the worker wait.
#pragma once

#include "engine/worker_thread.h"
#include "platform/clock.h"

#include <memory>

namespace kov {

class ConnectionWizard {
public:
    ConnectionWizard() = default;
    ~ConnectionWizard();
    ConnectionWizard(const ConnectionWizard&) = delete;
    ConnectionWizard& operator=(const ConnectionWizard&) = delete;

    // Starts the wizard; returns at once.
    void EditConnection();
    // At the engine's end: waits for an open wizard at most `limit`, and
    // leaves it behind (logged) when it is still open.
    void Finish(platform::Millis limit);

private:
    std::shared_ptr<WorkerShared> m_shared = std::make_shared<WorkerShared>();
    WorkerThread m_thread;
};

} // namespace kov
