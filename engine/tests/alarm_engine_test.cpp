/*
 * Runs the alarm engine against fake feature modules and checks what it does through named events,
 * logs, shared settings and recorded module calls. The engine works beside the test's thread, so a
 * test usually holds its events first, starts the engine, makes a change as another program would
 * and polls for the effect. The fixture owns the engine and ends it before the test machine is
 * taken down. The table of absent modules calls EngineModules directly, without an engine.
 */
#include "engine/alarm_engine.h"
#include "engine/detector_supervisor.h"
#include "engine/engine_events.h"
#include "engine/engine_modules.h"
#include "engine/engine_start_steps.h"
#include "engine/tests/engine_test_support.h"
#include "foundation/object_names.h"
#include "foundation/settings_store.h"
#include "platform/autostart.h"
#include "platform/named_event.h"
#include "tests/support/window_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>

using namespace kov;
using namespace kov::testing;
using platform::NamedEvent;
using platform::OpenMode;

namespace {

namespace fs = std::filesystem;

class AlarmEngineTest : public EngineMachineTest {
protected:
    void TearDown() override
    {
        // The engine ends before the base class takes down the machine it works on. A test or a
        // stopper may have called Stop already, so Stop has to bear a second call.
        if (m_engine)
            m_engine->Stop();
        m_engine.reset();
        EngineMachineTest::TearDown();
    }

    AlarmEngine& start_engine(EngineHooks hooks = {})
    {
        m_engine = std::make_unique<AlarmEngine>(std::move(hooks));
        // A failed start is recorded but does not end the test here; the caller gets the reference
        // either way.
        EXPECT_TRUE(m_engine->Start());
        return *m_engine;
    }

    // Stops the engine when the scope it is made in ends. A test whose hooks
    // use its own locals makes it right after them, so that the engine ends
    // before they do, also when an assertion returns early.
    [[nodiscard]] auto engine_stops_here()
    {
        // The object is built straight in the caller's variable, so the destructor runs once, at
        // the end of the caller's scope. It looks at m_engine only then, which lets a test make
        // the stopper before it starts the engine. The engine is stopped here but destroyed in
        // TearDown.
        struct Stopper {
            AlarmEngineTest* test;
            ~Stopper()
            {
                if (test->m_engine)
                    test->m_engine->Stop();
            }
        };
        return Stopper { this };
    }

    // Wakes the engine as any change of the global state does.
    static void wake_engine() { signal_if_waited(kStateChangeEventName); }

    std::unique_ptr<AlarmEngine> m_engine;
};

} // namespace

TEST(EngineEventNames, TheWatchdogsHeartbeatKeepsItsPlainNameWhileTheOthersAreMachineWide)
{
    for (size_t i = 0; i < kEngineEventCount; ++i) {
        // Index 0 expects "Global\KOVRAStartAdminEvent", while index 8 expects
        // "KOVRAWatchDogEvent" unchanged. The family is passed in, so the result does not depend
        // on the machine the test runs on.
        std::string expected = std::string(i == size_t(EngineEvent::WatchDog) ? "" : "Global\\") + kEngineEventNames[i];
        EXPECT_EQ(kernel_object_name(kEngineEventNames[i], KernelObjectKind::Event, platform::OsFamily::Nt), expected);
    }
}

