// The real engine program on a test machine, with this test standing in for
// the console and the tray: it holds their events, sets the states as they
// do and waits, bounded, for the engine's answers in the state, the events
// and the logs. Header only: the tests that use it link the engine's library
// for the event names. The engine serves the system account only, so these
// tests run as root.
#pragma once

#include "engine/engine_events.h"
#include "engine/engine_service.h"
#include "foundation/settings_store.h"
#include "platform/named_event.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kov::testing {

inline constexpr char kGoodEvent[] = "KOVRAToTrayEventGood";
inline constexpr char kAlarmEvent[] = "KOVRAToTrayEventAlarm";
inline constexpr char kFalseEvent[] = "KOVRAToTrayEventFalse";

class EngineEndToEnd : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        if (!running_as_root())
            GTEST_SKIP() << "the engine's modules serve the system account only";
        for (const char* name : { kToAdminEvent, kGoodEvent, kAlarmEvent, kFalseEvent }) {
            auto event = platform::NamedEvent::open(event_name(name), platform::OpenMode::OpenOrCreate);
            ASSERT_TRUE(event.ok()) << name;
            m_events.emplace(name, std::move(*event));
        }
    }

    void TearDown() override
    {
        if (m_engine.started())
            m_engine.end();
        MachineTest::TearDown();
    }

    // Starts the engine as a plain process; its error output goes with its
    // standard output, for output() after its end.
    void start_engine()
    {
        m_engine = start_plain_service(machine().bin_dir() + "/" + kEngineServiceName);
        ASSERT_TRUE(m_engine.started()) << "the engine did not say it started";
        ASSERT_TRUE(eventually([&] { return history().find("State IDLE") != std::string::npos; }));
    }

    // Ends the engine and gives everything it wrote.
    std::string stop_engine()
    {
        m_engine.end();
        return m_engine.output();
    }

    // As the console's On command does.
    void arm() { SettingsStore().SetAlarmState(AlarmState::Check); }

    AlarmState state() { return SettingsStore().GetAlarmState(); }
    // The bound leaves room for the alarm minimum under the tests' time scales.
    bool reaches(AlarmState wanted)
    {
        return eventually([&] { return state() == wanted; }, std::chrono::seconds(120));
    }

    platform::NamedEvent& event(const char* name) { return m_events.at(name); }
    bool gets_set(const char* name)
    {
        return eventually([&] { return event(name).is_set(); });
    }

    // One pass of the engine's loop that is seen from outside: the tray asks
    // for the state, and the engine answers with the tray event of the state
    // it is in.
    bool engine_answers_with(const char* tray_event)
    {
        (void)event(tray_event).reset();
        EXPECT_TRUE(create_and_signal(kEngineEventNames[static_cast<size_t>(EngineEvent::AskTrayUpdate)]).ok());
        return gets_set(tray_event);
    }

    std::string data(const char* file) { return read_file(machine().install_root() + "/Data/" + file); }
    std::string history() { return data("History.log"); }
    // What the logs and the alarm folders hold, for a failure's message.
    std::string what_happened()
    {
        namespace fs = std::filesystem;
        std::string text = history() + data("Error.log");
        std::error_code error;
        for (const char* folder : { "Alarm", "PostBox" }) {
            for (auto it = fs::recursive_directory_iterator(machine().install_root() + "/" + folder, error);
                 it != fs::recursive_directory_iterator(); it.increment(error))
                text += it->path().string() + "\n";
        }
        return text;
    }
    std::string post_box() { return machine().install_root() + "/PostBox"; }

    // Unregisters every built module of the machine's BIN but `modules`.
    void keep_only_modules(const std::set<std::string>& modules)
    {
        std::vector<std::string> others;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(machine().bin_dir(), error)) {
            const std::string name = entry.path().filename().string();
            if (!name.ends_with(".so") || name.starts_with("lib") || name.ends_with("_ui.so"))
                continue;
            const std::string module = name.substr(0, name.size() - 3);
            if (!modules.contains(module))
                others.push_back(module);
        }
        machine().unregister_modules(others);
    }

    ChildProcess m_engine;
    std::map<std::string, platform::NamedEvent> m_events;
};

} // namespace kov::testing
