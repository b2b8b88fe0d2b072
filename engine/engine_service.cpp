#include "engine/engine_service.h"

#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "platform/component.h"

namespace kov {

namespace {

// How often the engine looks at the engine-running flag on the 9x family.
constexpr platform::Millis kEngineRunningPoll { 1000 };

void configure_engine_recovery()
{
    platform::InterfacePtr<IWatchDog> watchdog;
    if (platform::succeeded(platform::component_runtime().create_instance(CLSID_WatchDog, watchdog))) {
        watchdog->StartWatchDog();
        watchdog = {};
    }
    platform::component_runtime().free_unused_libraries();
}

} // namespace

ServiceHostConfig engine_service_config()
{
    ServiceHostConfig config;
    config.service_name = kEngineServiceName;
    config.event_insert = kEngineEventInsert;
    config.semaphore_name = kEngineSemaphore;
    config.app_id = kEngineAppId;
    config.run_services_name = kEngineRunServicesName;
    config.configure_recovery = &configure_engine_recovery;
    return config;
}

EngineWork::~EngineWork()
{
    stop();
}

void EngineWork::start(ServiceHost& host)
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = false;
    }
    m_thread = std::thread([this, &host] { engine_thread(host); });
    start_web_server(1);
}

void EngineWork::stop()
{
    if (!m_thread.joinable())
        return;
    start_web_server(0);
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_wake.notify_all();
    }
    m_thread.join();
}

void EngineWork::engine_thread(ServiceHost& host)
{
    bool win9x = host.store().IsWin9x();
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        if (!win9x) {
            m_wake.wait(lock, [this] { return m_stop; });
            break;
        }
        m_wake.wait_for(lock, platform::current_clock().real_timeout(kEngineRunningPoll), [this] { return m_stop; });
        if (m_stop)
            break;
        lock.unlock();
        bool running = host.store().GetEngineRunning() != 0;
        lock.lock();
        if (!running) {
            host.request_stop();
            m_wake.wait(lock, [this] { return m_stop; });
        }
    }
}

void EngineWork::start_web_server(int32_t start)
{
    // The web-server module decides whether the server may run now; without
    // it the web server stays as it is.
    platform::InterfacePtr<IHttpServer> server;
    if (platform::succeeded(platform::component_runtime().create_instance(CLSID_HttpServer, server))) {
        server->StartServer(start);
        server = {};
    }
    platform::component_runtime().free_unused_libraries();
}

} // namespace kov