TEST_F(AlarmEngineTest, SignalledEventsAreTakenLowestFirstEachDoesItsActionAndIsReset)
{
    register_fakes({ "fake_web" });
    std::string help_record = machine().root() + "/help-record";
    machine().write_profile("help_record = " + help_record + "\n");
    NamedEvent wizard_done = hold_event(kEditConnectDoneEvent);
    std::vector<NamedEvent> events;
    for (const char* name : kEngineEventNames)
        events.push_back(hold_event(name));
    // All nine wait before the engine looks at them.
    for (auto& event : events)
        ASSERT_TRUE(event.set().ok());

    std::mutex mutex;
    std::vector<EngineEvent> taken;
    auto stopper = engine_stops_here();
    EngineHooks hooks;
    // The hook fills the list while the test's thread polls it, so both sides take the mutex.
    hooks.event_taken = [&](EngineEvent event) {
        std::lock_guard lock(mutex);
        if (event != EngineEvent::StateChange) // also set by the engine's own changes
            taken.push_back(event);
    };
    start_engine(std::move(hooks));
    ASSERT_TRUE(eventually([&] {
        for (auto& event : events) {
            if (event.is_set())
                return false;
        }
        std::lock_guard lock(mutex);
        // Eight entries are enough: the nine events less StateChange, which the hook leaves out.
        return taken.size() >= kEngineEventCount - 1;
    }));
    {
        std::lock_guard lock(mutex);
        // The whole list is compared, so an event taken twice fails the test as surely as one
        // taken out of order.
        EXPECT_EQ(taken,
            (std::vector<EngineEvent> { EngineEvent::StartAdmin, EngineEvent::SetEmergency, EngineEvent::AskTrayUpdate,
                EngineEvent::StartHelp, EngineEvent::StartEditConnect, EngineEvent::StartEditFtp,
                EngineEvent::StopHttpServer, EngineEvent::WatchDog }));
    }

    // Each did its action: the web server was asked to stop, the emergency
    // raised an alarm, and the requests handled later say so.
    EXPECT_EQ(count_of("HttpServer.StartServer(0)"), 1u);
    EXPECT_NE(history_log().find("Alarm Tray Emergency Button"), std::string::npos);
    // The console request found no session to verify in the empty buffer,
    // the help topic went to the opener, and the wizard, without its module,
    // answered done.
    EXPECT_NE(error_log().find("The console was not started for session 0"), std::string::npos);
    EXPECT_NE(read_file(help_record).find("/help/KOVRAhelp.chm::/Tray.htm"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return wizard_done.is_set(); }));
}

TEST_F(AlarmEngineTest, TheTraysQuestionIsAnsweredWithTheCurrentState)
{
    NamedEvent tray = hold_event(tray_event_name(AlarmState::Idle));
    NamedEvent ask = hold_event(kEngineEventNames[size_t(EngineEvent::AskTrayUpdate)]);
    start_engine();
    ASSERT_TRUE(eventually([&] { return tray.is_set(); })); // the Idle entry
    // The Idle entry has already set this event. Without the reset the last check could pass on
    // that old signal instead of on the answer.
    ASSERT_TRUE(tray.reset().ok());
    ASSERT_TRUE(ask.set().ok());
    EXPECT_TRUE(eventually([&] { return tray.is_set() && !ask.is_set(); }));
}

TEST_F(AlarmEngineTest, ATrayThatAsksAgainAsSoonAsItSeesTheAnswerIsAnsweredEveryTime)
{
    // A question that comes while the engine answers the one before must
    // get its own answer, not be taken away with the one before.
    NamedEvent tray = hold_event(tray_event_name(AlarmState::Idle));
    NamedEvent ask = hold_event(kEngineEventNames[size_t(EngineEvent::AskTrayUpdate)]);
    start_engine();
    ASSERT_TRUE(eventually([&] { return tray.is_set(); })); // the Idle entry
    // Whether a question is lost depends on timing, so the round is repeated 500 times. Each new
    // question follows as soon as the wait returns, when the engine may still be busy with the one
    // before.
    for (int question = 0; question < 500; ++question) {
        // The reset comes before the question; the other way round it could wipe out an answer
        // that came quickly.
        ASSERT_TRUE(tray.reset().ok());
        ASSERT_TRUE(ask.set().ok());
        // A lost question shows as a time-out after 30 seconds, and the message names its round.
        auto answered = tray.wait(std::chrono::milliseconds(30000));
        ASSERT_TRUE(answered.ok() && *answered) << "question " << question;
    }
}

TEST_F(AlarmEngineTest, AChangeThatLandsWhileAPassRunsWakesTheNextPass)
{
    // Check, False and Idle wait without a tick: a change made after the
    // engine read the state must not be lost.
    const AlarmState steps[] = { AlarmState::Idle, AlarmState::Check, AlarmState::False, AlarmState::Idle,
        AlarmState::False, AlarmState::Check, AlarmState::Idle };
    std::mutex mutex;
    size_t reached = 0;
    auto stopper = engine_stops_here();
    EngineHooks hooks;
    hooks.state_read = [&](AlarmState read) {
        std::lock_guard lock(mutex);
        // Each expected read moves one step on and writes the next state while the pass is still
        // running. The first read of Idle makes reached 1 and writes Check; the read of Check at
        // index 5 makes it 6 and writes the last Idle. Reading that Idle takes the second branch
        // and makes it 7, the number of steps, after which nothing more is written. If a change
        // were lost, the engine would go on waiting and reached would stop short.
        if (reached + 1 < std::size(steps) && read == steps[reached]) {
            ++reached;
            SettingsStore other; // as another program would
            other.SetAlarmState(steps[reached]);
        } else if (reached + 1 == std::size(steps) && read == steps[reached]) {
            ++reached;
        }
    };
    start_engine(std::move(hooks));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return reached == std::size(steps);
    })) << "stopped after step " << reached;
}

