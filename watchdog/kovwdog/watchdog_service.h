// kovwdog as a service program: the service skeleton with the watchdog's
// differences (its own process, not interactive, started on demand, no
// event-log source and no single-instance lock, nothing written on the 9x
// family, its own control table and its id-0 reports) and the worker as its
// work.
#pragma once

#include "foundation/service_host.h"
#include "watchdog/kovwdog/watchdog_worker.h"

namespace kov {

inline constexpr char kWatchdogServiceName[] = "kovwdog";
inline constexpr char kWatchdogAppId[] = "{F297078B-273A-42D7-A7F4-E8C386E73D82}";

class WatchdogWork final : public ServiceWork {
public:
    WatchdogWork();
    bool start(ServiceHost& host) override;
    void stop() override;
    WatchdogWorker& worker() { return m_worker; }

private:
    ServiceHost* m_host { nullptr };
    WatchdogWorker m_worker;
};

ServiceHostConfig watchdog_service_config(WatchdogWork& work);

} // namespace kov
