/*
 * Checks how the session of a process is determined, and what a program started by root may take
 * over from the user of that session. A process belongs to the session of its nearest launcher,
 * which a launch record keeps, and without such a record to the kernel's audit session. Helper
 * programs run in chosen sessions and as chosen users, and the tests compare what they print or
 * publish with what the platform functions return. A session's entry is usable only while its
 * owner has a process in that session, so the publishing helpers have to outlive the checks.
 * Successful launches need root, and the tests built on them are skipped without it.
 */
#include "platform/proc_stat.h"
#include "platform/session.h"
#include "platform/session_paths.h"
#include "platform/session_table.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/session_launch.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kov::platform;
using kov::testing::ChildProcess;
using kov::testing::Identity;
using kov::testing::lines_of;
using kov::testing::helper_path;
using kov::testing::run_helper;
using kov::testing::running_as_root;
using kov::testing::start_helper_in_session;

namespace {

// The first user owns what the tests publish; the second plays the stranger whose files and
// requests must not count.
const Identity kSessionUser { 5001, 5001, {} };
const Identity kSecondSessionUser { 5002, 5002, {} };

// The audit session of this process, read without the layer.
uint32_t audit_session_of_this_process()
{
    std::ifstream in("/proc/self/sessionid");
    // Starts as the kernel's value for "no audit session", which stays in place if the file cannot
    // be opened.
    unsigned long long id = 0xffffffffull;
    in >> id;
    // The unset value 4294967295 becomes session 0; a number below it, such as 7, is returned as
    // it is.
    return id >= 0xffffffffull ? 0 : uint32_t(id);
}

class SessionTest : public kov::testing::MachineTest { };

} // namespace

TEST(ProcStat, FindsParentAndStartTimeBehindAnOddCommandName)
{
    // The name is put back before the first assertion, so a failure cannot leave the test process
    // with the odd one. A parser that stopped at the first ')' would take 7 for the state and 8
    // for the parent.
    char saved[32] = {};
    ::prctl(PR_GET_NAME, saved);
    ::prctl(PR_SET_NAME, "a) 7 8 (b");
    auto stat = read_proc_stat(::getpid());
    ::prctl(PR_SET_NAME, saved);
    ASSERT_TRUE(stat.ok()) << stat.error().message;
    EXPECT_EQ(stat->parent, ::getppid());
    EXPECT_GT(stat->start_time, 0u);
    auto again = read_proc_stat(::getpid());
    ASSERT_TRUE(again.ok());
    // The start time never changes while a process lives, which is why launch records can use it
    // together with the pid to identify one.
    EXPECT_EQ(again->start_time, stat->start_time);
}

TEST(ProcStat, AnEndedProcessIsNotFound)
{
    pid_t pid = ::fork();
    // _exit keeps the child from running the test program's own exit handlers.
    if (pid == 0)
        ::_exit(0);
    ASSERT_GT(pid, 0);
    ::waitpid(pid, nullptr, 0);
    // The wait above has reaped the child; as a zombie it would still have a readable stat file.
    auto stat = read_proc_stat(pid);
    ASSERT_FALSE(stat.ok());
    EXPECT_EQ(stat.error().code, ErrorCode::NotFound);
}

TEST_F(SessionTest, AProcessNotStartedInASessionTakesItsAuditSession)
{
    auto [status, output] = run_helper("session_helper", { "report", "--child" });
    ASSERT_EQ(status, 0);
    auto expected = "session " + std::to_string(audit_session_of_this_process());
    // With --child the helper reports once for itself and once from a child process, and both must
    // name the same session.
    EXPECT_EQ(lines_of(output), (std::vector<std::string> { expected, expected }));
}

// One chain of launchers and the session expected at its end. With { 7, 9 } a launcher for session
// 7 starts one for session 9, which starts the helper, so 9 is expected.
struct LaunchCase {
    const char* name;
    std::vector<uint32_t> sessions; // launchers from the outermost in
    bool as_user;
    uint32_t expected;
};

class SessionLaunch : public kov::testing::MachineTest, public ::testing::WithParamInterface<LaunchCase> { };

