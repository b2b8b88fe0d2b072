// The global state's engine-running flag as the stop of the 9x family: a stop
// written while the engine starts is kept, and a stop in a state that waits
// without a time-out still wakes the engine.
#include "engine/alarm_engine.h"
#include "engine/tests/engine_test_support.h"
#include "foundation/service_host.h"
#include "foundation/settings_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace kov;
using namespace kov::testing;

namespace {

// The engine as the engine program runs it: a stop through the flag ends the
// host's run step. The test may hold the start once the events are open.
class HeldEngineWork : public ServiceWork {
public:
    explicit HeldEngineWork(std::function<void()> events_opened)
        : m_events_opened(std::move(events_opened))
    {
    }

    bool start(ServiceHost& host) override
    {
        EngineHooks hooks;
        hooks.stopped_by_global_state = [&host] { host.request_stop(); };
        hooks.events_opened = m_events_opened;
        m_engine = std::make_unique<AlarmEngine>(std::move(hooks));
        return m_engine->Start();
    }

    void stop() override
    {
        if (m_engine)
            m_engine->Stop();
        m_engine.reset();
    }

private:
    std::function<void()> m_events_opened;
    std::unique_ptr<AlarmEngine> m_engine;
};

class Engine9xFlagTest : public EngineMachineTest {
protected:
    std::string profile_text() const override { return "platform = 9x\nmajor = 4\nminor = 10\neventlog = file\n"; }
};

} // namespace

TEST_F(Engine9xFlagTest, AStopWrittenWhileTheEngineStartsEndsItOnItsFirstPass)
{
    // The start is held after the host's run step has begun and the engine has
    // opened its events; another program clears the flag there.
    std::promise<void> held;
    std::promise<void> release;
    auto released = release.get_future();
    HeldEngineWork work([&] {
        held.set_value();
        released.wait();
    });
    ServiceHostConfig config;
    config.service_name = "kovengnt";
    config.start_watchdog_on_9x = false;
    ServiceHost host(config, work);
    auto run = std::async(std::launch::async, [&] { return host.run(); });

    ASSERT_EQ(held.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    SettingsStore stopper;
    EXPECT_EQ(stopper.GetEngineRunning(), 1) << "the flag is set before the engine can be seen running";
    stopper.SetEngineRunning(0);
    release.set_value();

    bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended)
        host.request_stop(); // so that the failed test still ends
    ASSERT_TRUE(ended) << "the engine ran on";
    EXPECT_TRUE(run.get());
    EXPECT_EQ(stopper.GetEngineRunning(), 0);
    std::string history = history_log();
    EXPECT_NE(history.find("KOVRA engine stopped."), std::string::npos) << history;
}

class EngineStopWakeTest : public EngineMachineTest, public ::testing::WithParamInterface<AlarmState> { };

TEST_P(EngineStopWakeTest, ClearingTheFlagWakesAnEngineThatWaitsWithoutATimeOut)
{
    SettingsStore store;
    store.SetAlarmState(GetParam());
    std::atomic<int> passes { 0 };
    std::atomic<bool> stopped { false };
    EngineHooks hooks;
    hooks.state_read = [&](AlarmState) { ++passes; };
    hooks.stopped_by_global_state = [&] { stopped = true; };
    AlarmEngine engine(std::move(hooks));
    ASSERT_TRUE(engine.Start());
    // The entry has run and the engine waits; nothing else wakes it.
    ASSERT_TRUE(eventually([&] { return passes >= 1 && history_log().find("State ") != std::string::npos; }));
    store.SetEngineRunning(0);
    EXPECT_TRUE(eventually([&] { return stopped.load(); }));
    engine.Stop();
    EXPECT_EQ(store.GetEngineRunning(), 0);
}

INSTANTIATE_TEST_SUITE_P(States, EngineStopWakeTest,
    ::testing::Values(AlarmState::Idle, AlarmState::False, AlarmState::Check),
    [](const auto& info) { return std::to_string(static_cast<int>(info.param)); });
