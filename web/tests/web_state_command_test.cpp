/*
 * Checks the alarm commands at two levels. The first test runs WebStateCommand against a real
 * settings record, post box and history file under the fixture's install root, then reads back the
 * state, the event and the files. The second parses raw request heads with RequestReader and asks
 * may_carry_out_state_command for its verdict, without running a command. Both walk a table of
 * cases, and the rows of the first share one fixture, so that test puts the state, files and event
 * back before each row.
 */
#include "web/web_state_command.h"

#include "foundation/object_names.h"
#include "foundation/settings_store.h"
#include "platform/machine.h"
#include "platform/named_event.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"
#include "web/request.h"
#include "web/request_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

using namespace kov;
using namespace kov::web;

namespace {

using S = AlarmState;

// Lists only the regular files directly in the folder, so a subfolder and its content don't count.
// A folder that does not exist gives an empty list, because the error goes into `error` instead of
// being thrown; the tests depend on that after PostBox has been removed.
std::vector<std::string> files_in(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.is_regular_file())
            names.push_back(entry.path().string());
    return names;
}

// Holds its own handle on the state-change event, so that a test can see whether a command
// signalled it.
class WebStateCommandTest : public kov::testing::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        // The base fixture has to be set up first. OpenOrCreate lets the test work whether or not
        // something has already created the event under this name.
        auto event = platform::NamedEvent::open(kernel_object_name(kStateChangeEventName, KernelObjectKind::Event),
            platform::OpenMode::OpenOrCreate);
        ASSERT_TRUE(event.ok()) << event.error().message;
        // The member is an optional because the event can only be opened here, after the fixture
        // object has been constructed.
        m_state_change.emplace(std::move(*event));
    }

    std::string install(const std::string& relative) { return platform::machine().install_root + "/" + relative; }

    // A clean start: the state, the console flag, no messages, no history, the event reset.
    void start_from(AlarmState state, int32_t console_user)
    {
        // Both values go through the same store class the command uses, so the command finds them
        // as it would in the running program.
        SettingsStore store;
        store.SetAlarmState(state);
        store.SetUserLoggedIn(console_user);
        std::filesystem::remove_all(install("PostBox"));
        std::filesystem::remove(install("Data/History.log"));
        // The reset comes last: SetAlarmState above signals the event when it changes the state,
        // and a signal left over from the preparation would look like one from the command.
        ASSERT_TRUE(m_state_change->reset().ok());
    }

    std::optional<platform::NamedEvent> m_state_change;
};

} // namespace

