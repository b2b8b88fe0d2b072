/*
 * Runs the watchdog module through the component runtime, as a client would, against the built-in
 * service backend on a test machine. The fixture swaps in a prompter that records requests,
 * initializes the thread and then creates the object; TearDown undoes this in reverse. One test
 * installs the services and reads their configuration back, the other leaves the service out and
 * reads the recorded prompt.
 */
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "platform/component.h"
#include "platform/prompt.h"
#include "platform/service_manager.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kov;
using namespace kov::platform;
using kov::testing::running_as_root;

namespace {

// Answers Ok at once, so no test waits for a user, and keeps the requests in order for the tests
// to examine.
class RecordingPrompter final : public Prompter {
public:
    PromptAnswer show(const PromptRequest& request) override
    {
        shown.push_back(request);
        return PromptAnswer::Ok;
    }
    std::vector<PromptRequest> shown;
};

class WatchDogModuleTest : public kov::testing::MachineTest {
protected:
    std::string profile_text() const override { return "service_backend = builtin\n"; }

    void SetUp() override
    {
        MachineTest::SetUp();
        // A skip here leaves the runtime untouched, but TearDown still runs; m_initialized tells
        // it whether there is a thread initialization to undo.
        if (!running_as_root())
            GTEST_SKIP() << "service configurations are changed by root";
        set_prompter(&m_prompter);
        ASSERT_TRUE(succeeded(component_runtime().initialize_thread(ApartmentKind::SingleThreaded)));
        m_initialized = true;
        ASSERT_TRUE(succeeded(component_runtime().create_instance(CLSID_WatchDog, m_watchdog)));
    }

    void TearDown() override
    {
        // The object must be released while the component runtime is still initialized on this
        // thread, so this comes before uninitialize_thread.
        m_watchdog = {};
        if (m_initialized)
            component_runtime().uninitialize_thread();
        // The prompter is a member of the fixture; the global pointer is cleared before the
        // fixture is destroyed and would dangle otherwise.
        set_prompter(nullptr);
        MachineTest::TearDown();
    }

    void install(const std::string& name)
    {
        ServiceConfig config;
        config.name = name;
        config.display_name = name;
        config.binary_path = machine().bin_dir() + "/" + name;
        config.start_type = ServiceStartType::Automatic;
        ASSERT_TRUE(service_manager().install(config).ok());
    }

    RecordingPrompter m_prompter;
    bool m_initialized { false };
    InterfacePtr<IWatchDog> m_watchdog;
};

} // namespace

TEST_F(WatchDogModuleTest, EachServiceGetsItsDescriptionAndOneRestartAfterAMinute)
{
    // Each row pairs a method with the service it must change, so a swap of the two programs or
    // descriptions would fail.
    struct Case {
        const char* service;
        HRESULT (IWatchDog::*method)();
        const char* description;
    } cases[] = {
        { "kovengnt", &IWatchDog::StartWatchDog, "KOVRA alarm engine" },
        { "kovhttp", &IWatchDog::StartHttpWatchDog, "KOVRA alarm http service" },
    };
    for (const auto& c : cases) {
        install(c.service);
        EXPECT_EQ((m_watchdog.get()->*c.method)(), S_OK);
        auto config = service_manager().open(c.service);
        ASSERT_TRUE(config.ok());
        EXPECT_EQ(config->description, c.description);
        ASSERT_TRUE(config->failure_actions.has_value()) << c.service;
        EXPECT_EQ(config->failure_actions->restart_delay, Millis(60000));
        // An absent reset period stands for the infinite one.
        EXPECT_FALSE(config->failure_actions->reset_period.has_value());
    }
    EXPECT_TRUE(m_prompter.shown.empty());
}

TEST_F(WatchDogModuleTest, AServiceThatDoesNotExistIsReportedAndLeftAlone)
{
    // Nothing was installed, so opening the service fails with NotFound; the method still returns
    // S_OK and the prompt is the only sign of the failure.
    EXPECT_EQ(m_watchdog->StartHttpWatchDog(), S_OK);
    ASSERT_EQ(m_prompter.shown.size(), 1u);
    EXPECT_EQ(m_prompter.shown[0].title, "kovhttp");
    EXPECT_EQ(m_prompter.shown[0].text, "Couldn't change service");
    EXPECT_FALSE(service_manager().open("kovhttp").ok());
}
