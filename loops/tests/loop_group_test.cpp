/*
 * Drives one port's LoopGroup through scripted wiring and checks what its polling leaves behind:
 * the alarm state, message files, history lines, the sound request and the state-change event. A
 * typical test saves a record, starts the group, then changes the wiring or the alarm state under
 * the running poll thread. Results come from that thread, so they are waited for with
 * eventually(). That something does not happen is shown by letting a number of poll cycles pass
 * first. The last tests turn to the port itself: who holds it, who closes it, and what a single
 * loop test reads.
 */
#include "loops/loop_group.h"

#include "loops/tests/loop_test_support.h"
#include "platform/serial_port.h"
#include "tests/support/window_thread.h"

#include <gtest/gtest.h>

using namespace kov;
using namespace kov::testing;

namespace {

// Ends in a space so that a loop name can follow, as in "Alarm loop detector Loop 1". Used alone
// it counts the alarms of every loop.
constexpr char kAlarmLine[] = "Alarm loop detector ";

} // namespace

class LoopGroupTest : public LoopMachineTest {
protected:
    // Returns a polling group; the record and wiring it should start from must be written before
    // the call. A failed Open() is noted with EXPECT because gtest's ASSERT macros cannot be used
    // in a function that returns a value.
    std::shared_ptr<LoopGroup> start_group(int port = 1)
    {
        auto group = LoopGroup::create(port);
        EXPECT_TRUE(group->Open());
        group->Reset();
        return group;
    }
};

// Starts a new group for each case with the input already in its tested position, so the very
// first readings decide. Normal loops act only in On, emergencies in every state tried except
// Alarm, and a switch does not act on its first reading.
TEST_F(LoopGroupTest, EachKindActsOnItsInputAsTheStateAllows)
{
    struct Case {
        const char* what;
        LoopKind kind;
        // The rest position. A trip is a reading that differs from it: with false, "dtr" (closed)
        // trips and "rts" (open) is quiet.
        bool normally_closed;
        const char* wiring; // "dtr" reads closed, "rts" open
        AlarmState state;
        // Also the expected state-change signal. A normal trip in On signals the event although
        // the state stays On.
        bool posts;
        AlarmState state_after;
    };
    const Case cases[] = {
        { "normal, closed loop opens in On", LoopKind::Normal, true, "rts", AlarmState::On, true, AlarmState::On },
        { "normal, closed loop stays closed", LoopKind::Normal, true, "dtr", AlarmState::On, false, AlarmState::On },
        { "normal, open loop closes in On", LoopKind::Normal, false, "dtr", AlarmState::On, true, AlarmState::On },
        { "normal, open loop stays open", LoopKind::Normal, false, "rts", AlarmState::On, false, AlarmState::On },
        { "normal, tripped while Off", LoopKind::Normal, true, "rts", AlarmState::Off, false, AlarmState::Off },
        { "normal, tripped while Idle", LoopKind::Normal, true, "rts", AlarmState::Idle, false, AlarmState::Idle },
        { "emergency in Off", LoopKind::Emergency, true, "rts", AlarmState::Off, true, AlarmState::Alarm },
        { "emergency in Idle", LoopKind::Emergency, true, "rts", AlarmState::Idle, true, AlarmState::Alarm },
        { "emergency in On", LoopKind::Emergency, true, "rts", AlarmState::On, true, AlarmState::Alarm },
        { "emergency in Alarm", LoopKind::Emergency, true, "rts", AlarmState::Alarm, false, AlarmState::Alarm },
        { "emergency at rest", LoopKind::Emergency, true, "dtr", AlarmState::Off, false, AlarmState::Off },
        { "emergency, open loop closes", LoopKind::Emergency, false, "dtr", AlarmState::Idle, true, AlarmState::Alarm },
        { "switch's first reading", LoopKind::Switch, true, "rts", AlarmState::On, false, AlarmState::On },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // The cases share one machine, so messages and history of the last case must go, or a
        // count of 1 would become 2.
        std::filesystem::remove_all(folder(platform::kPostBoxFolder));
        std::filesystem::remove(folder("Data") + "/" + platform::kHistoryLog);
        configure(1, { { 0, test.kind, test.normally_closed } });
        wire(test.wiring);
        set_state(test.state);
        store().SetSoundRequest(0);
        store().SetSoundSeconds(0);
        // Cleared after the other set-up steps, so that a signal seen later comes from the group's
        // own run.
        clear_state_change();

        auto group = start_group();
        if (test.posts) {
            EXPECT_TRUE(eventually([&] { return messages_in(platform::kPostBoxMessagesFolder) == 1; }));
        }
        // Four further cycles leave room for a wrong second post, or for a first one in the quiet
        // cases.
        EXPECT_TRUE(cycles_pass(4));
        // Polling ends before the results are read, so the counts below cannot change between two
        // checks.
        group->Close();

        // One alarm leaves two message files, one in the post box and one in its Messages folder.
        const size_t expected = test.posts ? 1 : 0;
        EXPECT_EQ(messages_in(platform::kPostBoxFolder), expected);
        EXPECT_EQ(messages_in(platform::kPostBoxMessagesFolder), expected);
        EXPECT_EQ(count_of(history(), std::string(kAlarmLine) + "Loop 1"), expected);
        EXPECT_EQ(state(), test.state_after);
        EXPECT_EQ(state_change_signalled(), test.posts);
        EXPECT_EQ(store().GetSoundRequest(), 0) << "no delay, no attention sound";
        for (const auto& name : files_in(platform::kPostBoxMessagesFolder))
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << "no prepared file stays behind: " << name;
    }
}

