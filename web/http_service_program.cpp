/*
 * Supplies the service host with the web server's configuration and runs the server on a worker
 * thread. start() makes the event loop before the thread, so that a loop failure reaches the
 * caller, while the module is built, run and destroyed on the thread itself. stop() quits the loop
 * and joins. The thread holds the host by reference, so the host must outlive that join.
 */
#include "web/http_service_program.h"

#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "platform/component.h"
#include "platform/prompt.h"

namespace kov::web {

namespace {

void configure_http_recovery()
{
    platform::InterfacePtr<IWatchDog> watchdog;
    if (platform::succeeded(platform::component_runtime().create_instance(CLSID_WatchDog, watchdog))) {
        watchdog->StartHttpWatchDog();
        // Lets go of the component before the unused libraries are freed, so that this reference
        // no longer keeps its library in use.
        watchdog = {};
    }
    platform::component_runtime().free_unused_libraries();
}

} // namespace

ServiceHostConfig http_service_config()
{
    ServiceHostConfig config;
    config.service_name = kHttpServiceName;
    config.event_insert = kHttpEventInsert;
    config.semaphore_name = kHttpSemaphore;
    config.app_id = kHttpAppId;
    config.run_services_name = kHttpRunServicesName;
    config.configure_recovery = &configure_http_recovery;
    config.stop_logs_off_and_awaits_watchdog = false;
    config.engine_running_flag_on_9x = false;
    config.start_watchdog_on_9x = false;
    config.app_id_required = true;
    return config;
}

HttpServiceWork::HttpServiceWork(HttpServiceLimits limits)
    : m_limits(limits)
{
}

HttpServiceWork::~HttpServiceWork()
{
    stop();
}

bool HttpServiceWork::start(ServiceHost& host)
{
    auto loop = platform::EventLoop::create();
    if (!loop.ok()) {
        platform::show_prompt({ kHttpServiceName, "Failed to load WinSock services!", platform::PromptIcon::Warning,
            platform::PromptButtons::Ok });
        host.store().LogError("The web server cannot wait for its connections: " + loop.error().message);
        return false;
    }
    m_loop = std::move(*loop);
    m_thread = std::thread([this, &host] {
        HttpServiceModule module(*m_loop, m_limits);
        module.set_stop_requester([&host] { host.request_stop(); });
        module.Run();
    });
    return true;
}

void HttpServiceWork::stop()
{
    if (m_loop)
        m_loop->quit();
    if (m_thread.joinable())
        m_thread.join();
    // Only after the join, since the module on the thread still refers to the loop. A repeated
    // stop(), such as the destructor's, finds neither loop nor thread and does nothing.
    m_loop.reset();
}

} // namespace kov::web
