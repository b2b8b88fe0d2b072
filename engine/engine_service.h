// The engine service program's parts: its names, the recovery set-up through
// the service-recovery module, and its work (the alarm engine and the web
// server's start and stop).
#pragma once

#include "engine/alarm_engine.h"
#include "foundation/service_host.h"

#include <memory>

namespace kov {

inline constexpr char kEngineServiceName[] = "kovengnt";
inline constexpr char kEngineAppId[] = "{86A5EDFC-A742-4697-A1F3-E37473665737}";
inline constexpr char kEngineSemaphore[] = "KOVRAEngineSemaphore";
inline constexpr char kEngineRunServicesName[] = "KOVRA Alarm";
inline constexpr char kEngineEventInsert[] = "KOVRA Engine";

ServiceHostConfig engine_service_config();

// The engine's work: the alarm engine, and the web server asked to start
// after it and to stop before it. On the 9x family the engine stops itself
// once the engine-running flag is cleared, and ends the program.
class EngineWork final : public ServiceWork {
public:
    ~EngineWork() override;
    bool start(ServiceHost& host) override;
    void stop() override;

private:
    void start_web_server(int32_t start);

    std::unique_ptr<AlarmEngine> m_engine;
};

} // namespace kov
