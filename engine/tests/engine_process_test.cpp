#include "engine/engine_events.h"
#include "engine/engine_service.h"
#include "engine/tests/engine_test_support.h"
#include "foundation/settings_store.h"
#include "platform/named_mutex.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

using namespace kov;
using namespace kov::testing;

namespace {

class EngineProcessTest : public MachineTest {
protected:
    std::string profile_text() const override { return "time_scale = 10\n"; }
};

} // namespace

TEST_F(EngineProcessTest, TheRunningEngineFollowsAnArmingByAnotherProgramThroughCheckToOn)
{
    machine().register_modules({ "fake_camera", "fake_loop" });
    auto engine = ChildProcess::start(machine().bin_dir() + "/" + kEngineServiceName, {});
    ASSERT_EQ(engine.read_line(), "The service was started.");
    ASSERT_TRUE(eventually([] { return history_log().find("State IDLE") != std::string::npos; }));

    // As the console's On command does.
    auto store = std::make_unique<SettingsStore>();
    store->SetAlarmState(AlarmState::Check);
    ASSERT_TRUE(eventually([&] { return store->GetAlarmState() == AlarmState::On; }));
    ASSERT_TRUE(eventually([] { return history_log().find("State ON") != std::string::npos; }));
    std::string history = history_log();
    EXPECT_LT(history.find("State CHECK"), history.find("State ON"));
    EXPECT_EQ(count_of("LOOP.Check()"), 1u);
    EXPECT_EQ(count_of("CAMNEW.Check()"), 1u);
    // Once for the check, once at the On entry (the camera's calls run on
    // the camera worker's thread, the loops' on the engine's).
    EXPECT_TRUE(eventually([] { return count_of("CAMNEW.ResetDetect()") == 2; }));
    EXPECT_TRUE(eventually([] { return count_of("LOOP.ResetDetectGood()") == 1; }));

    engine.end();
}

TEST_F(EngineProcessTest, AnEngineThatCannotHaveItsEventsEndsWithAFailure)
{
    // Another kind of object holds the name of the first command event.
    auto squatter = platform::NamedMutex::open(event_name(kEngineEventNames[0]), platform::OpenMode::OpenOrCreate);
    ASSERT_TRUE(squatter.ok());
    auto engine = ChildProcess::start(machine().bin_dir() + "/" + kEngineServiceName, {});
    EXPECT_EQ(engine.wait(), 1) << "a failure, so that the service manager restarts it";
    EXPECT_NE(error_log().find("The engine's command events could not be created"), std::string::npos);
}