TEST_F(LoopGroupTest, ATripWithAnEnterDelayAsksForTheSoundAndPostsOnceAfterIt)
{
    // Loop 0 has an enter delay of 3 seconds and loop 1 has none, so the two trip together but are
    // due at different times.
    configure(1, { { 0, LoopKind::Normal, true, 0, 3, "Front door" }, { 1, LoopKind::Normal, true, 0, 0 } });
    set_state(AlarmState::On);
    auto group = start_group();
    // The loops are first polled at rest, so the trip comes from the change of wiring below.
    ASSERT_TRUE(cycles_pass(2));
    wire("rts", "rts");

    // The first loop's enter delay runs; the second posts at once for the
    // group, and the first, whose delay ends later, posts nothing more.
    ASSERT_TRUE(eventually([&] { return messages_in(platform::kPostBoxFolder) == 1; }));
    ASSERT_TRUE(eventually([&] { return store().GetSoundRequest() == kSoundEnterDelayStarted; }));
    EXPECT_EQ(store().GetSoundSeconds(), 3);
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(group->prepared_file(0)); }))
        << "the prepared file of the loop that did not post is deleted";
    EXPECT_TRUE(cycles_pass(8));
    EXPECT_EQ(messages_in(platform::kPostBoxFolder), 1u);
    EXPECT_EQ(messages_in(platform::kPostBoxMessagesFolder), 1u);
    EXPECT_EQ(count_of(history(), kAlarmLine), 1u);

    // After the reset the group posts again, once.
    group->ResetGood();
    // Both inputs are still open, so the second message comes without any change of wiring. The
    // eight cycles after it would show a third.
    EXPECT_TRUE(eventually([&] { return messages_in(platform::kPostBoxFolder) == 2; }));
    EXPECT_TRUE(cycles_pass(8));
    EXPECT_EQ(messages_in(platform::kPostBoxFolder), 2u);
}

