/*
 * Checks how titled windows are found, sent data, raised and closed through the window directory.
 * The first group of tests runs windows inside the test process, on a thread of their own or on
 * the test's thread, and reads back what the handler recorded. The second group starts
 * window_helper processes under chosen users and sessions and compares the lines they print, which
 * needs root. In both, find() turns a title into an address, and send() or the close request then
 * uses that address, so a window may vanish between the two steps.
 */
#include "platform/session.h"
#include "platform/session_table.h"
#include "platform/window_directory.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/window_thread.h"
#include "tests/support/session_launch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>

using namespace kov::platform;
using kov::testing::ChildProcess;
using kov::testing::Identity;
using kov::testing::helper_path;
using kov::testing::running_as_root;
using kov::testing::start_helper_in_session;

namespace {

// The uid 5001 is also spelled out in expected answers such as "found 8 5001", so the two must
// change together.
const Identity kWindowUser { 5001, 5001, {} };
const Identity kOtherWindowUser { 5002, 5002, {} };
// Used where an answer is expected, so a slow machine does not fail the test. The hung-window test
// passes 300 instead, because it has to wait its timeout out.
constexpr Millis kGenerous { 20000 };

// The span borrows the string's memory. A temporary, as in bytes_of("x"), lives until the end of
// the full expression, so the result may be passed straight to a call but not kept in a variable.
// A literal's terminating zero is not part of the span.
std::span<const uint8_t> bytes_of(const std::string& text)
{
    return { reinterpret_cast<const uint8_t*>(text.data()), text.size() };
}

using RecordingHandler = kov::testing::RecordingWindow;
using kov::testing::WindowThread;

class WindowDirectoryTest : public kov::testing::MachineTest { };

} // namespace

TEST_F(WindowDirectoryTest, ASendIsDeliveredOnTheWindowsThreadAndReturnsItsResult)
{
    RecordingHandler handler;
    WindowThread window("Error log", handler);
    ASSERT_TRUE(window.registered);

    auto found = WindowDirectory::find("Error log");
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found->session, current_session_id());

    // The explicit length keeps the zero: the path has 25 characters, and 26 takes in the byte
    // after them. Built from the literal alone, the string would stop before it.
    std::string path("/opt/kovra/Data/Error.log\0", 26);
    auto result = WindowDirectory::send(*found, 1, bytes_of(path), kGenerous);
    ASSERT_TRUE(result.ok()) << result.error().message;
    // The recorded results follow 1000 plus the code: code 1 gives 1001 here, and code 7 gives
    // 1007 in the own-thread test.
    EXPECT_EQ(*result, 1001);
    EXPECT_EQ(handler.last_code, 1u);
    EXPECT_EQ(handler.last_data, path) << "the data arrives whole, its terminating zero included";
    // The send was made on the test's thread, so equal ids prove that the call crossed over to the
    // window's thread.
    EXPECT_EQ(handler.thread, window.id);

    // The handler still holds the path from the first send, so an empty string here shows that it
    // was really called again, with no data.
    auto empty = WindowDirectory::send(*found, 30, {}, kGenerous);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(handler.last_data, "");

    ASSERT_TRUE(WindowDirectory::request_raise(*found, kGenerous).ok());
    ASSERT_TRUE(WindowDirectory::request_close(*found, kGenerous).ok());
    // Taken like a posted message: the window's thread runs the handler after it answered.
    for (int waited = 0; waited < 20000 && !handler.closed; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop above waits for the close alone. The raise can be checked without a wait of its own
    // because it was requested earlier and requests are handled in order.
    EXPECT_TRUE(handler.raised) << "the raise came first and was handled before the close";
    EXPECT_TRUE(handler.closed);
}

TEST_F(WindowDirectoryTest, LargeDataArrivesWholeAndTooMuchIsRefused)
{
    RecordingHandler handler;
    WindowThread window("KOVRA Download", handler);
    ASSERT_TRUE(window.registered);
    auto found = WindowDirectory::find("KOVRA Download");
    ASSERT_TRUE(found.ok());

    // Exactly kLargestData bytes must pass; the one byte added further down makes the refused
    // case, so both sides of the limit are covered.
    std::string large(WindowDirectory::kLargestData, 'x');
    // A letter every 4093 bytes breaks up the run of x: offset 0 gets 'a', offset 4093 gets 'l'
    // (4093 % 26 is 11). Pieces that were lost or swapped on the way would then show in the
    // comparison.
    for (size_t i = 0; i < large.size(); i += 4093)
        large[i] = char('a' + i % 26);
    ASSERT_TRUE(WindowDirectory::send(*found, 2, bytes_of(large), kGenerous).ok());
    EXPECT_EQ(handler.last_data, large);

    large.push_back('y');
    auto refused = WindowDirectory::send(*found, 2, bytes_of(large), kGenerous);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ErrorCode::InvalidArgument);
    // Still the one call from the accepted send: the oversized data was refused without reaching
    // the handler.
    EXPECT_EQ(handler.count, 1);
}

