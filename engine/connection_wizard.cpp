#include "engine/connection_wizard.h"

#include "engine/engine_events.h"
#include "engine/module_harness.h"
#include "foundation/history_logger.h"
#include "foundation/module_interfaces.h"
#include "platform/component.h"

namespace kov {

namespace {

constexpr char kMissingLine[] = "The connection wizard cannot run: the connection module is not installed";
constexpr char kBusyLine[] = "The connection wizard is already open";
constexpr char kLeftLine[] = "The connection wizard was still open when the engine stopped";

// "KOVRAEditConnectDone": nobody need wait for it.
void answer_done()
{
    if (auto done = create_and_signal(kEditConnectDoneEvent); !done.ok())
        HistoryLogger().WriteError("KOVRAEditConnectDone could not be set: " + done.error().message);
}

} // namespace

ConnectionWizard::~ConnectionWizard() = default;

void ConnectionWizard::EditConnection()
{
    m_thread.join_if_ended();
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->running) {
            HistoryLogger().WriteError(kBusyLine);
            return;
        }
    }
    bool started = m_thread.start(m_shared, [] {
        platform::ApartmentScope apartment(platform::ApartmentKind::MultiThreaded);
        bool present = call_module_once<ICONNECT>(CLSID_CONNECT, [](ICONNECT& connection) { connection.Edit(); });
        if (!present)
            HistoryLogger().WriteError(kMissingLine);
        answer_done();
    });
    if (!started) {
        HistoryLogger().WriteError("The connection wizard's thread could not be started");
        answer_done();
    }
}

void ConnectionWizard::Finish(platform::Millis limit)
{
    if (!m_thread.wait_for_end(limit))
        HistoryLogger().WriteError(kLeftLine);
}

} // namespace kov