// Catches the prepared file while the delay runs, then compares it byte for byte with the message
// posted afterwards. A message written anew at the end of the delay would carry a later time.
TEST_F(LoopGroupTest, TheEnterDelayKeepsThePreparedFileAndPostsItWhenItEnds)
{
    configure(1, { { 0, LoopKind::Normal, true, 0, 2, "Hall" } });
    set_state(AlarmState::On);
    auto group = start_group();
    ASSERT_TRUE(cycles_pass(1));
    wire("rts");
    std::string prepared;
    ASSERT_TRUE(eventually([&] {
        // Read again until the last line is complete, since an early read may find no file or only
        // part of one.
        prepared = read_file(group->prepared_file(0));
        return prepared.ends_with("Alarm loop detector Hall\r\n");
    }));
    EXPECT_EQ(prepared.rfind("KOVRA Alarm ", 0), 0u);
    EXPECT_EQ(messages_in(platform::kPostBoxFolder), 0u) << "not before the enter delay ends";

    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(group->prepared_file(0)); }));
    EXPECT_EQ(messages_in(platform::kPostBoxFolder), 1u);
    EXPECT_EQ(messages_in(platform::kPostBoxMessagesFolder), 1u);
    auto posted = files_in(platform::kPostBoxFolder);
    // The listing also holds the Messages subfolder. Without it, one name must remain, and that is
    // the posted message.
    std::erase(posted, platform::kMessagesFolder);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(read_file(folder(platform::kPostBoxFolder) + "/" + posted.front()), prepared)
        << "the message keeps the trip's time stamp";
    EXPECT_TRUE(eventually([&] { return count_of(history(), "Alarm loop detector Hall") == 1; }));
}

// The trip happens in On and starts the delay, but the state is Idle before the delay has run out,
// and that must be enough to drop the message.
TEST_F(LoopGroupTest, AnEnterDelayEndingAfterTheSystemWasSwitchedOffPostsNothing)
{
    configure(1, { { 0, LoopKind::Normal, true, 0, 3 } });
    set_state(AlarmState::On);
    auto group = start_group();
    ASSERT_TRUE(cycles_pass(1));
    wire("rts");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(group->prepared_file(0)); }));
    set_state(AlarmState::Idle);
    // The prepared file also disappears when a delay ends in a post. Only the empty folders
    // checked below tell the two endings apart.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(group->prepared_file(0)); }));
    EXPECT_TRUE(cycles_pass(2));
    EXPECT_EQ(messages_in(platform::kPostBoxFolder), 0u);
    EXPECT_EQ(messages_in(platform::kPostBoxMessagesFolder), 0u);
}

TEST_F(LoopGroupTest, AnEmergencyPostsOncePerPressAlsoWhileDisarmed)
{
    // Loop 2 reads the third input, the one wired "rts" for a press, and its default name is "Loop
    // 3".
    configure(1, { { 2, LoopKind::Emergency, true } });
    set_state(AlarmState::Off);
    auto group = start_group();
    ASSERT_TRUE(cycles_pass(1));

    wire("dtr", "dtr", "rts");
    ASSERT_TRUE(eventually([&] { return state() == AlarmState::Alarm; }));
    // Read without waiting: the message must already be in the post box when the state shows
    // Alarm.
    EXPECT_EQ(messages_in(platform::kPostBoxFolder), 1u);

    // Switched off while the button is still held: no new alarm.
    set_state(AlarmState::Off);
    EXPECT_TRUE(cycles_pass(4));
    EXPECT_EQ(state(), AlarmState::Off);
    EXPECT_EQ(messages_in(platform::kPostBoxFolder), 1u);

    // Released, then pressed again: a new alarm, without any reset between.
    wire("dtr");
    // The release has to last for some polls. If the next press followed at once, the group might
    // never read the closed input and would see one long press.
    EXPECT_TRUE(cycles_pass(3));
    wire("dtr", "dtr", "rts");
    ASSERT_TRUE(eventually([&] { return state() == AlarmState::Alarm; }));
    EXPECT_TRUE(eventually([&] { return messages_in(platform::kPostBoxFolder) == 2; }));
    EXPECT_EQ(count_of(history(), "Alarm loop detector Loop 3"), 2u);
}

