// The dialer on pppd, driven against a stand-in pppd (helpers/pppd_stand_in)
// named by the profile, with a peers folder and a pid folder of the test; and
// Debian's own pppd reading the arguments the back-end builds.
#include "platform/component.h"
#include "platform/dialer.h"
#include "platform/dialer_backends.h"
#include "platform/process_launch.h"
#include "platform/unique_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kov::platform;
using kov::testing::ChildProcess;
using kov::testing::eventually;
using kov::testing::helper_path;
using kov::testing::Identity;
using kov::testing::read_file;
using kov::testing::lines_of;

namespace fs = std::filesystem;

namespace {

// The name reappears in literals below, as `kovra-provider` in the expected arguments and `join
// provider` in the dial record, so a new value here has to be carried into them.
constexpr char kEntry[] = "provider";
// The log-in test searches the logs, the captured stderr and the arguments for this exact text, so
// it must be something that could not stand there by chance.
constexpr char kPassword[] = "pw-of-the-isp-93";

// Gone, or a zombie nobody reaps yet: either way no longer running.
bool process_gone(pid_t pid)
{
    // The kernel writes this line as the pid, the program's name in parentheses, then a one-letter
    // state. An empty read is taken as a process that no longer exists.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty())
        return true;
    // The name may itself hold spaces and parentheses, so only the last ')' ends it. In "12 (a) b)
    // Z 1" that is index 8, and the state is the 'Z' at index 10.
    const size_t end = stat.rfind(')');
    // A line without ')' or cut short counts as still running, so an odd read never passes for an
    // ended process.
    return end != std::string::npos && end + 2 < stat.size() && (stat[end + 2] == 'Z' || stat[end + 2] == 'X');
}

class PppdDialerTest : public kov::testing::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        // Skipping returns from SetUp here, but gtest still calls TearDown, which therefore has to
        // cope with empty paths and no record.
        if (!kov::testing::running_as_root())
            GTEST_SKIP() << "dialling needs root";
        m_peers = machine().root() + "/ppp-peers";
        m_pids = machine().root() + "/ppp-pids";
        // The modes are set explicitly so that the umask cannot change them: the dialer refuses a
        // peers or pid folder that others may write.
        for (const auto& folder : { m_peers, m_pids }) {
            fs::create_directories(folder);
            ::chmod(folder.c_str(), 0755);
        }
        m_program = helper_path("pppd_stand_in");
        // The profile text is built from the three members set above, so it can only be written
        // after them.
        write_profile();
        // The sink holds `this` and may be called while another thread reads the log, hence the
        // lock here and in log().
        set_component_log_sink([this](std::string_view line) {
            std::lock_guard lock(m_log_lock);
            m_log += std::string(line) + "\n";
        });
    }
    void TearDown() override
    {
        // The sink refers to this fixture, so it is taken out before the fixture's members go
        // away.
        set_component_log_sink(nullptr);
        // No stand-in outlives its test.
        for (pid_t pid : started_pids())
            ::kill(pid, SIGKILL);
        MachineTest::TearDown();
    }

    // Writes the whole profile anew from the current members. A test that changes `m_program` must
    // call it again before the dialer sees the change; `extra` goes in as further lines at the
    // end.
    void write_profile(const std::string& extra = "")
    {
        machine().write_profile("dialup_backend = pppd\npppd_program = " + m_program + "\nppp_peers = " + m_peers
            + "\nppp_pid_folder = " + m_pids + "\ndialup_record = " + dial_record_path() + "\n" + extra);
    }

    // A peers file whose comment tells the stand-in what to do.
    void write_entry(const std::string& name, const std::string& action, mode_t mode = 0644)
    {
        const std::string path = m_peers + "/" + name;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its mode is set. The mode comes from chmod and not from the creation, since the umask
        // would strip the write bits from 0666.
        std::ofstream(path) << "# stand-in record=" << record_path() << " pid-folder=" << m_pids << " " << action
                            << "\nnoauth\n";
        ::chmod(path.c_str(), mode);
    }

    // Without a `run` flag nothing cancels the dial, and only the time-out bounds it. With one,
    // the dial ends as cancelled once the flag turns false.
    DialOutcome dial(const std::string& entry, const std::string& domain = "", const std::atomic<bool>* run = nullptr,
        Millis timeout = Millis(60000))
    {
        return dialer().Dial(entry, { "alarm-user", kPassword, domain }, { run, timeout });
    }
    // The handle is built from the entry's name alone, so a link can be hung up without the
    // outcome of the dial that made it, even when no dial took place.
    Status hang_up(const std::string& entry = kEntry)
    {
        return dialer().HangUp(DialHandle { entry }, [] { return true; });
    }

    std::string record_path() { return machine().root() + "/stand-in-record"; }
    std::string dial_record_path() { return machine().root() + "/dial-record"; }
    // pppd names the file after its `linkname` option: the link `kovra-provider` gives
    // `ppp-kovra-provider.pid`.
    std::string pid_file(const std::string& entry = kEntry) { return m_pids + "/ppp-kovra-" + entry + ".pid"; }
    std::vector<std::string> record() { return lines_of(read_file(record_path())); }
    // The record's lines that begin with `word`, without it.
    std::vector<std::string> recorded(const std::string& word)
    {
        // The space after the word is part of the match, so asking for `pid` does not pick up a
        // longer word that begins the same way. "pid 812" yields "812", and a line that is only
        // the word yields an empty string, so it still counts.
        std::vector<std::string> found;
        for (const auto& line : record()) {
            if (line.rfind(word + " ", 0) == 0)
                found.push_back(line.substr(word.size() + 1));
            else if (line == word)
                found.push_back("");
        }
        return found;
    }
    // Collects both the programs started ("pid") and the processes that hold a link ("link"). A
    // value that is not a number makes std::stol throw.
    std::vector<pid_t> started_pids()
    {
        std::vector<pid_t> pids;
        for (const char* word : { "pid", "link" })
            for (const auto& pid : recorded(word))
                pids.push_back(pid_t(std::stol(pid)));
        return pids;
    }
    std::string log()
    {
        std::lock_guard lock(m_log_lock);
        return m_log;
    }
    // Puts a pid where the dialer looks for the link of `kEntry`, as if a pppd had written it.
    void write_pid_file(pid_t pid)
    {
        std::ofstream(pid_file()) << pid << "\n";
        ::chmod(pid_file().c_str(), 0644);
    }

    std::string m_peers, m_pids, m_program;
    // Guards `m_log`, which the log sink appends to and log() copies.
    std::mutex m_log_lock;
    std::string m_log;
};

} // namespace