TEST_F(WebStateCommandTest, EachCommandChangesTheStateOnlyWithTheRightAndFromItsStates)
{
    struct Case {
        int32_t right;
        std::string query;
        AlarmState before;   // as the page read it
        AlarmState actual;   // as the record holds it (another program may have changed it)
        int32_t console_user;
        AlarmState after;
        bool alarm_message;
    };
    // Each row gives the right, the query, the two states, the console flag and the expected
    // result. "state=off" from Alarm shows what the flag does: with 0 the system ends in Idle,
    // with 1 in Off. "state=alarm" from Alarm expects no message, since that state is not among
    // those the command starts from. In the rows where `before` and `actual` differ, `before`
    // decides: Off as read and On as held still gives Check for "state=on".
    const Case cases[] = {
        { 1, "state=on", S::Off, S::Off, 1, S::Check, false },
        { 1, "state=on", S::Idle, S::Idle, 0, S::Check, false },
        { 1, "state=on", S::Check, S::Check, 0, S::Check, false },
        { 1, "state=on", S::False, S::False, 0, S::False, false },
        { 1, "state=on", S::On, S::On, 0, S::On, false },
        { 1, "state=on", S::Alarm, S::Alarm, 0, S::Alarm, false },
        { 1, "state=off", S::Check, S::Check, 1, S::Off, false },
        { 1, "state=off", S::False, S::False, 1, S::Off, false },
        { 1, "state=off", S::On, S::On, 0, S::Idle, false },
        { 1, "state=off", S::Alarm, S::Alarm, 0, S::Idle, false },
        { 1, "state=off", S::Alarm, S::Alarm, 1, S::Off, false },
        { 1, "state=off", S::Off, S::Off, 1, S::Off, false },
        { 1, "state=off", S::Idle, S::Idle, 0, S::Idle, false },
        { 1, "state=alarm", S::Off, S::Off, 1, S::Alarm, true },
        { 1, "state=alarm", S::Check, S::Check, 0, S::Alarm, true },
        { 1, "state=alarm", S::False, S::False, 0, S::Alarm, true },
        { 1, "state=alarm", S::On, S::On, 0, S::Alarm, true },
        { 1, "state=alarm", S::Idle, S::Idle, 0, S::Alarm, true },
        { 1, "state=alarm", S::Alarm, S::Alarm, 0, S::Alarm, false },
        // Only the whole query, as written.
        { 1, "State=on", S::Off, S::Off, 0, S::Off, false },
        { 1, "state=ON", S::Off, S::Off, 0, S::Off, false },
        { 1, "state=on&x=1", S::Off, S::Off, 0, S::Off, false },
        { 1, "state=alarm ", S::On, S::On, 0, S::On, false },
        { 1, "x=1&state=alarm", S::On, S::On, 0, S::On, false },
        { 1, "", S::On, S::On, 0, S::On, false },
        // No right, no command.
        { 0, "state=alarm", S::On, S::On, 0, S::On, false },
        { 0, "state=off", S::Alarm, S::Alarm, 1, S::Alarm, false },
        { 0, "state=on", S::Idle, S::Idle, 0, S::Idle, false },
        // The command acts on the state the page read, not on what another program made of it since.
        { 1, "state=on", S::Off, S::On, 0, S::Check, false },
        { 1, "state=off", S::Alarm, S::Idle, 1, S::Off, false },
        { 1, "state=on", S::On, S::Idle, 0, S::Idle, false },
    };
    for (const Case& c : cases) {
        // The rows share one test body, so the trace is what tells which of them failed.
        SCOPED_TRACE(::testing::Message() << c.right << " \"" << c.query << "\" before " << static_cast<int>(c.before)
                                        << " actual " << static_cast<int>(c.actual) << " console " << c.console_user);
        start_from(c.actual, c.console_user);
        // A new command object for each row, so nothing is carried over from the row before.
        WebStateCommand().Execute(c.right, c.query, c.before);

        EXPECT_EQ(SettingsStore().GetAlarmState(), c.after);
        // The event must be set exactly when the stored state differs from the one the row started
        // with. A command that leads to the same state, such as "state=off" from Off, must not
        // signal.
        EXPECT_EQ(m_state_change->is_set(), c.after != c.actual);
        // An alarm leaves one file in PostBox itself and one in PostBox/Messages. The listing does
        // not descend, so the two are counted separately.
        std::vector<std::string> post_box = files_in(install("PostBox"));
        std::vector<std::string> messages = files_in(install("PostBox/Messages"));
        const std::string history = kov::testing::read_file(install("Data/History.log"));
        if (c.alarm_message) {
            // These are ASSERTs because the lines below index the first element, which an empty
            // list does not have.
            ASSERT_EQ(post_box.size(), 1u);
            ASSERT_EQ(messages.size(), 1u);
            // The leading space and the CR LF pin the text to the end of a line, with something
            // allowed before it.
            EXPECT_NE(kov::testing::read_file(post_box[0]).find(" Alarm set by internet user\r\n"), std::string::npos);
            // The file in Messages must have the same content, byte for byte, as the one in
            // PostBox.
            EXPECT_EQ(kov::testing::read_file(post_box[0]), kov::testing::read_file(messages[0]));
            EXPECT_NE(history.find("Alarm set by internet user"), std::string::npos) << history;
        } else {
            EXPECT_TRUE(post_box.empty());
            EXPECT_TRUE(messages.empty());
            // The history file was removed before the command, so any text here would have been
            // written by the command.
            EXPECT_EQ(history, "");
        }
    }
}