TEST_F(WindowDirectoryTest, ASendFromTheWindowsOwnThreadCallsItsHandlerAtOnce)
{
    RecordingHandler handler;
    // Created directly rather than through WindowThread, so the window belongs to the test's own
    // thread.
    auto window = RegisteredWindow::create("History - Please press F1 for help", handler);
    ASSERT_TRUE(window.ok());
    auto found = WindowDirectory::find("History - Please press F1 for help");
    ASSERT_TRUE(found.ok());
    // Nobody dispatches: through the socket this would wait for itself.
    auto result = WindowDirectory::send(*found, 7, bytes_of("x"), kGenerous);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, 1007);
    ASSERT_TRUE(WindowDirectory::request_close(*found, kGenerous).ok());
    // No waiting loop is needed here, unlike with a window on another thread: the close has
    // already been handled when request_close() returns.
    EXPECT_TRUE(handler.closed);
}

TEST_F(WindowDirectoryTest, OnlyTheExactTitleIsFound)
{
    RecordingHandler handler;
    WindowThread window("Loops setup - Please press F1 for help", handler);
    ASSERT_TRUE(window.registered);
    // Other letter case, a trailing space, a mere prefix and the empty title must each miss, so a
    // match is neither case-blind nor partial.
    for (auto title : { "loops setup - please press f1 for help", "Loops setup - Please press F1 for help ",
             "Loops setup", "" }) {
        SCOPED_TRACE(title);
        auto found = WindowDirectory::find(title);
        ASSERT_FALSE(found.ok());
        EXPECT_EQ(found.error().code, ErrorCode::NotFound);
    }
    // Shows that the window was there all along, so the misses above came from the titles and not
    // from a lost window.
    EXPECT_TRUE(WindowDirectory::find("Loops setup - Please press F1 for help").ok());
}

TEST_F(WindowDirectoryTest, OneLiveWindowPerTitleAndTheTitleIsFreeOnceItCloses)
{
    RecordingHandler first_handler, second_handler;
    {
        // The inner block bounds this window's life: `first` is destroyed at its end, which is
        // what frees the title for the checks after it.
        auto first = RegisteredWindow::create("KOVRA_Tray", first_handler);
        ASSERT_TRUE(first.ok());
        auto second = RegisteredWindow::create("KOVRA_Tray", second_handler);
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error().code, ErrorCode::AlreadyExists);
    }
    EXPECT_EQ(WindowDirectory::find("KOVRA_Tray").error().code, ErrorCode::NotFound);
    auto again = RegisteredWindow::create("KOVRA_Tray", second_handler);
    EXPECT_TRUE(again.ok());
}

TEST_F(WindowDirectoryTest, AWindowThatGoesAwayBeforeTheSendIsNotFound)
{
    RecordingHandler handler;
    // Declared outside the block so that the address outlives the window it names.
    std::optional<WindowAddress> address;
    {
        WindowThread window("Cameras setup - Please press F1 for help", handler);
        auto found = WindowDirectory::find("Cameras setup - Please press F1 for help");
        ASSERT_TRUE(found.ok());
        address = *found;
    }
    // A stale address must give NotFound at once rather than use up the timeout, so callers can
    // tell a closed window from a hung one.
    auto result = WindowDirectory::send(*address, 22, {}, kGenerous);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, ErrorCode::NotFound);
}

// Windows of other processes, users and sessions.
class WindowProcessTest : public kov::testing::MachineTest {
protected:
    // GTEST_SKIP returns from this function, so without root neither the window folders nor the
    // session table are prepared and the test body does not run.
    void SetUp() override
    {
        MachineTest::SetUp();
        if (!running_as_root())
            GTEST_SKIP() << "windows of other users and sessions need root";
        ASSERT_TRUE(WindowDirectory::prepare().ok());
        ASSERT_TRUE(prepare_session_table().ok());
    }

    // Starts a window helper and waits for its "ready SESSION" line.
    ChildProcess start_window(const std::string& mode, const std::string& title,
        std::optional<uint32_t> session = std::nullopt, std::optional<Identity> identity = std::nullopt,
        bool publish_session = false)
    {
        std::vector<std::string> args { mode, title };
        if (publish_session)
            args.push_back("--publish-session");
        // Without a session the helper is started directly and stays in the session of the test,
        // which is why such windows are expected in current_session_id(). Without an identity it
        // keeps the test's user, root.
        auto child = session ? start_helper_in_session(*session, identity, "window_helper", args)
                             : ChildProcess::start(helper_path("window_helper"), args, identity);
        // Reading this line holds the test back until the window is registered; a find() right
        // after start_window() would otherwise race with the helper's start. The check is an
        // EXPECT because ASSERT cannot be used in a function that returns a value.
        auto line = child.read_line();
        EXPECT_EQ(line.rfind("ready ", 0), 0u) << line;
        return child;
    }