TEST_F(AlarmEngineTest, TheLoopsAreLetGoWhileTheirSetupWindowIsOpenOrTheDetectorsFlagIsCleared)
{
    struct Case {
        const char* name;
        bool by_window;
    } cases[] = { { "loops setup window", true }, { "detectors flag cleared", false } };
    register_fakes({ "fake_loop" });
    start_engine();
    SettingsStore store;
    // Counts how often the loops have been taken, and so also how many releases to expect. The
    // window case expects release 1 and then take 2; the flag case expects release 2 and then take
    // 3.
    size_t taken = 1;
    ASSERT_TRUE(eventually([&] { return count_of("LOOP.StartDetect(1)") == taken; }));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NamedEvent stop_detectors = hold_event(kStopDetectorsEvent);
        RecordingWindow handler;
        std::unique_ptr<WindowThread> window;
        if (c.by_window) {
            window = std::make_unique<WindowThread>(kLoopsSetupWindowTitle, handler);
            ASSERT_TRUE(window->registered);
            // Opening a window changes no shared setting, so the engine has to be woken to look
            // for it. In the other case the store's change does the waking.
            wake_engine();
        } else {
            store.SetDetectorsEnabled(0);
        }
        ASSERT_TRUE(eventually([&] { return count_of("LOOP.StartDetect(0)") == taken; }));
        if (c.by_window) {
            ASSERT_TRUE(eventually([&] { return handler.count == 1; }));
            EXPECT_EQ(handler.last_code, kLoopsReleasedCode);
            int32_t state = -1;
            // The size is checked before the copy, so that a short message cannot make memcpy read
            // past its end.
            ASSERT_EQ(handler.last_data.size(), sizeof state);
            std::memcpy(&state, handler.last_data.data(), sizeof state);
            EXPECT_EQ(state, int32_t(AlarmState::Idle));
            // An open window is told by the message alone; the stop event belongs to the case
            // without a window.
            EXPECT_FALSE(stop_detectors.is_set());
        } else {
            EXPECT_TRUE(eventually([&] { return stop_detectors.is_set(); }));
        }

        // Taken back on the next pass once the reason has gone.
        if (c.by_window) {
            // The window goes before the wake, so that the pass it causes no longer finds the
            // title and can take the loops back.
            window.reset();
            wake_engine();
        } else {
            store.SetDetectorsEnabled(1);
        }
        ++taken;
        ASSERT_TRUE(eventually([&] { return count_of("LOOP.StartDetect(1)") == taken; }));
    }
}

TEST_F(AlarmEngineTest, ALoopsSetupWindowOpenedWhileTheEngineHoldsNoLoopsIsAnsweredOnce)
{
    register_fakes({ "fake_loop" });
    RecordingWindow handler;
    WindowThread window(kLoopsSetupWindowTitle, handler);
    ASSERT_TRUE(window.registered);
    // Counted in the engine's hook and read by the test, hence atomic.
    std::atomic<int> passes { 0 };
    auto stopper = engine_stops_here();
    EngineHooks hooks;
    hooks.state_read = [&](AlarmState) { ++passes; };
    start_engine(std::move(hooks));
    ASSERT_TRUE(eventually([&] { return handler.count == 1; }));
    int seen = passes;
    wake_engine();
    ASSERT_TRUE(eventually([&] { return passes > seen; }));
    // The count rises when a pass reads the state, not when it ends. Seeing a second pass begin
    // shows that the one before it has finished, so a repeated answer from it would already be
    // counted below.
    seen = passes;
    wake_engine();
    ASSERT_TRUE(eventually([&] { return passes > seen; }));
    EXPECT_EQ(handler.count, 1);
    // While the window is open, supervise_loops returns before it reaches take_loops, so the loop
    // object is not even created.
    EXPECT_EQ(count_of("LOOP.create()"), 0u) << "the window keeps the loops";
}