TEST(StateCommandGate, OnlyAGetThatNoOtherSiteMadeMayCarryOutACommand)
{
    struct Case {
        const char* method;
        const char* headers; // as sent, each line ending in CR LF
        bool allowed;
    };
    const Case cases[] = {
        // Phones, gateways and command-line clients send none of the three.
        { "GET", "Host: 192.168.1.5:16080\r\n", true },
        { "GET", "", true },
        { "get", "Host: alarm\r\n", true },
        { "HEAD", "Host: alarm\r\n", false },
        { "POST", "Host: alarm\r\n", false },
        { "HEAD", "Host: alarm\r\nSec-Fetch-Site: same-origin\r\n", false },
        // The browser says where the request came from.
        { "GET", "Host: alarm:16080\r\nSec-Fetch-Site: same-origin\r\n", true },
        { "GET", "Host: alarm:16080\r\nSec-Fetch-Site: none\r\n", true },
        { "GET", "Host: alarm:16080\r\nSec-Fetch-Site: same-site\r\n", false },
        { "GET", "Host: alarm:16080\r\nSec-Fetch-Site: cross-site\r\n", false },
        { "GET", "Host: alarm:16080\r\nSec-Fetch-Site: Same-Origin\r\n", false },
        { "GET", "Host: alarm:16080\r\nSec-Fetch-Site: cross-site\r\nOrigin: http://alarm:16080\r\n", false },
        { "GET", "Host: alarm:16080\r\nSec-Fetch-Site: same-origin\r\nOrigin: http://evil\r\n", true },
        // Without it, the origin, else the referring page, must be this server as the client addressed it.
        { "GET", "Host: alarm:16080\r\nOrigin: http://alarm:16080\r\n", true },
        { "GET", "Host: ALARM:16080\r\nOrigin: http://alarm:16080\r\n", true },
        { "GET", "Host: alarm:16080\r\nOrigin: http://alarm:16081\r\n", false },
        { "GET", "Host: alarm:16080\r\nOrigin: http://evil:16080\r\n", false },
        { "GET", "Host: alarm:16080\r\nOrigin: null\r\n", false },
        { "GET", "Host: alarm:16080\r\nOrigin: https://alarm:16080\r\n", false },
        { "GET", "Host: alarm:16080\r\nOrigin: http://alarm\r\n", false },
        { "GET", "Host: alarm\r\nOrigin: http://alarm:16080\r\n", false },
        { "GET", "Host: alarm\r\nOrigin: http://alarm\r\n", true },
        { "GET", "Host: alarm:80\r\nOrigin: http://alarm\r\n", true },
        { "GET", "Host: alarm\r\nOrigin: http://alarm:80\r\n", true },
        { "GET", "Origin: http://alarm:16080\r\n", false },
        { "GET", "Host: alarm:16080\r\nOrigin: \r\n", false },
        { "GET", "Host: alarm:16080\r\nOrigin: http://user@alarm:16080\r\n", false },
        { "GET", "Host: alarm:16080\r\nReferer: http://alarm:16080/state.html?state=on\r\n", true },
        { "GET", "Host: alarm:16080\r\nReferer: http://alarm:16080\r\n", true },
        { "GET", "Host: alarm:16080\r\nReferer: http://alarm:1608/x\r\n", false },
        { "GET", "Host: alarm:16080\r\nReferer: http://alarm.evil:16080/\r\n", false },
        { "GET", "Host: alarm:16080\r\nReferer: http://evil/?http://alarm:16080/\r\n", false },
        { "GET", "Host: alarm:16080\r\nOrigin: http://evil\r\nReferer: http://alarm:16080/\r\n", false },
        { "GET", "Host: 127.0.0.1:8080\r\nReferer: http://127.0.0.1:8080/index.html\r\n", true },
        { "GET", "Host: 127.0.0.1:8080\r\nReferer: http://127.0.0.2:8080/index.html\r\n", false },
    };
    for (const Case& c : cases) {
        // The extra CR LF ends the head. With no headers it directly follows the request line,
        // which is still a complete head.
        std::string head = std::string(c.method) + " /state.html?state=off HTTP/1.1\r\n" + c.headers + "\r\n";
        SCOPED_TRACE(head);
        RequestReader reader;
        RequestReader::Outcome outcome;
        // The whole head is fed at once, and the ASSERT stops the test if the reader wants more,
        // since its head would then not be ready to copy.
        reader.feed(head, outcome);
        ASSERT_EQ(outcome, RequestReader::Outcome::Complete);
        // The reference takes over the new request, so the test does not delete it.
        RequestRef request = RequestRef::adopt(new CRequest);
        // Fills in by hand the parts of the request this test needs. The gate takes the method
        // from the request itself and asks it for the headers.
        request->method = reader.head().method;
        request->query = reader.head().query;
        request->head = reader.head();
        EXPECT_EQ(may_carry_out_state_command(*request), c.allowed);
    }
}