    // Runs window_helper find/send somewhere and returns its answer.
    std::string ask(const std::vector<std::string>& args, std::optional<uint32_t> session,
        std::optional<Identity> identity)
    {
        auto child = session ? start_helper_in_session(*session, identity, "window_helper", args)
                             : ChildProcess::start(helper_path("window_helper"), args, identity);
        // The helper answers with one line: "missing", "found SESSION UID" or "result NUMBER".
        auto line = child.read_line();
        child.wait();
        return line;
    }
};

TEST_F(WindowProcessTest, FindSendAndCloseAcrossProcesses)
{
    auto receiver = start_window("receive", "Error log");

    auto found = WindowDirectory::find("Error log");
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found->owner, 0u);
    auto result = WindowDirectory::send(*found, 1, bytes_of("/opt/kovra/Data/History.log"), kGenerous);
    ASSERT_TRUE(result.ok()) << result.error().message;
    // The helper returns the code plus the number of data bytes: code 1 and the 27 characters of
    // the path, with no terminating zero, give 28.
    EXPECT_EQ(*result, 1 + 27);
    EXPECT_EQ(receiver.read_line(), "got 1 /opt/kovra/Data/History.log");

    ASSERT_TRUE(WindowDirectory::request_close(*found, kGenerous).ok());
    EXPECT_EQ(receiver.read_line(), "closed");
    // Waiting for the exit before the next find() makes sure that the window is gone by then.
    EXPECT_EQ(receiver.wait(), 0);
    EXPECT_EQ(WindowDirectory::find("Error log").error().code, ErrorCode::NotFound);
}

TEST_F(WindowProcessTest, AHungWindowIsFoundButASendTimesOut)
{
    // The helper registers its title but never answers. find() still succeeds, so it does not
    // depend on the window's thread.
    auto receiver = start_window("hang", "KOVRA ALARM - Please press F1 for help");

    auto found = WindowDirectory::find("KOVRA ALARM - Please press F1 for help");
    ASSERT_TRUE(found.ok());
    auto result = WindowDirectory::send(*found, 20, {}, Millis(300));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, ErrorCode::TimedOut);
    // A close request needs the window's answer just as a send does, so it runs into its timeout
    // as well.
    auto closed = WindowDirectory::request_close(*found, Millis(300));
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().code, ErrorCode::TimedOut);
}

TEST_F(WindowProcessTest, TheSocketOfAKilledWindowIsNoWindowAndItsTitleCanBeTakenAgain)
{
    auto receiver = start_window("receive", "KOVRA Download");
    // SIGKILL cannot be caught, so the helper gets no chance to remove its socket. wait() then
    // ensures the process has ended before the folder is looked at.
    receiver.kill(SIGKILL);
    receiver.wait();
    auto folder = machine().runtime_dir() + "/windows/" + std::to_string(current_session_id());
    ASSERT_FALSE(std::filesystem::is_empty(folder)) << "the killed window's socket stays behind";

    auto found = WindowDirectory::find("KOVRA Download");
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().code, ErrorCode::NotFound);

    // The new window must register although the dead one's socket file still lies in the folder;
    // the send below proves that the title now leads to the successor.
    auto successor = start_window("receive", "KOVRA Download");
    found = WindowDirectory::find("KOVRA Download");
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(WindowDirectory::send(*found, 2, bytes_of("12"), kGenerous).ok());
    EXPECT_EQ(successor.read_line(), "got 2 12");
}

// One sender and one window. An empty identity means root, and `name` becomes part of the test's
// name, so it may hold only letters and digits.
struct UserCase {
    const char* name;
    std::optional<Identity> window_user;
    std::optional<Identity> sender;
    bool window_publishes_its_session;
    // "result 22" is code 21 plus the one byte "4"; "missing" means that the sender did not find
    // the window.
    std::string answer;
};

class WindowUsers : public WindowProcessTest, public ::testing::WithParamInterface<UserCase> { };

// Window and sender in one session (50): who may reach whom.
TEST_P(WindowUsers, OnlyRootAndTheWindowsOwnUserReachIt)
{
    const auto& c = GetParam();
    auto receiver = start_window("receive", "KOVRA_Tray", 50, c.window_user, c.window_publishes_its_session);
    EXPECT_EQ(ask({ "send", "KOVRA_Tray", "21", "4", "20000" }, 50, c.sender), c.answer);
    // A sender that found no window leaves the receiver nothing to print, so its output is read in
    // the other cases only.
    if (c.answer != "missing") {
        EXPECT_EQ(receiver.read_line(), "got 21 4");
    }
}

