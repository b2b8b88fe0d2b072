/*
 * Runs a real AlarmEngine against fake modules and steers it from outside: by the stored state,
 * named events, files in PostBox and a replaced free-space probe. A test starts the engine in a
 * state, waits until it has settled, forgets what the start recorded, pulls a trigger and settles
 * again. What it then compares is the fakes' call log, the history log and the tray and console
 * events. Most of the waiting rests on a counter of engine passes, which a hook raises, so a test
 * knows that the engine has looked at a change before it asserts.
 */
#include "engine/alarm_engine.h"
#include "engine/engine_events.h"
#include "engine/tests/engine_test_support.h"
#include "foundation/connection_settings.h"
#include "foundation/ftp_settings.h"
#include "foundation/settings_store.h"
#include "platform/file_names.h"
#include "platform/free_space.h"
#include "platform/named_event.h"
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

using namespace kov;
using namespace kov::testing;
using platform::NamedEvent;
using platform::OpenMode;

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kPlenty = uint64_t(1) << 30;
// One byte below 5 MiB, 5242879 bytes, which the engine is expected to treat as a full disk.
constexpr uint64_t kAlmostFull = 5 * 1024 * 1024 - 1;

// Atomic because the tests change it while the engine may be asking the probe. It outlives a test,
// so SetUp puts it back to kPlenty.
std::atomic<uint64_t> g_free_bytes { kPlenty };

enum class Trigger {
    Arm,         // as the console's On command
    ArmDiskFull, // the same with the disk full
    Disarm,      // as the console's Off command
    CloseConsole,
    Message,     // a detector's message in PostBox
    Emergency,   // the tray's emergency icon
    FillDisk,
    ReleaseHolds, // the siren ends: only the engine's own 120 s hold is left
};

// The expected calls and history begin at the trigger, since the log and the history mark are
// reset after the engine has settled in `from`. With `from` equal to `to` no entry is expected.
struct Transition {
    const char* name;
    AlarmState from;
    Trigger trigger;
    AlarmState to;
    // Calls of the modules the engine thread calls itself, in order.
    std::vector<std::string> calls;
    std::vector<std::string> history;
    // 1 lets the camera check pass and 0 makes it fail; it matters only to rows that go through a
    // check.
    int camera_answer { 1 };
};

// Returns the lines from offset `from` on, without line ends and without what stands before the
// text: a stamp, eleven dots and "State ON" give "State ON". A line without the dots is kept
// whole.
std::vector<std::string> lines_after(const std::string& text, size_t from)
{
    std::vector<std::string> lines;
    // substr throws for an offset past the end, so the offset is capped and a text that is too
    // short gives no lines.
    std::string rest = text.substr(std::min(from, text.size()));
    size_t start = 0;
    while (start < rest.size()) {
        size_t end = rest.find("\r\n", start);
        if (end == std::string::npos)
            end = rest.size();
        std::string line = rest.substr(start, end - start);
        auto dots = line.find("...........");
        lines.push_back(dots == std::string::npos ? line : line.substr(dots + 11));
        // After a last line without a line end this lands past the end and stops the loop: for
        // "A\r\nB" start goes from 0 to 3 to 6, with a length of 4.
        start = end + 2;
    }
    return lines;
}

// The calls made on the engine thread (not the camera and call workers'),
// in order.
std::vector<std::string> engine_thread_calls()
{
    std::vector<std::string> calls;
    for (auto& call : fake_calls()) {
        // The choice is made by class, not by the recorded thread. Calls to CAMNEW and CONNECT
        // come from the workers at moments of their own, so their place in a common list would
        // vary from run to run.
        for (const char* cls : { "LOOP.", "SOUND.", "KOVPROGSTART.", "HttpServer." }) {
            if (call.call.rfind(cls, 0) == 0)
                calls.push_back(call.call);
        }
    }
    return calls;
}

class StateMachineTest : public EngineMachineTest {
protected:
    // The 120 s alarm minimum lasts 1.2 s; the tick is 10 ms.
    std::string profile_text() const override { return "time_scale = 100\n"; }