// ------------------------------------------------------------ the dial

TEST_F(PppdDialerTest, ADialRunsPppdWithTheLogInAndThePasswordOnItsOwnDescriptor)
{
    write_entry(kEntry, "succeed");
    // With a domain, the user argument becomes domain, one backslash, user; the doubled backslash
    // is only the C++ escape.
    struct Case {
        const char* domain;
        const char* user_argument;
    } cases[] = { { "", "alarm-user" }, { "isp-domain", "isp-domain\\alarm-user" } };
    ::testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        // The counts below are for one dial, so the record of the case before has to go.
        fs::remove(record_path());
        const DialOutcome outcome = dial(kEntry, c.domain);
        ASSERT_EQ(outcome.code, kDialSucceeded) << log();
        ASSERT_TRUE(outcome.handle);
        EXPECT_EQ(outcome.handle->entry, kEntry);
        ASSERT_EQ(recorded("args").size(), 1u);
        // The whole argument line is compared, order included. The password itself is absent: the
        // passwordfd plugin reads it from descriptor 3. `updetach` makes pppd go to the background
        // once the link is up, so the dial can return while the link stays.
        EXPECT_EQ(recorded("args")[0],
            "file " + m_peers + "/" + kEntry + " user " + c.user_argument
                + " plugin passwordfd.so passwordfd 3 linkname kovra-provider updetach");
        EXPECT_EQ(recorded("fds"), std::vector<std::string> { "3" }) << "the password pipe is the only descriptor";
        EXPECT_EQ(recorded("password"), std::vector<std::string> { kPassword });
        EXPECT_TRUE(fs::exists(pid_file()));

        // The link's pid is noted before the hang-up, to check afterwards that this very process
        // ended.
        ASSERT_EQ(recorded("link").size(), 1u);
        const pid_t link = pid_t(std::stol(recorded("link")[0]));
        EXPECT_TRUE(hang_up().ok());
        EXPECT_TRUE(eventually([&] { return process_gone(link); }));
        EXPECT_FALSE(fs::exists(pid_file()));
    }
    // Gathers the places where a dial leaves text: the dial record, the component log, stderr and
    // the error log. Fetching the captured stderr also ends the capture, so it happens once, after
    // both cases.
    const std::string everything = read_file(dial_record_path()) + log() + ::testing::internal::GetCapturedStderr()
        + read_file(machine().install_root() + "/Data/Error.log");
    EXPECT_EQ(everything.find(kPassword), std::string::npos);
    // The record now holds only the last case's arguments, those with the domain; the first case's
    // were compared in full above.
    for (const auto& args : recorded("args"))
        EXPECT_EQ(args.find(kPassword), std::string::npos);
}

