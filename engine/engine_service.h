// The engine service program's parts: its names, the recovery set-up through
// the service-recovery module, and its work (the alarm engine and the web
// server's start and stop).
#pragma once

#include "foundation/service_host.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kov {

inline constexpr char kEngineServiceName[] = "kovengnt";
inline constexpr char kEngineAppId[] = "{86A5EDFC-A742-4697-A1F3-E37473665737}";
inline constexpr char kEngineSemaphore[] = "KOVRAEngineSemaphore";
inline constexpr char kEngineRunServicesName[] = "KOVRA Alarm";
inline constexpr char kEngineEventInsert[] = "KOVRA Engine";

ServiceHostConfig engine_service_config();

// The engine's work. Until the alarm engine is wired in, the engine thread
// only waits for its stop; on the 9x family it stops itself once the
// engine-running flag is cleared, as the alarm engine does.
class EngineWork final : public ServiceWork {
public:
    ~EngineWork() override;
    void start(ServiceHost& host) override;
    void stop() override;

private:
    void engine_thread(ServiceHost& host);
    void start_web_server(int32_t start);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop { false };
    std::thread m_thread;
};

} // namespace kov