// For this normally closed switch, opening arms the system (state Check) and closing disarms it.
// The state after disarming depends on whether a console window is open: Off with one, Idle
// without.
TEST_F(LoopGroupTest, TheSwitchArmsAndDisarmsOnSettledChangesOnly)
{
    configure(1, { { 3, LoopKind::Switch, true } });
    set_state(AlarmState::Idle);
    // Set to 1 so that the reset to 0 on arming can be seen.
    store().SetAdministratorLoggedIn(1);
    auto group = start_group();
    EXPECT_TRUE(cycles_pass(3));
    EXPECT_EQ(state(), AlarmState::Idle) << "the first reading is the reference";

    wire("dtr", "dtr", "dtr", "rts");
    ASSERT_TRUE(eventually([&] { return state() == AlarmState::Check; }));
    EXPECT_TRUE(eventually([&] { return store().GetAdministratorLoggedIn() == 0; })) << "set right after the state";

    // Disarmed with a console window open: Off.
    {
        RecordingWindow console;
        // Declared after the window it serves, so it is destroyed first. The end of the block
        // takes the console away before the next disarming.
        WindowThread window(kConsoleAdministratorTitle, console);
        ASSERT_TRUE(window.registered);
        // The input is still open from the arming, so closing it below is a real change for the
        // switch.
        set_state(AlarmState::On);
        wire("dtr");
        ASSERT_TRUE(eventually([&] { return state() == AlarmState::Off; }));
    }
    wire("dtr", "dtr", "dtr", "rts");
    ASSERT_TRUE(eventually([&] { return state() == AlarmState::Check; }));
    // Without one: Idle.
    wire("dtr");
    ASSERT_TRUE(eventually([&] { return state() == AlarmState::Idle; }));

    // A wire stuck high reads open every second cycle: it switches nothing.
    wire("dtr", "dtr", "dtr", "high");
    // Eight cycles bring several open readings, but never two in a row, and a single one must not
    // count as a settled change.
    EXPECT_TRUE(cycles_pass(8));
    EXPECT_EQ(state(), AlarmState::Idle);
}

// Unlike the switch, a normal loop does not wait for its input to settle. The "high" wiring that
// switches nothing there raises an alarm here.
TEST_F(LoopGroupTest, AStuckInputTripsANormalLoop)
{
    for (const char* stuck : { "high", "low" }) {
        SCOPED_TRACE(stuck);
        std::filesystem::remove_all(folder(platform::kPostBoxFolder));
        configure(1, { { 1, LoopKind::Normal, true } });
        wire("dtr", stuck);
        set_state(AlarmState::On);
        auto group = start_group();
        EXPECT_TRUE(eventually([&] { return messages_in(platform::kPostBoxFolder) == 1; }));
        // Gives the port back, as the next round opens it with a new group.
        group->Close();
    }
}

// Uses names that are empty, look like paths or have the greatest stored length. The prepared file
// must be named after port and loop number, and the loop's name may appear only as text in the
// history.
TEST_F(LoopGroupTest, HostileLoopNamesPostUnderThePortsOwnFileName)
{
    // 123 characters is the longest name the record keeps, so the history line can be compared
    // with the uncut name.
    const std::string long_name(123, 'n');
    // c_str() gives the list one element type, const char*. A std::string among the literals would
    // not compile.
    for (const std::string name : { "../x", "", "a/b", long_name.c_str() }) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(folder(platform::kPostBoxFolder));
        // Filled in by hand because configure() takes an empty name to mean that the stored name
        // stays.
        LoopSettings settings;
        settings.SetEnabled(0, 1);
        settings.SetNoEnterTime(0, 0);
        // The delay keeps the prepared file on disk long enough for its name to be checked.
        settings.SetEnterTime(0, 2);
        settings.SetNoLeaveTime(0, 1);
        settings.SetName(0, name);
        settings.Save();
        wire("dtr");
        set_state(AlarmState::On);
        auto group = start_group();
        ASSERT_TRUE(cycles_pass(1));
        wire("rts");
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(group->prepared_file(0)); }));
        EXPECT_EQ(files_in(platform::kPostBoxMessagesFolder), std::vector<std::string> { "loop-COM1-0.tmp" });
        ASSERT_TRUE(eventually([&] { return messages_in(platform::kPostBoxFolder) == 1; }));
        // The line end is part of the search, so the whole name must match. For the empty name the
        // prefix alone would match any alarm line.
        EXPECT_TRUE(eventually([&] { return count_of(history(), "Alarm loop detector " + name + "\r\n") == 1; }));
        group->Close();
        EXPECT_EQ(files_in(platform::kPostBoxFolder).size(), 2u) << "one message and the Messages folder";
        // Here and in the next check are the places "../x" would lead to as a path from the post
        // box or from its Messages folder.
        EXPECT_FALSE(std::filesystem::exists(machine().install_root() + "/x"));
        EXPECT_FALSE(std::filesystem::exists(folder(platform::kPostBoxFolder) + "/x"));
        std::filesystem::remove(folder("Data") + "/" + platform::kHistoryLog);
    }
}

