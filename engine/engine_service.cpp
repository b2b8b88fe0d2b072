/*
 * Gives the service host the engine's names and recovery step, and runs the alarm engine as the
 * host's work. The web server is asked to start only once the engine runs, and to stop before the
 * engine does. An empty m_engine marks the work as stopped.
 */
#include "engine/engine_service.h"

#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "platform/component.h"

namespace kov {

namespace {

void configure_engine_recovery()
{
    platform::InterfacePtr<IWatchDog> watchdog;
    if (platform::succeeded(platform::component_runtime().create_instance(CLSID_WatchDog, watchdog))) {
        watchdog->StartWatchDog();
        // The object is released before the unload below, since a module with a live object is
        // still in use.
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

bool EngineWork::start(ServiceHost& host)
{
    EngineHooks hooks;
    // The hook only asks the host to stop; calling stop here would destroy the engine from inside
    // its own hook.
    hooks.stopped_by_global_state = [&host] { host.request_stop(); };
    m_engine = std::make_unique<AlarmEngine>(std::move(hooks));
    if (!m_engine->Start()) {
        m_engine.reset();
        return false;
    }
    start_web_server(1);
    return true;
}

void EngineWork::stop()
{
    // Makes a second call harmless, such as the destructor's after the host's.
    if (!m_engine)
        return;
    start_web_server(0);
    m_engine->Stop();
    m_engine.reset();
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
