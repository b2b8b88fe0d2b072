// The web service program kovhttp: its names for the service host, the
// recovery set-up through the service-recovery module, and its work, the
// module's run step on a thread of its own.
#pragma once

#include "foundation/service_host.h"
#include "platform/event_loop.h"
#include "platform/file_names.h"
#include "web/http_service_module.h"

#include <memory>
#include <thread>

namespace kov::web {

inline constexpr const char* kHttpServiceName = platform::kWebServerProgram;
inline constexpr char kHttpAppId[] = "{55806668-6F50-4922-974B-DB8564A43056}";
inline constexpr char kHttpSemaphore[] = "KOVRAHttpSvrSemaphore";
inline constexpr char kHttpRunServicesName[] = "KOVRA Server";
inline constexpr char kHttpEventInsert[] = "KOVRA http & video";

ServiceHostConfig http_service_config();

// Runs the module on its event loop's thread from start() until stop(). A
// loop that cannot be made fails the start (the program ends with a failure,
// which the service manager answers with a restart); a port that cannot be
// listened on ends the run as a normal stop.
class HttpServiceWork final : public ServiceWork {
public:
    explicit HttpServiceWork(HttpServiceLimits limits = {});
    ~HttpServiceWork() override;
    bool start(ServiceHost& host) override;
    void stop() override;

private:
    HttpServiceLimits m_limits;
    std::unique_ptr<platform::EventLoop> m_loop;
    std::thread m_thread;
};

} // namespace kov::web