TEST_P(SessionLaunch, TheProgramAndItsChildAreInTheNearestLaunchersSession)
{
    if (!running_as_root())
        GTEST_SKIP() << "starting programs in a session needs root";
    const auto& c = GetParam();
    std::vector<std::string> args;
    // Starts at 1 because the first session belongs to the outer launcher that run_helper starts.
    // For { 7, 9 } the arguments become: 7, launch_in_session, 9, session_helper, report, --child.
    for (size_t i = 1; i < c.sessions.size(); ++i) {
        args.push_back(helper_path("launch_in_session"));
        args.push_back(std::to_string(c.sessions[i]));
    }
    // The change of user comes after the last launcher, so the launchers still run as root and
    // only the helper runs as the user.
    if (c.as_user) {
        auto run_as = kov::testing::run_as_arguments(kSessionUser);
        args.insert(args.end(), run_as.begin(), run_as.end());
    }
    args.push_back(helper_path("session_helper"));
    args.push_back("report");
    args.push_back("--child");
    std::vector<std::string> launch { std::to_string(c.sessions[0]) };
    launch.insert(launch.end(), args.begin(), args.end());

    auto [status, output] = run_helper("launch_in_session", launch);
    ASSERT_EQ(status, 0) << output;
    auto expected = "session " + std::to_string(c.expected);
    EXPECT_EQ(lines_of(output), (std::vector<std::string> { expected, expected }));
}

// 4294967294 is the largest usable session, since the next number means that none is set. The
// names hold only letters and digits because GoogleTest builds test names from them.
INSTANTIATE_TEST_SUITE_P(Launchers, SessionLaunch,
    ::testing::Values(LaunchCase { "InSession7", { 7 }, false, 7 },
        LaunchCase { "ServiceStart", { 0 }, false, 0 },
        LaunchCase { "LargestSession", { 4294967294u }, false, 4294967294u },
        LaunchCase { "AsAnotherUser", { 12 }, true, 12 },
        LaunchCase { "NestedLaunchersNearestWins", { 7, 9 }, false, 9 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, OnlyRootLaunchesIntoASession)
{
    // Both kinds of test run check the rule: without root the call is made directly and must be
    // refused, with root the launcher is run as an ordinary user.
    if (!running_as_root()) {
        auto status = record_launch_session(::getpid(), 3);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().code, ErrorCode::AccessDenied);
        return;
    }
    auto [status, output] = run_helper("launch_in_session", { "3", helper_path("session_helper"), "report" }, kSessionUser);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(output, "") << "the program must not run";
}

TEST_F(SessionTest, ARecordOfAnEndedProcessDoesNotPassToTheNextWithItsPid)
{
    if (!running_as_root())
        GTEST_SKIP() << "launch records need root";
    // A record written for this pid with another start time belongs to a
    // process that has gone.
    ASSERT_TRUE(record_launch_session(::getpid(), 0).ok());
    auto stat = read_proc_stat(::getpid());
    ASSERT_TRUE(stat.ok());
    // A record's file name is the pid, a dash and the start time. Renaming it to the next start
    // time leaves a record that has this pid but belongs to another process.
    std::string mine = launch_records_folder() + "/" + std::to_string(::getpid()) + "-" + std::to_string(stat->start_time);
    std::string other = launch_records_folder() + "/" + std::to_string(::getpid()) + "-" + std::to_string(stat->start_time + 1);
    ASSERT_EQ(::rename(mine.c_str(), other.c_str()), 0);
    {
        // 44 differs from the 0 recorded before, so the result would show if the stale record were
        // used. The temporary stream is closed at the end of the statement, so the file is
        // complete before the lookup.
        std::ofstream(other, std::ios::trunc) << "44\n";
    }
    auto session = session_of_process(::getpid());
    ASSERT_TRUE(session.ok());
    // With no matching record the lookup falls back to the audit session.
    EXPECT_EQ(*session, audit_session_of_this_process());
}

// The session table: entries written in their session by their owner, and
// what a root program started there takes from them.
class SessionTableTest : public kov::testing::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        if (!running_as_root())
            GTEST_SKIP() << "the session table tests start programs as other users";
        ASSERT_TRUE(prepare_session_table().ok());
    }

    // Starts the helper as the given user in the given session and puts its first line,
    // "published" or an error, in `answer`. Callers hold on to the returned child, because the
    // owner counts as present only through a running process.
    ChildProcess publish(uint32_t session, const Identity& identity, const std::vector<std::string>& variables,
        std::string& answer)
    {
        std::vector<std::string> args { "publish" };
        args.insert(args.end(), variables.begin(), variables.end());
        auto child = start_helper_in_session(session, identity, "session_helper", args);
        answer = child.read_line();
        return child;
    }

    // A file system object of `owner` under the machine root.
    std::string make_owned(const std::string& name, uid_t owner, mode_t mode, bool socket = false)
    {
        std::string path = machine().root() + "/" + name;
        if (socket) {
            // Only the path matters: closing the descriptor leaves the bound socket file in place.
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
            ::close(fd);
        } else if (mode & S_IFDIR) {
            ::mkdir(path.c_str(), 0700);
        } else {
            std::ofstream(path) << "x";
        }
        // Owner and mode are set after creation, so the umask has no influence on them. The mask
        // 07777 removes the S_IFDIR bit, which only selected the kind of object.
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        ::chmod(path.c_str(), mode & 07777);
        return path;
    }
};