// Close() must still close the port when writing back its state fails. The failure goes to the
// error log, the close line still follows, and a direct open then succeeds.
TEST_F(LoopGroupTest, CloseAfterAFailedRestoreLeavesThePortFree)
{
    configure(1, { { 0, LoopKind::Normal, true } });
    auto group = start_group();
    ASSERT_TRUE(cycles_pass(1));
    wire("dtr", "dtr", "dtr", "dtr", "set-fails");
    group->Close();
    EXPECT_NE(errors().find("Can't set state COM1"), std::string::npos);
    EXPECT_NE(record().find("close /dev/ttyS0"), std::string::npos);
    // Takes the "set-fails" word out of the script, so the open below tests only whether the port
    // was released.
    wire("dtr");
    EXPECT_TRUE(platform::open_serial_port({ kPort, kPort }).ok()) << "the port is free";
}

// Close() returns while the poll thread is stuck in a status read. The port then stays with that
// thread, which restores and closes it once the read returns; until then Open() fails.
TEST_F(LoopGroupTest, CloseGivesAStalledPollThreadThePortToCloseWhenItReturns)
{
    configure(1, { { 0, LoopKind::Normal, true } });
    auto group = start_group();
    ASSERT_TRUE(cycles_pass(1));
    wire("dtr", "dtr", "dtr", "dtr", "status-stalls");
    // Waits until the thread is known to be inside the read. Closing earlier would be an ordinary
    // close.
    ASSERT_TRUE(eventually([&] { return record().find("stall /dev/ttyS0") != std::string::npos; }));
    group->Close();
    EXPECT_EQ(count_of(record(), "close "), 0u) << "the stalled thread still holds the port";
    EXPECT_FALSE(group->Open()) << "the port is still held";
    EXPECT_NE(errors().find("Can't open COM1"), std::string::npos);

    // The new script no longer stalls, which lets the blocked read return.
    wire("dtr");
    EXPECT_TRUE(eventually([&] { return count_of(record(), "close /dev/ttyS0") == 1; }));
    EXPECT_NE(record().find("restore /dev/ttyS0"), std::string::npos);
    EXPECT_TRUE(group->Open()) << "free again";
    group->Close();
}

// TestLoop() gives 1 for a closed input whatever the loop's rest position: loop 1 is normally open
// and still gives 1 on "dtr". "high" gives 0 although it reads closed in some cycles, so one
// closed reading is not enough.
TEST_F(LoopGroupTest, TheLoopTestGivesTheClosedValueOfOneLoop)
{
    configure(1, { { 0, LoopKind::Normal, true }, { 1, LoopKind::Normal, false } });
    struct Case {
        const char* wiring;
        int loop;
        int32_t result;
    };
    const Case cases[] = { { "dtr", 0, 1 }, { "rts", 0, 0 }, { "high", 0, 0 }, { "dtr", 1, 1 } };
    for (const auto& test : cases) {
        wire(test.wiring, test.wiring);
        // The group is neither opened nor started. TestLoop() opens the port itself and closes it
        // again, as the equal counts at the end show.
        auto group = LoopGroup::create(1);
        EXPECT_EQ(group->TestLoop(test.loop), test.result) << test.wiring << " loop " << test.loop;
        EXPECT_FALSE(group->running());
        EXPECT_EQ(group->settings().GetEnabled(1), 1) << "the enabled flags come back";
    }
    EXPECT_EQ(count_of(record(), "open "), count_of(record(), "close "));
}