TEST_F(AlarmEngineTest, PreviewRequestsReachTheCameraWorkerAndTellTheConsole)
{
    register_fakes({ "fake_camera" });
    // Both events are held before the engine starts, because signal_if_waited does nothing for an
    // event that nobody holds.
    NamedEvent is_preview = hold_event(kIsPreviewEvent);
    NamedEvent is_no_preview = hold_event(kIsNoPreviewEvent);
    NamedEvent off = hold_event(tray_event_name(AlarmState::Off));
    SettingsStore store;
    store.SetAlarmState(AlarmState::Off); // a console is open
    start_engine();
    ASSERT_TRUE(eventually([&] { return off.is_set(); }));
    store.SetConsolePreviewRequested(1);
    ASSERT_TRUE(eventually([&] { return count_of("CAMNEW.Preview(1)") == 1; }));
    EXPECT_TRUE(eventually([&] { return is_preview.is_set(); }));
    store.SetWebPreviewRequested(1); // still wanted: nothing to pass on
    store.SetConsolePreviewRequested(0);
    // These two events follow the console's request alone. This one comes although the web request
    // still keeps the preview on.
    EXPECT_TRUE(eventually([&] { return is_no_preview.is_set(); }));
    store.SetWebPreviewRequested(0);
    ASSERT_TRUE(eventually([&] { return count_of("CAMNEW.release()") == 1; }));
    // The whole list is compared. The supervisor calls the worker's Preview for each changed
    // request, but the repeated 1 must not reach the module, and the 0 must come before the
    // release.
    EXPECT_EQ(calls_of("CAMNEW"), (std::vector<std::string> { "CAMNEW.create()", "CAMNEW.Preview(1)", "CAMNEW.Preview(0)", "CAMNEW.release()" }));
}

TEST_F(AlarmEngineTest, StopReleasesEveryModuleAndTellsTheTray)
{
    register_fakes({ "fake_loop", "fake_connect", "fake_camera" });
    NamedEvent hide = hold_event(kTrayHideEvent);
    start_engine();
    SettingsStore store;
    store.SetWebPreviewRequested(1);
    // All three modules must be in use before the stop; otherwise one might not have been created
    // yet and its release could not be counted.
    ASSERT_TRUE(eventually([&] {
        return count_of("LOOP.StartDetect(1)") == 1 && count_of("CONNECT.create()") == 1
            && count_of("CAMNEW.Preview(1)") == 1;
    }));
    m_engine->Stop();
    EXPECT_TRUE(hide.is_set());
    // Counted without polling: by the time Stop returns, the modules must have been stopped and
    // released, each exactly once.
    for (const char* call : { "LOOP.StartDetect(0)", "LOOP.release()", "CONNECT.release()", "CAMNEW.Preview(0)", "CAMNEW.release()" })
        EXPECT_EQ(count_of(call), 1u) << call;
    EXPECT_EQ(store.GetEngineRunning(), 0);
    EXPECT_EQ(error_log().find("in time"), std::string::npos) << "no wait for a worker gave up";
    std::string history = history_log();
    EXPECT_NE(history.find("KOVRA engine started."), std::string::npos);
    EXPECT_NE(history.find("KOVRA engine stopped."), std::string::npos);
}

// Module calls: waits for the engine's camera worker are bounded too.
class StuckModuleEngineTest : public AlarmEngineTest {
protected:
    std::string profile_text() const override { return "time_scale = 100\n"; }
};

TEST_F(StuckModuleEngineTest, AStuckCameraModuleDoesNotHoldUpTheEngine)
{
    register_fakes({ "fake_camera" });
    // Keeps the worker's thread inside the module's Preview until unblock, so the worker cannot
    // end when it is asked to.
    BlockedCall blocked("CAMNEW", "Preview");
    NamedEvent tray = hold_event(tray_event_name(AlarmState::Idle));
    NamedEvent ask = hold_event(kEngineEventNames[size_t(EngineEvent::AskTrayUpdate)]);
    start_engine();
    SettingsStore store;
    store.SetWebPreviewRequested(1);
    ASSERT_TRUE(eventually([&] { return count_of("CAMNEW.Preview(1)") == 1; }));
    store.SetWebPreviewRequested(0); // the wait for the worker's end gives up
    ASSERT_TRUE(eventually([&] { return error_log().find("The camera module did not end its work in time") != std::string::npos; }));
    ASSERT_TRUE(ask.set().ok());
    EXPECT_TRUE(eventually([&] { return tray.is_set(); })) << "the engine goes on answering";
    // The stuck worker is kept because its thread still runs, so no second camera object is made
    // beside it.
    EXPECT_EQ(count_of("CAMNEW.create()"), 1u);
    blocked.unblock();
    // The object can be released only after the blocked call has returned to the worker's thread.
    ASSERT_TRUE(eventually([&] { return count_of("CAMNEW.release()") == 1; }));
}