    void SetUp() override
    {
        // The base class goes first, since the settings store and the events below belong to the
        // machine it sets up.
        EngineMachineTest::SetUp();
        g_free_bytes = kPlenty;
        platform::set_free_space_probe_for_testing([](std::string_view) -> platform::Result<uint64_t> {
            return g_free_bytes.load();
        });
        m_store_object = std::make_unique<SettingsStore>();
        register_fakes({ "fake_camera", "fake_loop", "fake_sound", "fake_connect", "fake_programs", "fake_web" });
        // tray() uses the state's number as the index into m_tray, so this order must follow the
        // values of AlarmState.
        for (AlarmState state : { AlarmState::Off, AlarmState::Check, AlarmState::False, AlarmState::On,
                 AlarmState::Alarm, AlarmState::Idle })
            m_tray.push_back(hold(tray_event_name(state)));
        m_to_admin = hold(kToAdminEvent);
    }

    void TearDown() override
    {
        // The engine's thread uses the pass counter, the store's objects and the probe, so it has
        // to end before they are taken away.
        if (m_engine)
            m_engine->Stop();
        m_engine.reset();
        m_store_object.reset();
        platform::set_free_space_probe_for_testing(nullptr);
        EngineMachineTest::TearDown();
    }

    static NamedEvent hold(std::string_view base)
    {
        auto event = NamedEvent::open(event_name(base), OpenMode::OpenOrCreate);
        // Not fatal, since a function that returns a value cannot use ASSERT; a failure is
        // reported and an empty event handed back.
        EXPECT_TRUE(event.ok()) << base;
        return event.ok() ? std::move(*event) : NamedEvent {};
    }

    NamedEvent& tray(AlarmState state) { return m_tray[size_t(state)]; }

    void start_in(AlarmState state)
    {
        // The engine takes its first state from the store, so the state is written before the
        // engine exists.
        store().SetAlarmState(state);
        EngineHooks hooks;
        // Runs on the engine's thread each time it reads the state, which makes the counter a
        // measure of its passes.
        hooks.state_read = [this](AlarmState) { ++m_passes; };
        // Generous worker waits: these tests are about the states.
        hooks.limits = { platform::Millis(600000), platform::Millis(1000000), platform::Millis(1500000) };
        hooks.enabled_cameras = [] { return 1; };
        m_engine = std::make_unique<AlarmEngine>(std::move(hooks));
        ASSERT_TRUE(m_engine->Start());
        settle(state);
    }

    // Waits until the engine stays in `state` with its entry done, and two
    // more passes behind it.
    void settle(AlarmState state, bool entered = true)
    {
        // The stored state alone proves little, since a trigger may have written it itself; the
        // tray event shows that the engine has carried out the entry. Pass false for `entered`
        // when no new entry is expected, because the event then stays unset after forget_calls.
        ASSERT_TRUE(eventually([&] { return (!entered || tray(state).is_set()) && store().GetAlarmState() == state; }))
            << "state " << int(store().GetAlarmState());
        for (int i = 0; i < 2; ++i) {
            // Read before the signal, so that a quick pass is not missed. The first pass counted
            // may have begun before the signal, which is why one is not enough.
            int seen = m_passes;
            signal_if_waited(kStateChangeEventName);
            ASSERT_TRUE(eventually([&] { return m_passes > seen; }));
        }
        // Fails when one of the extra passes has moved the engine on to another state.
        ASSERT_EQ(store().GetAlarmState(), state);
    }

    void forget_calls()
    {
        // The fakes open the log anew for each call and append, so it can be emptied while the
        // engine runs. Call this only when the engine has settled, or the rest of an entry would
        // count as new.
        std::ofstream(fake_file("fake-calls.log"), std::ios::trunc);
        for (auto& event : m_tray)
            (void)event.reset();
        (void)m_to_admin.reset();
        // The history log is not emptied; only the point from which new_history() reads moves on.
        m_history_mark = history_log().size();
    }

    std::vector<std::string> new_history() { return lines_after(history_log(), m_history_mark); }

    static std::string post_box() { return platform::machine().install_root + "/" + platform::kPostBoxFolder; }