// The last two cases differ only in the published session: root reaches a user's window when that
// user is published as the session's owner, and misses it otherwise.
INSTANTIATE_TEST_SUITE_P(Users, WindowUsers,
    ::testing::Values(UserCase { "SameUser", kWindowUser, kWindowUser, false, "result 22" },
        UserCase { "RootWindowForRoot", std::nullopt, std::nullopt, false, "result 22" },
        UserCase { "ForeignUser", kWindowUser, kOtherWindowUser, false, "missing" },
        UserCase { "UserToRootWindow", std::nullopt, kWindowUser, false, "missing" },
        UserCase { "RootToTheSessionOwnersWindow", kWindowUser, std::nullopt, true, "result 22" },
        UserCase { "RootToAUserWhoDoesNotOwnTheSession", kWindowUser, std::nullopt, false, "missing" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowProcessTest, AServiceFindsWindowsInOtherSessionsItsOwnFirst)
{
    ASSERT_EQ(current_session_id(), 0u) << "this test runs as a service would, in session 0";

    auto console = start_window("receive", "KOVRA ALARM (ADMINISTRATOR) - Please press F1 for help", 7);
    auto found = WindowDirectory::find("KOVRA ALARM (ADMINISTRATOR) - Please press F1 for help");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->session, 7u);
    ASSERT_TRUE(WindowDirectory::send(*found, 24, {}, kGenerous).ok());
    // The helper prints code, space and data, so empty data leaves the trailing space.
    EXPECT_EQ(console.read_line(), "got 24 ");

    // The window in session 7 is still alive, so this second one with the same title shows that
    // the caller's own session is searched first.
    auto own = start_window("receive", "KOVRA ALARM (ADMINISTRATOR) - Please press F1 for help");
    found = WindowDirectory::find("KOVRA ALARM (ADMINISTRATOR) - Please press F1 for help");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->session, 0u);

    auto tray = start_window("receive", "KOVRA_Tray", 8, kWindowUser, true);
    found = WindowDirectory::find("KOVRA_Tray");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->session, 8u);
    EXPECT_EQ(found->owner, kWindowUser.uid);
    ASSERT_TRUE(WindowDirectory::send(*found, 21, bytes_of("3"), kGenerous).ok());
    EXPECT_EQ(tray.read_line(), "got 21 3");
}

TEST_F(WindowProcessTest, AUserWindowInSessionZeroDoesNotStandInForAServicesWindow)
{
    // Here root shares session 0 with the user's window and must still miss it, so a user cannot
    // pose as a service by taking its title.
    auto fake = start_window("receive", "Error log", std::nullopt, kWindowUser);
    EXPECT_EQ(WindowDirectory::find("Error log").error().code, ErrorCode::NotFound);
    // Its own user still finds it.
    EXPECT_EQ(ask({ "find", "Error log" }, std::nullopt, kWindowUser), "found 0 5001");
}

TEST_F(WindowProcessTest, OnlyARootProcessInSessionZeroLooksIntoOtherSessions)
{
    auto tray = start_window("receive", "KOVRA_Tray", 8, kWindowUser, true);
    // Each of the first two askers lacks one condition: the user is in session 0 but not root, and
    // root in session 9 is not in session 0. The third succeeds because it looks in its own
    // session.
    EXPECT_EQ(ask({ "find", "KOVRA_Tray" }, std::nullopt, kWindowUser), "missing");
    EXPECT_EQ(ask({ "find", "KOVRA_Tray" }, 9, std::nullopt), "missing");
    EXPECT_EQ(ask({ "find", "KOVRA_Tray" }, 8, kWindowUser), "found 8 5001");
}

TEST_F(WindowProcessTest, RootAndAUserKeepTheirWindowsOfOneSessionInFoldersOfTheirOwn)
{
    auto tray = start_window("receive", "KOVRA_Tray", 60, kWindowUser, true);
    struct stat st {};
    // The user's folder carries the uid after the session, "60.5001", while root's is plain "60",
    // so the two never share one.
    std::string users = machine().runtime_dir() + "/windows/60." + std::to_string(kWindowUser.uid);
    ASSERT_EQ(::stat(users.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kWindowUser.uid);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so an unexpected
    // special bit fails the check too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    auto console = start_window("receive", "KOVRA ALARM - Please press F1 for help", 60);
    std::string roots = machine().runtime_dir() + "/windows/60";
    ASSERT_EQ(::stat(roots.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "no user may add to or remove from root's windows";
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Both windows are there for those who may reach them.
    EXPECT_EQ(ask({ "find", "KOVRA_Tray" }, 60, kWindowUser), "found 60 5001");
    EXPECT_EQ(ask({ "find", "KOVRA ALARM - Please press F1 for help" }, 60, std::nullopt), "found 60 0");
}