TEST_F(SessionTableTest, AnEntryNamesItsWriterAsOwnerAndKeepsOnlyDisplayVariables)
{
    std::string answer;
    // LD_PRELOAD is not a display variable, so it must be missing from the entry even though the
    // owner published it.
    auto writer = publish(21, kSessionUser, { "DISPLAY=:3", "XAUTHORITY=/x/auth", "LD_PRELOAD=/evil.so" }, answer);
    ASSERT_EQ(answer, "published");

    auto entry = read_session_entry(21);
    ASSERT_TRUE(entry.ok()) << entry.error().message;
    EXPECT_EQ(entry->owner, kSessionUser.uid);
    EXPECT_EQ(entry->display, (EnvironmentVariables { { "DISPLAY", ":3" }, { "XAUTHORITY", "/x/auth" } }));
    EXPECT_TRUE(session_owner_is_present(*entry));
}

TEST_F(SessionTableTest, AnotherUserCannotReplaceAnEntry)
{
    std::string answer;
    auto owner = publish(22, kSessionUser, { "DISPLAY=:3" }, answer);
    ASSERT_EQ(answer, "published");
    auto intruder = publish(22, kSecondSessionUser, { "DISPLAY=:9" }, answer);
    // The first writer is still running and owns the entry; the second user is in the same
    // session, which does not entitle them to replace it.
    EXPECT_EQ(answer, "error access denied");

    auto entry = read_session_entry(22);
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ(entry->owner, kSessionUser.uid);
    EXPECT_EQ(entry->display, (EnvironmentVariables { { "DISPLAY", ":3" } }));
}