    static void post_detector_message(const std::string& name)
    {
        fs::create_directories(post_box());
        std::ofstream(post_box() + "/" + name) << "KOVRA Alarm 12:00:00 January 01 2026 Camera 0\r\n";
    }

    void pull(Trigger trigger)
    {
        switch (trigger) {
        case Trigger::Arm:
            // Arming stores Check, not On: the engine makes the check and goes on to On or False
            // by itself.
            store().SetAlarmState(AlarmState::Check);
            break;
        case Trigger::ArmDiskFull:
            // The disk must be full before the state is written, or the engine could make its
            // check with space left.
            g_free_bytes = kAlmostFull;
            store().SetAlarmState(AlarmState::Check);
            break;
        case Trigger::Disarm:
            store().SetAlarmState(AlarmState::Off);
            break;
        case Trigger::CloseConsole:
            store().SetAlarmState(AlarmState::Idle);
            break;
        case Trigger::Message:
            post_detector_message("detector.msg");
            break;
        case Trigger::Emergency:
            signal_if_waited(kEngineEventNames[size_t(EngineEvent::SetEmergency)]);
            break;
        case Trigger::FillDisk:
            g_free_bytes = kAlmostFull;
            // A changed probe value wakes nobody, so the engine is told to make a pass and look.
            signal_if_waited(kStateChangeEventName);
            break;
        case Trigger::ReleaseHolds:
            store().DecrementAlarmBusyCount(); // as the sound module does
            break;
        }
    }

    // Made once the machine exists, so that it opens that machine's objects.
    std::unique_ptr<SettingsStore> m_store_object;
    SettingsStore& store() { return *m_store_object; }
    std::unique_ptr<AlarmEngine> m_engine;
    std::vector<NamedEvent> m_tray;
    NamedEvent m_to_admin;
    std::atomic<int> m_passes { 0 };
    size_t m_history_mark { 0 };
};

class TransitionTest : public StateMachineTest, public ::testing::WithParamInterface<Transition> { };

const std::vector<std::string> kProgramsStart { "KOVPROGSTART.Start()" };

} // namespace

TEST_P(TransitionTest, EachTriggerLeadsToItsStateWithTheModuleCallsHistoryAndTrayEventOfTheEntry)
{
    const auto& t = GetParam();
    // Set before the engine starts, so that the answer is in place whenever the check comes.
    set_fake_answer("CAMNEW", t.camera_answer);
    start_in(t.from);
    forget_calls();
    pull(t.trigger);
    bool entered = t.from != t.to;
    // The engine is already in the wanted state, so settle() could return before the trigger was
    // seen; the history line proves that it was.
    if (!entered) {
        // Nothing to wait for but the trigger's own pass.
        ASSERT_TRUE(eventually([&] { return !t.history.empty() && new_history().size() >= t.history.size(); }));
    }
    settle(t.to, entered);
    EXPECT_EQ(engine_thread_calls(), t.calls);
    EXPECT_EQ(new_history(), t.history);
    // forget_calls() reset both events, so a set one can only come from this trigger.
    EXPECT_EQ(tray(t.to).is_set(), entered) << tray_event_name(t.to);
    EXPECT_EQ(m_to_admin.is_set(), entered) << "the console hears of every entry";
    if (t.to == AlarmState::False) {
        EXPECT_EQ(store().GetSoundSeconds(), 30) << "the bad-check sound's length";
    }
}

