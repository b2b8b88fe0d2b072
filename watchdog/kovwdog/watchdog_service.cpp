/*
 * Joins the watchdog's worker to the general service host. The host starts and stops the work; in
 * the other direction, a worker that ends because the engine has stopped asks the host to stop.
 * The configuration switches off the host features that the watchdog does not use and adds its
 * control handler and report texts.
 */
#include "watchdog/kovwdog/watchdog_service.h"

#include "platform/service_manager.h"

namespace kov {

WatchdogWork::WatchdogWork()
    : m_worker([this] {
        // The engine has stopped: the watchdog ends as its stop control would.
        if (m_host)
            m_host->request_stop();
    })
{
}

bool WatchdogWork::start(ServiceHost& host)
{
    // Must be set before the worker starts, because the worker's callback reads it on the worker's
    // thread.
    m_host = &host;
    return m_worker.Start();
}

void WatchdogWork::stop()
{
    m_worker.Stop();
}

ServiceHostConfig watchdog_service_config(WatchdogWork& work)
{
    ServiceHostConfig config;
    config.service_name = kWatchdogServiceName;
    config.event_insert = kWatchdogServiceName;
    config.app_id = kWatchdogAppId;
    config.stop_logs_off_and_awaits_watchdog = false;
    config.engine_running_flag_on_9x = false;
    config.start_watchdog_on_9x = false;
    config.interactive = false;
    config.automatic_start = false;
    config.event_source = false;
    config.single_instance = false;
    config.run_services_on_9x = false;
    // Holds the work by reference, so the work must outlive the host that uses this configuration;
    // main declares it first for that reason. Continue on a running worker changes nothing, since
    // Start then just returns true.
    config.own_controls = [&work](ServiceHost&, uint32_t control) {
        using platform::ServiceControl;
        if (control == platform::control_code(ServiceControl::Pause) || control == platform::control_code(ServiceControl::Shutdown)) {
            work.worker().Stop();
            return true;
        }
        if (control == platform::control_code(ServiceControl::Continue)) {
            (void)work.worker().Start();
            return true;
        }
        return false; // stop, interrogate and unknown codes: the host's table
    };
    config.plain_report_text = [](uint32_t id) -> std::string {
        switch (id) {
        case kEventStarted:
            return "Service started";
        case kEventStopped:
            return "Service stopped";
        case kEventBadRequest:
            return "Bad service request";
        case kEventHandlerNotInstalled:
            return "Handler not installed";
        default:
            return {};
        }
    };
    return config;
}

} // namespace kov
