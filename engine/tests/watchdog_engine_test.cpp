// The watchdog and the engine on the 9x family, as the real programs: the
// engine's host starts kovwdog, which restarts an engine that stopped taking
// its beats and ends when the engine-running flag is cleared. time_scale 10
// makes a beat half a second: short, yet long enough that a loaded machine's
// engine takes every beat while it works.
#include "engine/tests/engine_test_support.h"
#include "foundation/camera_settings.h"
#include "foundation/settings_store.h"
#include "platform/file_names.h"
#include "platform/process_snapshot.h"
#include "platform/trace_points.h"
#include "tests/support/child_process.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace kov;
using namespace kov::platform;
using kov::testing::ChildProcess;
using kov::testing::eventually;
using kov::testing::running_as_root;

namespace {

class WatchdogOn9xTest : public kov::testing::EngineMachineTest {
protected:
    std::string profile_text() const override
    {
        return "platform = 9x\nmajor = 4\nminor = 10\ntime_scale = 10\ntrace_points = " + trace_file() + "\n";
    }
    static std::string trace_file()
    {
        // One file per test process; the profile is written before the machine exists.
        static const std::string path = std::filesystem::temp_directory_path().string() + "/kovra-watchdog-trace-"
            + std::to_string(::getpid());
        return path;
    }
    void TearDown() override
    {
        SettingsStore().SetEngineRunning(0);
        eventually([&] { return processes(kEngineProgram).empty() && processes(kWatchdogProgram).empty(); });
        std::filesystem::remove(trace_file());
        EngineMachineTest::TearDown();
    }
    std::vector<ProcessEntry> processes(const char* program)
    {
        auto found = find_processes(machine().bin_dir() + "/" + program);
        return found.ok() ? *found : std::vector<ProcessEntry> {};
    }
    size_t marks(std::string_view name)
    {
        size_t count = 0;
        for (const auto& mark : read_trace_points(trace_file()))
            count += mark.name == name;
        return count;
    }
    static size_t started_lines()
    {
        std::string history = kov::testing::history_log();
        size_t count = 0;
        for (size_t at = 0; (at = history.find("KOVRA engine started.", at)) != std::string::npos; ++at)
            ++count;
        return count;
    }
    // Starts the engine as a plain process, as the RunServices value does.
    ChildProcess start_engine()
    {
        auto engine = ChildProcess::start(machine().bin_dir() + "/" + kEngineProgram, {});
        EXPECT_EQ(engine.read_line(), "The service was started.");
        EXPECT_TRUE(eventually([&] { return SettingsStore().GetEngineRunning() == 1; }));
        EXPECT_TRUE(eventually([&] { return processes(kWatchdogProgram).size() == 1; })) << "no watchdog started";
        return engine;
    }
};

} // namespace

TEST_F(WatchdogOn9xTest, AnEngineThatStopsTakingItsBeatsIsEndedAndStartedAgain)
{
    if (!running_as_root())
        GTEST_SKIP() << "the machine's hive is written by root";
    // A program of the engine's name outside BIN is never the watchdog's business.
    std::string outside = machine().root() + "/elsewhere/kovengnt";
    std::filesystem::create_directories(std::filesystem::path(outside).parent_path());
    std::filesystem::copy_file("/bin/sleep", outside);
    auto stranger = ChildProcess::start(outside, { "600" });
    ASSERT_TRUE(stranger.started());

    auto engine = start_engine();
    // Taking every beat, the engine stays: thirty beats, one engine.
    ASSERT_TRUE(eventually([&] { return marks("watchdog beat") >= 30; }));
    EXPECT_EQ(marks("watchdog restarts the engine"), 0u);
    ASSERT_EQ(processes(kEngineProgram).size(), 1u);
    EXPECT_EQ(processes(kEngineProgram)[0].pid, engine.pid());

    engine.kill(SIGSTOP);
    ASSERT_TRUE(eventually([&] {
        auto now = processes(kEngineProgram);
        return now.size() == 1 && now[0].pid != engine.pid();
    })) << "the stopped engine was not replaced";
    EXPECT_EQ(engine.wait(), 128 + SIGKILL);
    EXPECT_EQ(marks("watchdog restarts the engine"), 1u);
    ASSERT_EQ(::kill(stranger.pid(), 0), 0) << "a process outside BIN was ended";

    // The new engine has started once its thread has said so.
    ASSERT_TRUE(eventually([&] { return started_lines() == 2; })) << kov::testing::history_log();
    // The record the old engine may have held is still read and written.
    SettingsStore store;
    EXPECT_EQ(store.GetEngineRunning(), 1);
    store.SetUserLoggedIn(1);
    EXPECT_EQ(SettingsStore().GetUserLoggedIn(), 1);

    // An engine that is gone while the flag still says it runs is started again.
    pid_t second = processes(kEngineProgram)[0].pid;
    ASSERT_EQ(::kill(second, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return started_lines() == 3; })) << kov::testing::history_log();
    ASSERT_EQ(processes(kEngineProgram).size(), 1u);
    EXPECT_NE(processes(kEngineProgram)[0].pid, second);

    // Clearing the flag ends both programs.
    store.SetEngineRunning(0);
    EXPECT_TRUE(eventually([&] { return processes(kEngineProgram).empty() && processes(kWatchdogProgram).empty(); }));
}

TEST_F(WatchdogOn9xTest, ALongCameraCheckIsTheEngineAtWorkNotAHang)
{
    if (!running_as_root())
        GTEST_SKIP() << "the machine's hive is written by root";
    register_fakes({ "fake_camera" });
    // Thirty enabled cameras give the check a bound of 190 s, 19 s here:
    // far longer than the 13 beats (6.5 s) after which a hung engine is ended.
    for (int number = 0; number < 30; ++number) {
        CameraSettings camera;
        camera.SetNumber(number);
        camera.SetEnabled(1);
        camera.Save();
    }
    auto engine = start_engine();
    {
        kov::testing::BlockedCall check("CAMNEW", "Check");
        SettingsStore().SetAlarmState(AlarmState::Check);
        ASSERT_TRUE(eventually([&] { return kov::testing::count_of("CAMNEW.Check()") == 1; }));
        size_t beats_at_check = marks("watchdog beat");
        ASSERT_TRUE(eventually([&] { return marks("watchdog beat") >= beats_at_check + 20; }));
    }
    EXPECT_TRUE(eventually([&] { return SettingsStore().GetAlarmState() == AlarmState::On; }));
    EXPECT_EQ(marks("watchdog restarts the engine"), 0u);
    ASSERT_EQ(processes(kEngineProgram).size(), 1u);
    EXPECT_EQ(processes(kEngineProgram)[0].pid, engine.pid());
}