// A row that arms lists two entries in one sequence. In the first, the calls up to LOOP.Check()
// belong to Check and the last three to On. With the disk full the check is skipped, so only the
// calls of False remain. SOUND.create() is missing when an alarm turns to False, because the
// engine still holds the sound object from the alarm.
INSTANTIATE_TEST_SUITE_P(States, TransitionTest,
    ::testing::Values(
        Transition { "idle armed, all pass", AlarmState::Idle, Trigger::Arm, AlarmState::On,
            { "HttpServer.StartServer(1)", "KOVPROGSTART.Start()", "LOOP.ResetDetect()", "LOOP.Check()",
                "HttpServer.StartServer(1)", "LOOP.ResetDetectGood()", "KOVPROGSTART.Start()" },
            { "State CHECK", "State ON" } },
        Transition { "idle armed, a camera fails", AlarmState::Idle, Trigger::Arm, AlarmState::False,
            { "HttpServer.StartServer(1)", "KOVPROGSTART.Start()", "LOOP.ResetDetect()", "LOOP.Check()",
                "HttpServer.StartServer(1)", "SOUND.create()", "SOUND.StartBad()", "KOVPROGSTART.Start()" },
            { "State CHECK", "State FALSE" }, 0 },
        Transition { "off armed with the disk full", AlarmState::Off, Trigger::ArmDiskFull, AlarmState::False,
            { "HttpServer.StartServer(1)", "SOUND.create()", "SOUND.StartBad()", "KOVPROGSTART.Start()" },
            { "State CHECK, could not check, disk full, please remove pictures", "State FALSE" } },
        Transition { "on, a message waits", AlarmState::On, Trigger::Message, AlarmState::Alarm,
            { "HttpServer.StartServer(1)", "SOUND.create()", "SOUND.StartAlarm()", "KOVPROGSTART.Start()" },
            { "State ALARM" } },
        Transition { "on, emergency icon", AlarmState::On, Trigger::Emergency, AlarmState::Alarm,
            { "HttpServer.StartServer(1)", "SOUND.create()", "SOUND.StartAlarm()", "KOVPROGSTART.Start()" },
            { "Alarm Tray Emergency Button", "State ALARM" } },
        Transition { "idle, emergency icon", AlarmState::Idle, Trigger::Emergency, AlarmState::Alarm,
            { "HttpServer.StartServer(1)", "SOUND.create()", "SOUND.StartAlarm()", "KOVPROGSTART.Start()" },
            { "Alarm Tray Emergency Button", "State ALARM" } },
        Transition { "alarm, emergency icon", AlarmState::Alarm, Trigger::Emergency, AlarmState::Alarm, {},
            { "Alarm Tray Emergency Button" } },
        Transition { "alarm, holds released", AlarmState::Alarm, Trigger::ReleaseHolds, AlarmState::On,
            { "HttpServer.StartServer(1)", "SOUND.StopSound()", "SOUND.release()", "LOOP.ResetDetectGood()",
                "KOVPROGSTART.Start()" },
            { "State ON" } },
        Transition { "on, disarmed", AlarmState::On, Trigger::Disarm, AlarmState::Off, kProgramsStart, { "State OFF" } },
        Transition { "alarm, disarmed", AlarmState::Alarm, Trigger::Disarm, AlarmState::Off,
            { "SOUND.StopSound()", "SOUND.release()", "KOVPROGSTART.Start()" }, { "State OFF" } },
        Transition { "false, disarmed", AlarmState::False, Trigger::Disarm, AlarmState::Off,
            { "SOUND.StopSound()", "SOUND.release()", "KOVPROGSTART.Start()" }, { "State OFF" } },
        Transition { "off, console closed", AlarmState::Off, Trigger::CloseConsole, AlarmState::Idle, kProgramsStart,
            { "State IDLE" } },
        Transition { "on, disk fills", AlarmState::On, Trigger::FillDisk, AlarmState::False,
            { "HttpServer.StartServer(1)", "SOUND.create()", "SOUND.StartBad()", "KOVPROGSTART.Start()" },
            { "Disk full, please remove pictures", "State FALSE" } },
        Transition { "alarm, disk fills", AlarmState::Alarm, Trigger::FillDisk, AlarmState::False,
            { "HttpServer.StartServer(1)", "SOUND.StartBad()", "KOVPROGSTART.Start()" },
            { "Disk full, please remove pictures", "State FALSE" } }));

// The count starts at 2, one hold for the engine and one that the fake siren takes in StartAlarm.
// After the scaled minimum of 1.2 s it is 1, and the alarm must last until it reaches 0.
TEST_F(StateMachineTest, TheSirensHoldKeepsTheAlarmPastTheMinimumAndItsEndReturnsToOn)
{
    start_in(AlarmState::Alarm); // held by the engine and the siren
    // The engine lets its own hold go once the minimum has passed ...
    ASSERT_TRUE(eventually([&] { return store().GetAlarmBusyCount() == 1; }));
    settle(AlarmState::Alarm, false);
    // ... and the siren's end brings the system back to guarding.
    forget_calls();
    store().DecrementAlarmBusyCount();
    settle(AlarmState::On);
    EXPECT_EQ(store().GetSoundRequest(), kSoundNone);
    EXPECT_EQ(count_of("CONNECT.StopAlarm()"), 1u) << "the alarm call ends with the stay";
}

