// What the engine's tests share: a machine with the fake modules they choose,
// the calls those fakes recorded, and bounded waits that turn a hang into a
// failure.
#pragma once

#include "engine/engine_events.h"
#include "engine/tests/modules/fake_module.h"
#include "platform/component.h"
#include "platform/machine.h"
#include "platform/named_event.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kov::testing {

// One of the engine's named events (engine_events.h), held open by the test.
inline platform::NamedEvent hold_event(std::string_view base)
{
    auto event = platform::NamedEvent::open(event_name(base), platform::OpenMode::OpenOrCreate);
    EXPECT_TRUE(event.ok()) << base;
    return event.ok() ? std::move(*event) : platform::NamedEvent {};
}

struct FakeCall {
    std::string call; // "CAMNEW.Preview(1)"
    long thread { 0 };
};

inline std::vector<FakeCall> fake_calls()
{
    std::vector<FakeCall> calls;
    std::ifstream in(fake_file("fake-calls.log"));
    std::string line;
    while (std::getline(in, line)) {
        auto space = line.rfind(' ');
        if (space == std::string::npos)
            continue;
        calls.push_back({ line.substr(0, space), std::stol(line.substr(space + 1)) });
    }
    return calls;
}

// The calls of one class ("CAMNEW"), without the thread ids.
inline std::vector<std::string> calls_of(const std::string& cls)
{
    std::vector<std::string> found;
    for (auto& call : fake_calls()) {
        if (call.call.rfind(cls + ".", 0) == 0)
            found.push_back(call.call);
    }
    return found;
}

inline size_t count_of(const std::string& call)
{
    size_t count = 0;
    for (auto& c : fake_calls())
        count += c.call == call;
    return count;
}

inline std::string error_log() { return read_file(platform::machine().install_root + "/Data/Error.log"); }
inline std::string history_log() { return read_file(platform::machine().install_root + "/Data/History.log"); }

// Makes the fake's call `cls.method` wait until unblock() or the end of the
// guard.
class BlockedCall {
public:
    BlockedCall(const std::string& cls, const std::string& method)
        : m_path(fake_file("fake-" + cls + "." + method + ".block"))
    {
        std::ofstream(m_path) << "";
    }
    ~BlockedCall() { unblock(); }
    void unblock() { std::remove(m_path.c_str()); }

private:
    std::string m_path;
};

inline void set_fake_answer(const std::string& cls, int value)
{
    std::ofstream(fake_file("fake-" + cls + ".answer")) << value;
}

// A machine with the chosen fake modules registered (and none of the real
// modules that every test machine registers), and the test thread in the
// multithreaded apartment.
class EngineMachineTest : public MachineTest {
protected:
    void register_fakes(std::initializer_list<const char*> names)
    {
        machine().register_modules(std::vector<std::string>(names.begin(), names.end()));
    }

    void SetUp() override
    {
        MachineTest::SetUp();
        machine().unregister_modules({ "kovcamnew", "kovloop", "kovsound", "kovprog", "kovcom" });
        m_apartment = platform::succeeded(
            platform::component_runtime().initialize_thread(platform::ApartmentKind::MultiThreaded));
    }

    void TearDown() override
    {
        if (m_apartment)
            platform::component_runtime().uninitialize_thread();
        MachineTest::TearDown();
    }

private:
    bool m_apartment { false };
};

} // namespace kov::testing
