/*
 * Keeps one alarm call open on a thread of its own. The thread creates the connection object,
 * starts the alarm, sleeps until Stop sets the flag in the shared block, then stops the alarm and
 * releases the object. The block's mutex guards that flag and the running mark.
 */
#include "engine/alarm_call_worker.h"

#include "engine/module_harness.h"
#include "foundation/history_logger.h"
#include "foundation/module_interfaces.h"
#include "platform/thread_priority.h"

namespace kov {

AlarmCallWorker::AlarmCallWorker(WorkerLimits limits)
    : m_limits(limits)
    , m_shared(std::make_shared<Shared>())
{
}

AlarmCallWorker::~AlarmCallWorker() = default;

bool AlarmCallWorker::IsRunning() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->running;
}

bool AlarmCallWorker::Start()
{
    if (IsRunning())
        return true;
    m_thread.join_if_ended();
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stop = false;
    }
    // The thread holds its own reference to the block, which therefore stays valid if the thread
    // outlives a Stop that gave up.
    auto shared = m_shared;
    return m_thread.start(m_shared, [shared] {
        platform::set_current_thread_priority(platform::ThreadPriority::Lowest);
        platform::ApartmentScope apartment(platform::ApartmentKind::SingleThreaded);
        platform::InterfacePtr<ICONNECT> connection;
        if (!create_module(CLSID_CONNECT, connection))
            return;
        connection->StartAlarm();
        {
            std::unique_lock lock(shared->mutex);
            // The flag is tested before sleeping, so a Stop that came during StartAlarm is not
            // missed.
            shared->changed.wait(lock, [&] { return shared->stop; });
        }
        connection->StopAlarm();
        connection = {};
        platform::component_runtime().free_unused_libraries();
    });
}

bool AlarmCallWorker::Stop()
{
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stop = true;
        m_shared->changed.notify_all();
    }
    if (m_thread.wait_for_end(m_limits.worker_wait))
        return true;
    HistoryLogger().WriteError("The connection module did not end its alarm call in time; it is left alone until it ends");
    return false;
}

void AlarmCallWorker::Edit()
{
    call_module_once<ICONNECT>(CLSID_CONNECT, [](ICONNECT& connection) { connection.Edit(); });
}

} // namespace kov