// One row of the table: the fakes to register, the answers they give and the results expected from
// EngineModules. An answer set for a fake that is not registered has no effect on the result.
struct ModuleCase {
    const char* name;
    std::vector<const char*> fakes;
    int camera_answer;
    int loop_answer;
    int32_t cameras_ok;
    int32_t loops_ok;
    bool sound_present;
};

class AbsentModuleTest : public EngineMachineTest, public ::testing::WithParamInterface<ModuleCase> { };

TEST_P(AbsentModuleTest, AMissingModuleIsAbsentAndOnlyTheCameraCheckFailsForIt)
{
    const auto& c = GetParam();
    machine().register_modules(std::vector<std::string>(c.fakes.begin(), c.fakes.end()));
    set_fake_answer("CAMNEW", c.camera_answer);
    set_fake_answer("LOOP", c.loop_answer);
    SettingsStore store;
    // A fixed count of one camera takes the place of count_enabled_cameras, so the outcome depends
    // on the row and not on the machine's settings.
    EngineModules modules({}, [] { return 1; });
    EXPECT_EQ(modules.check_cameras(), c.cameras_ok);
    EXPECT_EQ(modules.check_loops(), c.loops_ok);
    EXPECT_EQ(modules.start_sound(&ISOUND::StartAlarm), c.sound_present);
    EXPECT_EQ(store.GetAlarmBusyCount(), c.sound_present ? 1 : 0) << "only a present siren holds the alarm";
    modules.start_alarm_call(); // without the connection module: no hold, nothing waits
    modules.stop_alarm_call();
    modules.release_all();
    // The count is the same as before the alarm call: the call has added no hold, and releasing
    // the sound object has not taken the siren's hold away.
    EXPECT_EQ(store.GetAlarmBusyCount(), c.sound_present ? 1 : 0);
}

// The rows tell absent from failing. Loops give 1 when the module is missing but 0 when it is
// there and answers 0; cameras give 0 both ways.
INSTANTIATE_TEST_SUITE_P(Modules, AbsentModuleTest,
    ::testing::Values(ModuleCase { "none", {}, 1, 1, 0, 1, false },
        ModuleCase { "all present and passing", { "fake_camera", "fake_loop", "fake_sound" }, 1, 1, 1, 1, true },
        ModuleCase { "camera and loops failing", { "fake_camera", "fake_loop" }, 0, 0, 0, 0, false }));

TEST_F(EngineMachineTest, StartClearsAStaleUpdaterCopiesTheRemovalProgramAndWritesTheTraysRunValue)
{
    std::string root = platform::machine().install_root;
    fs::create_directories(root + "/Update");
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // the engine starts.
    std::ofstream(root + "/Update/Update") << "old updater";
    std::ofstream(platform::machine().bin_dir + "/kovrem") << "removal program";
    {
        AlarmEngine engine;
        ASSERT_TRUE(engine.Start());
        engine.Stop();
    }
    // The folder can go as well because the updater was the only thing in it.
    EXPECT_FALSE(fs::exists(root + "/Update"));
    EXPECT_EQ(read_file(removal_copy_path()), "removal program");
    SettingsStore store;
    std::string tray;
    ASSERT_TRUE(store.ReadString(kRunKey, kTrayRunValueName, tray));
    EXPECT_EQ(tray, platform::machine().bin_dir + "/kovtray");
    EXPECT_NE(read_file(platform::autostart_entry_path(kTrayRunValueName)).find("/kovtray"), std::string::npos)
        << "the tray starts at log-on";
    EXPECT_EQ(error_log().find("removal program"), std::string::npos);
}