TEST_F(StateMachineTest, EachAttentionSoundPlaysOncePerStayInOnAndAgainAfterAnAlarm)
{
    start_in(AlarmState::On);
    auto ask = [&](int32_t sound) {
        int seen = m_passes;
        store().SetSoundRequest(sound);
        // Waits for two passes, say from 5 to 7, because the first may have read the sound request
        // before it was written.
        ASSERT_TRUE(eventually([&] { return m_passes > seen + 1; }));
    };
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ask(kSoundEnterDelayStarted);
        // The repeated request must stay silent, so each count below rises by one per round and
        // not by two.
        ask(kSoundEnterDelayStarted);
        ask(kSoundLeaveDelayStarted);
        ask(kSoundLeaveDelayStarted);
        EXPECT_EQ(count_of("SOUND.StartEnter()"), size_t(round));
        EXPECT_EQ(count_of("SOUND.StartLeave()"), size_t(round));
        if (round == 2)
            break;
        // An alarm and the return to On begin a new stay.
        post_detector_message("first.msg");
        settle(AlarmState::Alarm);
        // This gives back the siren's hold only; On follows when the engine's own hold has run out
        // as well.
        store().DecrementAlarmBusyCount();
        settle(AlarmState::On);
    }
}

TEST_F(StateMachineTest, AMessageRaisesOneAlarmAndStaysForTheConnectionModule)
{
    start_in(AlarmState::On);
    post_detector_message("first.msg");
    settle(AlarmState::Alarm);
    // The alarm call is made on the worker's thread and may come after the engine has settled.
    EXPECT_TRUE(eventually([] { return count_of("CONNECT.StartAlarm()") == 1; }));
    store().DecrementAlarmBusyCount(); // the siren's time is over
    settle(AlarmState::On);
    // Still waiting in PostBox (not sent), it raises no second alarm.
    for (int i = 0; i < 3; ++i)
        settle(AlarmState::On, false);
    EXPECT_TRUE(fs::exists(post_box() + "/first.msg")) << "the engine never touches a message";
    // Counted over the whole test: had the waiting message raised a second alarm, this would be 2.
    EXPECT_EQ(count_of("CONNECT.StartAlarm()"), 1u);

    // A new message does.
    post_detector_message("second.msg");
    settle(AlarmState::Alarm);
    EXPECT_TRUE(eventually([] { return count_of("CONNECT.StartAlarm()") == 2; }));
}

TEST_F(StateMachineTest, TheEmergencyIconPostsAndRaisesAnAlarmOnlyOutsideAlarm)
{
    struct Case {
        AlarmState from;
        size_t messages;
    } cases[] = { { AlarmState::On, 1 }, { AlarmState::Alarm, 0 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.from));
        if (m_engine)
            m_engine->Stop();
        // Messages of the case before would be counted again, so each case begins without the
        // folder.
        fs::remove_all(post_box());
        start_in(c.from);
        forget_calls();
        signal_if_waited(kEngineEventNames[size_t(EngineEvent::SetEmergency)]);
        ASSERT_TRUE(eventually([&] { return history_log().find("Alarm Tray Emergency Button", m_history_mark) != std::string::npos; }));
        // In Alarm the icon causes no new entry, so there is no tray event to wait for.
        settle(AlarmState::Alarm, c.from != AlarmState::Alarm);
        auto in = [](const std::string& folder) {
            // Folders are left out, so Messages itself is not counted, and a folder that does not
            // exist counts as 0.
            auto found = platform::list_folder(folder, "*.msg", platform::ListKind::FilesOnly);
            return found.ok() ? found->size() : 0;
        };
        EXPECT_EQ(in(post_box()), c.messages);
        // Each emergency message is expected twice, once to be sent from PostBox and once in the
        // Messages folder.
        EXPECT_EQ(in(post_box() + "/Messages"), c.messages);
        if (c.messages) {
            auto text = read_file(post_box() + "/" + platform::list_folder(post_box(), "*.msg")->front().name);
            EXPECT_NE(text.find("Tray Emergency Button"), std::string::npos);
            // Its message, still in PostBox, raises no second alarm.
            store().DecrementAlarmBusyCount();
            settle(AlarmState::On);
            for (int i = 0; i < 3; ++i)
                settle(AlarmState::On, false);
            EXPECT_EQ(in(post_box()), c.messages);
        }
    }
}