TEST_F(SessionTableTest, ARootStartTakesOnlyTheVariablesThatAreTheOwners)
{
    // The folder has to be made before the sockets inside it.
    auto runtime = make_owned("user-run", kSessionUser.uid, S_IFDIR | 0700);
    make_owned("user-run/wayland-1", kSessionUser.uid, 0755, true);
    make_owned("user-run/bus", kSessionUser.uid, 0666, true);
    auto xauthority = make_owned("xauth", kSessionUser.uid, 0600);
    auto foreign = make_owned("foreign-auth", kSecondSessionUser.uid, 0600);
    auto open_auth = make_owned("open-auth", kSessionUser.uid, 0666);
    auto foreign_runtime = make_owned("foreign-run", kSecondSessionUser.uid, S_IFDIR | 0700);
    make_owned("foreign-run/bus", kSecondSessionUser.uid, 0666, true);

    struct Case {
        std::vector<std::string> published;
        std::vector<std::string> taken;
    };
    // The first row passes whole. In the third, the file is writable by others, the bus is not a
    // Unix socket and the display has text behind its number. In the last, an absolute Wayland
    // path is accepted without a runtime folder, but a relative authority path is not.
    std::vector<Case> cases {
        { { "DISPLAY=:1", "XAUTHORITY=" + xauthority, "XDG_RUNTIME_DIR=" + runtime, "WAYLAND_DISPLAY=wayland-1",
              "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus,guid=abc" },
            { "DISPLAY=:1", "XAUTHORITY=" + xauthority, "XDG_RUNTIME_DIR=" + runtime, "WAYLAND_DISPLAY=wayland-1",
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus,guid=abc" } },
        // Another user's files, a file others may write, a link out of the
        // runtime folder, a bus that is not a socket of the owner's.
        { { "XAUTHORITY=" + foreign, "XDG_RUNTIME_DIR=" + foreign_runtime, "WAYLAND_DISPLAY=../user-run/wayland-1",
              "DBUS_SESSION_BUS_ADDRESS=unix:path=" + foreign_runtime + "/bus" },
            {} },
        { { "XAUTHORITY=" + open_auth, "DBUS_SESSION_BUS_ADDRESS=tcp:host=evil,port=1", "DISPLAY=:0; rm -rf /" },
            {} },
        { { "WAYLAND_DISPLAY=" + runtime + "/wayland-1", "XAUTHORITY=relative/auth" },
            { "WAYLAND_DISPLAY=" + runtime + "/wayland-1" } },
    };
    // Each row publishes under its own session number, so no entry from an earlier row is in the
    // way.
    uint32_t session = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(session);
        std::string answer;
        auto writer = publish(session, kSessionUser, c.published, answer);
        ASSERT_EQ(answer, "published");
        auto environment = session_start_environment(session);
        ASSERT_TRUE(environment.ok()) << environment.error().message;
        // These two come first whatever was published, and the exact comparison shows that nothing
        // from the test's own environment is added.
        std::vector<std::string> expected { "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "KOVRA_MACHINE_ROOT=" + machine().root() };
        expected.insert(expected.end(), c.taken.begin(), c.taken.end());
        EXPECT_EQ(*environment, expected);
        ++session;
    }
}

TEST_F(SessionTableTest, AnEntryForASessionItsOwnerIsNotInIsRefused)
{
    // A user could create the file of a session that is not theirs; as root
    // we stand in for them.
    std::string path = sessions_folder() + "/40";
    std::ofstream(path) << "DISPLAY=:5\n";
    ASSERT_EQ(::chown(path.c_str(), kSessionUser.uid, kSessionUser.gid), 0);
    ::chmod(path.c_str(), 0644);

    auto entry = read_session_entry(40);
    ASSERT_TRUE(entry.ok());
    // The owner is taken from the file's ownership, which is why the chown above is enough to name
    // the user.
    EXPECT_EQ(entry->owner, kSessionUser.uid);
    EXPECT_FALSE(session_owner_is_present(*entry));
    auto environment = session_start_environment(40);
    ASSERT_FALSE(environment.ok());
    // The entry can be read, but no process of its owner runs in session 40, so root gets no
    // environment from it.
    EXPECT_EQ(environment.error().code, ErrorCode::AccessDenied);
}

TEST_F(SessionTableTest, ASessionWithoutAnEntryIsNotFound)
{
    auto environment = session_start_environment(41);
    ASSERT_FALSE(environment.ok());
    // A session without an entry is told apart from one whose entry is refused, which gives
    // AccessDenied.
    EXPECT_EQ(environment.error().code, ErrorCode::NotFound);
}

TEST_F(SessionTableTest, TheOwnersGroupsAreThoseOfItsProcessesInThatSessionOnly)
{
    std::string answer;
    // The same user runs in two sessions with different groups, so a search by user id alone would
    // mix them up.
    auto here = publish(42, Identity { kSessionUser.uid, kSessionUser.gid, { 4501, 4502 } }, { "DISPLAY=:3" }, answer);
    ASSERT_EQ(answer, "published");
    auto elsewhere = publish(43, Identity { kSessionUser.uid, kSessionUser.gid, { 4503 } }, { "DISPLAY=:4" }, answer);
    ASSERT_EQ(answer, "published");

    auto entry = read_session_entry(42);
    ASSERT_TRUE(entry.ok());
    auto groups = session_owner_groups(*entry);
    ASSERT_TRUE(groups.ok()) << groups.error().message;
    for (gid_t group : { kSessionUser.gid, gid_t(4501), gid_t(4502) })
        EXPECT_NE(std::find(groups->begin(), groups->end(), group), groups->end()) << group;
    // Group 4503 is held only by the process in session 43 and must not appear for session 42.
    EXPECT_EQ(std::find(groups->begin(), groups->end(), gid_t(4503)), groups->end());
}

TEST_F(SessionTableTest, AnOwnerWithoutAProcessInItsSessionHasNoGroups)
{
    std::string path = sessions_folder() + "/44";
    std::ofstream(path) << "DISPLAY=:5\n";
    ASSERT_EQ(::chown(path.c_str(), kSessionUser.uid, kSessionUser.gid), 0);
    auto entry = read_session_entry(44);
    ASSERT_TRUE(entry.ok());
    auto groups = session_owner_groups(*entry);
    ASSERT_FALSE(groups.ok());
    // Groups are read from running processes, so an owner without one gets an error and not an
    // empty list that could pass for a valid answer.
    EXPECT_EQ(groups.error().code, ErrorCode::AccessDenied);
}