TEST_F(PppdDialerTest, AFailureStatusIsTheDialsResult)
{
    write_entry(kEntry, "fail=7");
    const DialOutcome outcome = dial(kEntry);
    EXPECT_EQ(outcome.code, 7);
    EXPECT_FALSE(outcome.handle);
    EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(PppdDialerTest, AStalledDialEndedByCancelOrTimeOutLeavesNoStandIn)
{
    write_entry(kEntry, "stall");
    {
        SCOPED_TRACE("cancel");
        std::atomic<bool> run { true };
        std::thread canceller([&] {
            eventually([&] { return !recorded("pid").empty(); });
            run = false;
        });
        const DialOutcome outcome = dial(kEntry, "", &run);
        // The thread uses `run` by reference, so it is joined before the block ends and before any
        // ASSERT can leave the test.
        canceller.join();
        EXPECT_EQ(outcome.code, kDialCancelled);
        ASSERT_EQ(recorded("pid").size(), 1u);
        // Checked once, without polling: the dialer must have ended the program before Dial
        // returned.
        EXPECT_TRUE(process_gone(pid_t(std::stol(recorded("pid")[0]))));
    }
    {
        SCOPED_TRACE("time-out");
        fs::remove(record_path());
        const DialOutcome outcome = dial(kEntry, "", nullptr, Millis(300));
        EXPECT_EQ(outcome.code, kDialTimedOut);
        // No number of pids is asserted here, only that whatever recorded itself within the 300 ms
        // is gone.
        for (pid_t pid : started_pids())
            EXPECT_TRUE(process_gone(pid));
    }
}

TEST_F(PppdDialerTest, ADialWhileTheLinkIsUpJoinsIt)
{
    write_entry(kEntry, "succeed");
    const DialOutcome first = dial(kEntry);
    ASSERT_EQ(first.code, kDialSucceeded) << log();
    const DialOutcome second = dial(kEntry);
    EXPECT_EQ(second.code, kDialSucceeded);
    EXPECT_EQ(second.handle, first.handle);
    // Both dials write to the same record, so a single pid line proves that the second one started
    // nothing.
    EXPECT_EQ(recorded("pid").size(), 1u) << "no second pppd";
    EXPECT_NE(read_file(dial_record_path()).find("join provider"), std::string::npos);
    EXPECT_TRUE(hang_up().ok());
}

TEST_F(PppdDialerTest, APidFileOfAnotherProcessIsNoLinkAndThatProcessIsNeverSignalled)
{
    write_entry(kEntry, "succeed");
    // Look-alikes that carry the link's name on their command line.
    // Beside the layer's library, which it needs.
    const std::string other_program = machine().bin_dir() + "/other-program";
    fs::copy_file(m_program, other_program);
    ::chmod(other_program.c_str(), 0755);
    struct Case {
        const char* name;
        std::function<ChildProcess()> start; // empty: a pid of its own
    };
    // The child is waited for, and so reaped, before its pid is returned; a mere zombie would
    // still have an entry under /proc.
    auto dead_pid = [] {
        auto child = ChildProcess::start("/bin/true", {});
        const pid_t pid = child.pid();
        child.wait();
        return pid;
    };
    // Each case breaks one thing a real link would have: a living process, the right command line,
    // the right user, the right program. The last two carry the link's name in their arguments, so
    // the name alone must not be enough.
    const Case cases[] = {
        { "a dead pid", {} },
        { "this test", {} },
        { "another user's pppd", [&] {
             return ChildProcess::start(m_program, { "hold", "linkname", "kovra-provider" }, Identity { 65534, 65534, {} });
         } },
        { "root running another program", [&] {
             return ChildProcess::start(other_program, { "hold", "linkname", "kovra-provider" });
         } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record_path());
        ChildProcess look_alike;
        // This value stays for the "this test" case. A dialer that signalled the pid unchecked
        // would hit the test program itself.
        pid_t pid = ::getpid();
        if (c.start) {
            look_alike = c.start();
            ASSERT_TRUE(look_alike.started());
            pid = look_alike.pid();
            // Its command line is in place once it runs the program.
            ASSERT_TRUE(eventually([&] {
                return read_file("/proc/" + std::to_string(pid) + "/cmdline").find("kovra-provider") != std::string::npos;
            }));
        } else if (std::string(c.name) == "a dead pid") {
            pid = dead_pid();
        }
        write_pid_file(pid);

        // The hang-up succeeds although the file names a living process, because that process is
        // not accepted as the link.
        EXPECT_TRUE(hang_up().ok()) << "no link: nothing to end";
        const DialOutcome outcome = dial(kEntry);
        EXPECT_EQ(outcome.code, kDialSucceeded) << log();
        EXPECT_EQ(recorded("pid").size(), 1u) << "a pppd was started, nothing joined";
        EXPECT_TRUE(hang_up().ok());
        if (look_alike.started()) {
            int status = 0;
            // With WNOHANG, waitpid gives 0 as long as the child has not ended; a look-alike
            // killed by the hang-up or the dial would give its pid instead.
            EXPECT_EQ(::waitpid(look_alike.pid(), &status, WNOHANG), 0) << "the look-alike was signalled";
            look_alike.kill(SIGKILL);
            look_alike.wait();
        }
    }
}

TEST_F(PppdDialerTest, ALinkThatIgnoresTheEndRequestIsKilledAfterTheBound)
{
    write_entry(kEntry, "succeed ignore-term");
    ASSERT_EQ(dial(kEntry).code, kDialSucceeded) << log();
    ASSERT_EQ(recorded("link").size(), 1u);
    const pid_t link = pid_t(std::stol(recorded("link")[0]));
    // The end bound passes ten times faster.
    ScaledSystemClock fast(10.0);
    // The clock is a local object, so it must be taken out again before the test returns. Only an
    // EXPECT stands in between, because a failed ASSERT would skip the reset.
    set_clock_for_testing(&fast);
    EXPECT_TRUE(hang_up().ok());
    set_clock_for_testing(nullptr);
    EXPECT_TRUE(eventually([&] { return process_gone(link); }));
    // The log line shows that the link ended by the second, forced step and not by the first
    // request.
    EXPECT_NE(log().find("did not end on SIGTERM"), std::string::npos) << log();
}

// ------------------------------------------------------------ entries and trust

TEST_F(PppdDialerTest, EntriesAreTheTrustedRegularFilesOfThePeersFolderSorted)
{
    // Seven names are created and two may be listed. The others fail for one reason each: a
    // leading dot, a name of 40 characters, a folder, a mode others may write, another owner.
    write_entry("b-entry", "succeed");
    write_entry("A-entry", "succeed");
    write_entry(".hidden", "succeed");
    write_entry(std::string(40, 'x'), "succeed");
    fs::create_directories(m_peers + "/folder");
    write_entry("open-entry", "succeed", 0666);
    write_entry("users-entry", "succeed");
    ::chown((m_peers + "/users-entry").c_str(), 65534, 65534);
    EXPECT_EQ(dialer().ListEntries(), (std::vector<std::string> { "A-entry", "b-entry" }));
    EXPECT_NE(log().find("open-entry"), std::string::npos) << "an untrusted entry file is logged";

    // Dialling checks the names itself and does not rely on callers choosing from the list. "../x"
    // would otherwise lead out of the peers folder, and an empty name would mean the folder
    // itself.
    for (const std::string& name : std::vector<std::string> { "../x", "", ".hidden", "folder", std::string(40, 'x'), "open-entry", "users-entry" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(dial(name).code, kDialNoSuchEntry);
    }
    EXPECT_TRUE(record().empty()) << "nothing was started";
}

TEST_F(PppdDialerTest, NothingRunsFromAFolderOrProgramOthersMayWrite)
{
    // The entry is in order, so every refusal below comes from the one mode that the block
    // changes.
    write_entry(kEntry, "succeed");
    {
        SCOPED_TRACE("a peers folder others may write");
        ::chmod(m_peers.c_str(), 0777);
        EXPECT_TRUE(dialer().ListEntries().empty());
        EXPECT_EQ(dial(kEntry).code, kDialNoSuchEntry);
        ::chmod(m_peers.c_str(), 0755);
    }
    {
        SCOPED_TRACE("a pid folder others may write");
        ::chmod(m_pids.c_str(), 0777);
        // The entry is found this time, so the code differs from the one for the peers folder: the
        // dial could not start, rather than no such entry.
        EXPECT_EQ(dial(kEntry).code, kDialCouldNotStart);
        ::chmod(m_pids.c_str(), 0755);
    }
    {
        SCOPED_TRACE("a pppd program others may write");
        const std::string open_program = machine().bin_dir() + "/open-pppd";
        fs::copy_file(m_program, open_program);
        ::chmod(open_program.c_str(), 0777);
        const std::string trusted = m_program;
        m_program = open_program;
        // The dialer learns its program from the profile, so changing the member alone would have
        // no effect; the same goes for the way back below.
        write_profile();
        EXPECT_EQ(dial(kEntry).code, kDialCouldNotStart);
        m_program = trusted;
        write_profile();
    }
    EXPECT_TRUE(record().empty()) << "nothing was started";
    // The same entry now connects, which shows that the modes caused the refusals above.
    EXPECT_EQ(dial(kEntry).code, kDialSucceeded) << "trusted again";
    EXPECT_TRUE(hang_up().ok());
}

// ------------------------------------------------------------ the real pppd

TEST_F(PppdDialerTest, DebiansPppdReadsTheArgumentsTheBackEndBuilds)
{
    const std::string pppd = "/usr/sbin/pppd";
    if (!fs::exists(pppd))
        GTEST_SKIP() << "Debian's ppp is not installed (scripts/install-deps.sh installs it)";
    const std::string peers_file = m_peers + "/" + kEntry;
    // `pty` lets a program take the place of a serial device, so the options are complete on a
    // machine without a modem.
    std::ofstream(peers_file) << "pty \"/bin/cat\"\nnoauth\nnodefaultroute\n";
    ::chmod(peers_file.c_str(), 0644);

    int fds[2];
    // Close-on-exec keeps both ends out of pppd, except for the one passed on explicitly below.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd password_read(fds[0]);
    UniqueFd password_write(fds[1]);
    // sizeof counts the closing zero byte, so one is taken off: 16 characters are sent out of 17
    // bytes. They fit into the pipe's buffer, so the write does not wait for a reader.
    ASSERT_EQ(::write(password_write.get(), kPassword, sizeof kPassword - 1), ssize_t(sizeof kPassword - 1));
    // Once the last writing end is closed, the reader meets the end of the data after the password
    // instead of waiting for more.
    password_write.reset();

    ProcessStart start;
    start.program = pppd;
    start.arguments = pppd_arguments(peers_file, kEntry, { "alarm-user", kPassword, "isp-domain" });
    // `dryrun` makes pppd read and check its options and then exit before it brings up a link.
    start.arguments.push_back("dryrun");
    start.environment = clean_environment();
    // The pipe's reading end must arrive under the number that the `passwordfd` argument names.
    start.descriptors = { { password_read.get(), kPppdPasswordDescriptor } };
    auto started = start_process(start);
    ASSERT_TRUE(started.ok()) << started.error().message;
    auto status = started->wait();
    ASSERT_TRUE(status.ok());
    // 2 is pppd's option error; a machine without PPP in its kernel ends with
    // 4 after the options were read.
    EXPECT_NE(*status, 2) << "pppd refused the arguments";
}