TEST_F(StateMachineTest, AStartInOnOrAlarmIsLoggedAsAPossiblePowerDown)
{
    struct Case {
        AlarmState stored;
        const char* line;
    } cases[] = {
        { AlarmState::On, "KOVRA engine started in alarm or good state. Could be a power down problem." },
        { AlarmState::Alarm, "KOVRA engine started in alarm or good state. Could be a power down problem." },
        { AlarmState::Off, "KOVRA engine started." },
        { AlarmState::Idle, "KOVRA engine started." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.stored));
        if (m_engine)
            m_engine->Stop();
        // Marked before the start, since the line under test is written while the engine starts;
        // start_in() returns only after that.
        m_history_mark = history_log().size();
        start_in(c.stored);
        auto lines = new_history();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), c.line);
    }
}

TEST_F(StateMachineTest, TheOffEntryDiscardsPendingMessagesOnlyWhileNothingMayConnect)
{
    struct Case {
        int32_t no_connection;
        bool discarded;
    } cases[] = { { 1, true }, { 0, false } };
    std::string root = platform::machine().install_root;
    // Covers both file endings in PostBox and the Temp folders of a low and a high camera number.
    const std::vector<std::string> pending = { "PostBox/a.msg", "PostBox/b.tmp", "Alarm/Cam3/JPG/Temp/c.msg",
        "Alarm/Cam40/JPG/Temp/d.msg" };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.no_connection);
        if (m_engine)
            m_engine->Stop();
        for (const auto& file : pending) {
            fs::create_directories(fs::path(root + "/" + file).parent_path());
            std::ofstream(root + "/" + file) << "pending";
        }
        fs::create_directories(root + "/PostBox/Messages");
        // Lies below PostBox but is history, so it must survive in both cases.
        std::ofstream(root + "/PostBox/Messages/kept.msg") << "history";
        {
            // Saved before the engine starts, because the entry into Off decides by this setting.
            ConnectionSettings connection;
            connection.Load();
            connection.SetNoConnection(c.no_connection);
            connection.Save();
        }
        std::string folder_before = FtpSettings().GetDirectoryName(0);
        start_in(AlarmState::Off);
        for (const auto& file : pending)
            EXPECT_EQ(fs::exists(root + "/" + file), !c.discarded) << file;
        EXPECT_TRUE(fs::exists(root + "/PostBox/Messages/kept.msg"));
        // Discarding also gives a new upload folder name. Each reading uses a fresh FtpSettings
        // object, so that it sees what the engine stored.
        EXPECT_EQ(FtpSettings().GetDirectoryName(0) != folder_before, c.discarded);
    }
}

TEST_F(StateMachineTest, ADisarmingDuringTheCheckWinsOverItsResult)
{
    start_in(AlarmState::Idle);
    {
        // Holds the camera check open, so the engine is still waiting for a result when the user
        // switches off. The inner scope ends the block.
        BlockedCall blocked("CAMNEW", "Check");
        store().SetAlarmState(AlarmState::Check);
        ASSERT_TRUE(eventually([] { return count_of("CAMNEW.Check()") == 1; }));
        // Drops the "State CHECK" line already written, so the history below may hold "State OFF"
        // alone.
        forget_calls();
        store().SetAlarmState(AlarmState::Off); // the user switches meanwhile
    }
    settle(AlarmState::Off);
    // The camera would pass, so a late result would show here as a change to On.
    for (int i = 0; i < 3; ++i)
        settle(AlarmState::Off, false);
    EXPECT_EQ(new_history(), (std::vector<std::string> { "State OFF" }));
}
