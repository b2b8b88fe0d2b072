// Starting programs: waited for, detached, into a session, and what they
// take along; and the process snapshot of this machine.
#include "platform/process_launch.h"
#include "platform/component.h"
#include "platform/named_event.h"
#include "platform/process_snapshot.h"
#include "platform/session_table.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/session_launch.h"
#include "tests/support/wait_and_read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>

using namespace kov::platform;
using kov::testing::helper_path;
using kov::testing::running_as_root;

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a macro of its own, Clang through `__has_feature`. The
// latter is tested in a nested #if, because a preprocessor that does not know it could not parse
// the call.
#define KOV_SEES_ALLOCATIONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOV_SEES_ALLOCATIONS 1
#endif
#endif

#ifdef KOV_SEES_ALLOCATIONS
// Declared by hand; the sanitizer's runtime provides it. It returns 0 when the hooks could not be
// installed.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));

namespace {

// Allocations made in a forked copy of this process, counted from the fork on.
std::atomic<pid_t> g_forking_parent { 0 };
// Counted on the copy's side of the fork only. The copy has its own memory, so the parent never
// sees this number and learns the result through the exit status.
std::atomic<int> g_allocations_in_copy { 0 };
// -1 means that the last handler has not run. The copy exits with 0 only if this is exactly 0, so
// a handler that never ran fails the test too.
int g_allocations_before_last_handler = -1;

// Runs inside the allocator, so it must not allocate itself; it touches nothing but atomics.
void count_allocation_in_copy(const volatile void*, size_t)
{
    pid_t parent = g_forking_parent.load(std::memory_order_relaxed);
    // A parent of 0 switches the counting off. Otherwise the pid is asked of the kernel directly:
    // in the parent it equals the stored one and nothing is counted, in a forked copy it differs.
    if (parent != 0 && pid_t(::syscall(SYS_getpid)) != parent)
        g_allocations_in_copy.fetch_add(1, std::memory_order_relaxed);
}

// The hooks are installed as a pair, and frees are of no interest here.
void ignore_free(const volatile void*) { }

} // namespace
#endif

namespace {

// The probe's report: its single-valued lines by key, its environment in order.
struct ProbeReport {
    // A key that comes twice keeps its last value; only `env` lines are collected one by one.
    std::map<std::string, std::string> values;
    std::vector<std::string> environment;
};

// Polls every 10 ms for up to 30 s and gives nothing if the file does not appear. It reads as soon
// as the path exists, so a report must show up under its name already complete.
std::optional<ProbeReport> wait_for_report(const std::string& path)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > end)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ProbeReport report;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // Split at the first space only, so a value may hold spaces: "env A=b c" gives the key
        // "env" and the value "A=b c". A line without a space is a key with an empty value.
        auto space = line.find(' ');
        auto key = line.substr(0, space), value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "env")
            report.environment.push_back(value);
        else
            report.values[key] = value;
    }
    return report;
}

// Tests build a start with probe(), launch it, and learn from the report what the started program
// saw of itself: descriptors, environment, parent, user and groups. Reports lie in the test
// machine's root, one name per test, so that an old report is not taken for a new one.
class ProcessLaunchTest : public kov::testing::MachineTest {
protected:
    std::string report_path(const std::string& name) { return machine().root() + "/" + name + ".report"; }

    // The report's path is the first argument, with options after it. `--wait` keeps the probe
    // running after it has reported, for tests that end it themselves.
    ProcessStart probe(const std::string& report, std::vector<std::string> extra = {})
    {
        ProcessStart start;
        start.program = helper_path("process_probe");
        start.arguments = { report };
        start.arguments.insert(start.arguments.end(), extra.begin(), extra.end());
        return start;
    }
};

} // namespace

TEST_F(ProcessLaunchTest, AWaitedProgramGivesItsExitStatusAndNoneOfOurDescriptors)
{
    // Even a descriptor opened without close-on-exec stays here.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    std::string report = report_path("waited");
    auto start = probe(report);
    // Given an environment, the program gets exactly that one, with nothing of this process added;
    // the comparison below is for the whole list.
    start.environment = std::vector<std::string> { "ONLY=this" };
    auto started = start_process(start);
    ::close(leaky);
    ASSERT_TRUE(started.ok()) << started.error().message;
    auto status = started->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, 0);

    auto result = wait_for_report(report);
    ASSERT_TRUE(result);
    // The extra descriptor was open during the start, so its absence shows that the launch itself
    // keeps it back.
    EXPECT_EQ(result->values["fds"], "0,1,2");
    EXPECT_EQ(result->environment, std::vector<std::string> { "ONLY=this" });
    // A waited program is a direct child of this process, unlike a detached one.
    EXPECT_EQ(result->values["parent"], std::to_string(::getpid()));

    auto code = run_and_wait("/bin/sh", { "-c", "exit 7" });
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, 7);
}

TEST_F(ProcessLaunchTest, AProgramThatCannotRunFailsToStart)
{
    auto missing = run_and_wait(machine().bin_dir() + "/nothing-here", {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
    // A name without a folder is refused as such: there is no search along PATH, and the error
    // differs from that for a missing file.
    auto relative = run_and_wait("process_probe", {});
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error().code, ErrorCode::InvalidArgument);
}

TEST_F(ProcessLaunchTest, AWaitCanBeBoundedAndTheProgramTerminated)
{
    auto started = start_process(probe(report_path("bounded"), { "--wait" }));
    ASSERT_TRUE(started.ok());
    // Running out of time neither ends the program nor uses up the handle, so the same object can
    // terminate it and wait again.
    auto waited = started->wait_for(Millis(50));
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().code, ErrorCode::TimedOut);
    ASSERT_TRUE(started->terminate().ok());
    auto status = started->wait_for(Millis(30000));
    ASSERT_TRUE(status.ok());
    // An end by signal is reported the way a shell does it, as 128 plus the signal's number: 128 +
    // 9 = 137 for SIGKILL.
    EXPECT_EQ(*status, 128 + SIGKILL);
}

TEST_F(ProcessLaunchTest, HandedDescriptorsArriveUnderTheirNumbersAndNoOtherOfOurs)
{
    // Two pipes with a text each, handed on crosswise: whatever numbers the
    // sources have, each arrives under the number asked for.
    auto pipe_with = [](const std::string& text) {
        // The text waits in the pipe's buffer and the writing end is closed, so `cat` prints it
        // and then meets the end. The caller owns the returned reading end.
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        EXPECT_EQ(::write(fds[1], text.data(), text.size()), ssize_t(text.size()));
        ::close(fds[1]);
        return fds[0];
    };
    const int first = pipe_with("first;");
    const int second = pipe_with("second;");
    const std::string output_path = machine().root() + "/handed.out";
    const int output = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ProcessStart start;
    start.program = "/bin/sh";
    // Reads 5 before 3, so the output is "first;second;" only if each pipe sits under its own
    // number.
    start.arguments = { "-c", "cat <&5; cat <&3" };
    start.standard_output = output;
    // Had the sources the numbers 3 and 5, placing the first on 5 straight away would overwrite
    // the second before it was moved. The launch has to get such overlaps right.
    start.descriptors = { { first, 5 }, { second, 3 } };
    auto started = start_process(start);
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_EQ(*started->wait(), 0);
    ::close(output);
    EXPECT_EQ(kov::testing::read_file(output_path), "first;second;");

    std::string report = report_path("handed");
    auto probe_start = probe(report);
    // The first pipe is empty by now, but only its number matters here: the probe must see 4
    // beside the standard three and nothing else, not even the second pipe.
    probe_start.descriptors = { { first, 4 } };
    auto probed = start_process(probe_start);
    ASSERT_TRUE(probed.ok());
    EXPECT_EQ(*probed->wait(), 0);
    auto result = wait_for_report(report);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->values["fds"], "0,1,2,4");

    start.descriptors = { { first, 3 }, { second, 3 } };
    EXPECT_FALSE(start_process(start).ok()) << "one number twice";
    start.descriptors = { { first, 2 } };
    EXPECT_FALSE(start_process(start).ok()) << "a standard stream's number";
    ::close(first);
    ::close(second);
}

TEST_F(ProcessLaunchTest, TheLayersForkHandlersAllocateNothingInTheForkedCopy)
{
    // Every started program passes through a forked copy of its starter,
    // which runs the layer's fork handlers before it executes the program.
    // Another thread may hold the allocator's locks at the fork; a handler
    // that allocates then hangs the copy for good, never starting the program.
#ifndef KOV_SEES_ALLOCATIONS
    GTEST_SKIP() << "only the sanitizer build sees allocations";
#else
    // Every handler of the layer in place: components, named objects,
    // apartments and the registry.
    component_runtime().free_unused_libraries();
    // Opening a named event brings that part of the layer into use, along with the fork handlers
    // it needs.
    auto event = NamedEvent::open("Local\\ForkHandlerCheck", OpenMode::OpenOrCreate);
    ASSERT_TRUE(event.ok()) << event.error().message;
    // Child handlers run in the order they were made; this one runs last.
    ::pthread_atfork(nullptr, nullptr, [] { g_allocations_before_last_handler = g_allocations_in_copy.load(); });
    // The hooks stay installed for the rest of the process; with the parent's pid back at 0 they
    // count nothing.
    ASSERT_NE(__sanitizer_install_malloc_and_free_hooks(count_allocation_in_copy, ignore_free), 0)
        << "the allocator takes no more hooks";
    // Set directly before the fork, so that counting covers the handlers that run in the copy.
    g_forking_parent = ::getpid();

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(g_allocations_before_last_handler == 0 ? 0 : 1);
    // The copy has its own memory, so this does not disturb its count; it only stops counting for
    // later forks.
    g_forking_parent = 0;
    int status = 0;
    // Polls instead of blocking, so a copy that hangs in a handler fails the test rather than
    // holding it up for good.
    ASSERT_TRUE(kov::testing::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a fork handler allocated in the forked copy";
#endif
}

TEST_F(ProcessLaunchTest, AnEndRequestIsSigterm)
{
    auto started = start_process(probe(report_path("ended"), { "--wait" }));
    ASSERT_TRUE(started.ok());
    ASSERT_TRUE(started->request_end().ok());
    auto status = started->wait();
    ASSERT_TRUE(status.ok());
    // 128 + 15 = 143: the probe ended by the signal itself and not by an exit of its own.
    EXPECT_EQ(*status, 128 + SIGTERM);
}

TEST_F(ProcessLaunchTest, ADetachedProgramIsNobodysChildHereAndLeadsItsOwnSession)
{
    std::string report = report_path("detached");
    auto pid = start_detached(probe(report, { "--wait" }));
    ASSERT_TRUE(pid.ok()) << pid.error().message;
    auto result = wait_for_report(report);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->values["leader"], "1");
    EXPECT_NE(result->values["parent"], std::to_string(::getpid()));
    // waitpid knows only one's own children, so -1 with ECHILD shows that the program was handed
    // off. Nobody here could reap it, which is why it is ended below by its bare pid.
    EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    ::kill(*pid, SIGKILL);
}

TEST_F(ProcessLaunchTest, AProgramStartedInASessionTakesTheSessionAndItsTableEnvironment)
{
    if (!running_as_root())
        GTEST_SKIP() << "starting a program in a session needs root";
    // The table must exist before the session's owner can publish into it.
    ASSERT_TRUE(prepare_session_table().ok());
    // The session's owner publishes its entry from inside the session.
    auto owner = kov::testing::start_helper_in_session(61, kov::testing::Identity { 5001, 5001, {} }, "session_helper",
        { "publish", "DISPLAY=:7" });
    // Reading this line is the synchronisation: once the helper has answered, the entry is there
    // for session_process_start to find.
    ASSERT_EQ(owner.read_line(), "published");

    std::string report = report_path("session");
    auto start = session_process_start(61, helper_path("process_probe"), { report });
    ASSERT_TRUE(start.ok()) << start.error().message;
    auto pid = start_detached(*start);
    ASSERT_TRUE(pid.ok()) << pid.error().message;
    auto result = wait_for_report(report);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->values["session"], "61");
    // The program's environment is exactly what the table gives for this session, not a mixture
    // with the test's own.
    EXPECT_EQ(result->environment, *session_start_environment(61));

    // Nobody published session 62, so the start is refused before there is anything to launch.
    EXPECT_EQ(session_process_start(62, helper_path("process_probe"), {}).error().code, ErrorCode::NotFound);
}

// The snapshot: processes of this machine only, found the way the system's
// programs name them.
class ProcessSnapshotTest : public kov::testing::MachineTest {
protected:
    // Starts a copy of the probe from this machine's BIN folder, so that its
    // program lies under this machine's installation root.
    pid_t start_probe_in(const std::string& bin_dir, const std::string& file_name)
    {
        std::string program = bin_dir + "/" + file_name;
        // BIN holds hard links to the built programs: replace the link, never
        // write through it into the build's own program.
        std::filesystem::remove(program);
        std::filesystem::copy_file(helper_path("process_probe"), program,
            std::filesystem::copy_options::overwrite_existing);
        ProcessStart start;
        start.program = program;
        start.arguments = { bin_dir + "/" + file_name + ".report", "--wait" };
        auto started = start_process(start);
        EXPECT_TRUE(started.ok());
        if (!started.ok())
            return -1;
        // The handle moves into the fixture at once, so TearDown ends the program even if a later
        // check fails.
        m_children.push_back(std::move(*started));
        // Once the report exists, the probe is running under its new path, and a snapshot can see
        // it there.
        EXPECT_TRUE(wait_for_report(start.arguments[0]));
        return m_children.back().pid();
    }

    void TearDown() override
    {
        // Some children have already been ended by their test, so the results are ignored. This
        // comes before the base class's TearDown because the programs lie in the machine's own
        // folders.
        for (auto& child : m_children) {
            (void)child.terminate();
            (void)child.wait();
        }
        MachineTest::TearDown();
    }

    // Keeps the order of the entries; a failed result becomes an empty list.
    static std::vector<pid_t> pids_of(const Result<std::vector<ProcessEntry>>& entries)
    {
        std::vector<pid_t> pids;
        if (entries.ok()) {
            for (const auto& entry : *entries)
                pids.push_back(entry.pid);
        }
        return pids;
    }

    std::vector<StartedProcess> m_children;
};

TEST_F(ProcessSnapshotTest, OnlyThisMachinesProcessesAreSeen)
{
    pid_t here = start_probe_in(machine().bin_dir(), "kovwdog");
    pid_t there = -1;
    {
        // While `other` lives it is the current machine, so the search sees only its program
        // although both have the same file name. When the block ends, the first machine is current
        // again.
        kov::testing::TestMachine other;
        there = start_probe_in(other.bin_dir(), "kovwdog");
        auto seen_there = pids_of(find_processes("kovwdog.exe"));
        EXPECT_EQ(seen_there, std::vector<pid_t> { there });
        (void)m_children.back().terminate();
    }
    auto snapshot = process_snapshot();
    ASSERT_TRUE(snapshot.ok());
    EXPECT_EQ(pids_of(snapshot), std::vector<pid_t> { here });
    EXPECT_EQ((*snapshot)[0].path, machine().bin_dir() + "/kovwdog");
    EXPECT_EQ((*snapshot)[0].name, "kovwdog");
}

TEST_F(ProcessSnapshotTest, AProgramIsFoundByFileNameOrFullPathWithoutCaseOrExe)
{
    pid_t pid = start_probe_in(machine().bin_dir(), "kovtray");
    std::string bin = machine().bin_dir();
    std::string root = machine().install_root();
    struct Case {
        std::string program;
        bool found;
    };
    // Covers letter case, both kinds of slash, a doubled slash and an optional ".exe". Only the
    // complete suffix is dropped, so "kovtray.ex" is another name. Anything with a separator is
    // taken as a full path, so the right file name in the wrong folder does not match.
    const Case cases[] = {
        { "kovtray.exe", true },
        { "KOVTRAY.EXE", true },
        { "kovtray", true },
        { bin + "\\kovtray.exe", true },
        { root + "\\Bin\\KovTray.exe", true },
        { root + "/bin//kovtray", true },
        { "kovtray.ex", false },
        { "kovtra", false },
        { root + "\\kovtray.exe", false },
        { "\\kovtray.exe", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(pids_of(find_processes(c.program)), c.found ? std::vector<pid_t> { pid } : std::vector<pid_t> {});
    }
}

TEST_F(ProcessSnapshotTest, TerminateEndsTheProcessOnlyWhileTheEntryStillNamesIt)
{
    start_probe_in(machine().bin_dir(), "kovengnt");
    auto found = find_processes("kovengnt.exe");
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 1u);

    ProcessEntry stale = (*found)[0];
    // The pid is right but the start time is not, just as if the process had ended and its number
    // had gone to another. Such an entry must not end anything.
    stale.start_time += 1;
    auto refused = terminate_process(stale);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ErrorCode::NotFound);
    // A wait of zero time fails only because the program has not ended, which shows that the
    // refused call left it alone.
    auto still_running = m_children.back().wait_for(Millis(0));
    EXPECT_FALSE(still_running.ok());

    ASSERT_TRUE(terminate_process((*found)[0]).ok());
    auto status = m_children.back().wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, 128 + SIGKILL);
}

TEST_F(ProcessLaunchTest, AProgramStartedAsAnotherIdentityRunsWithItsGroupsGidAndUid)
{
    if (!running_as_root())
        GTEST_SKIP() << "only root starts programs as another user";
    // The probe and its report folder where that user reaches them, whatever
    // the checkout's mode.
    std::string probe_copy = machine().bin_dir() + "/identity_probe";
    std::filesystem::copy_file(helper_path("process_probe"), probe_copy);
    ::chmod(probe_copy.c_str(), 0755);
    std::string folder = machine().root() + "/reports";
    // The folder is open to everyone because the report is written by the other user, not by root.
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0777);

    ProcessStart start = probe(folder + "/identity");
    start.program = probe_copy;
    // User, group, then the additional groups. All numbers differ, so a mix-up between them would
    // show in the report.
    start.identity = ProcessIdentity { 4601, 4602, { 4603, 4604 } };
    auto started = start_process(start);
    ASSERT_TRUE(started.ok()) << started.error().message;
    // A failed wait turns into -1 and so cannot pass for a clean exit.
    EXPECT_EQ(started->wait().value_or(-1), 0);
    auto report = wait_for_report(folder + "/identity");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->values["uid"], "4601");
    EXPECT_EQ(report->values["gid"], "4602");
    EXPECT_EQ(report->values["groups"], "4603,4604");

    // A folder the identity cannot enter fails the start, though root could.
    std::string closed = machine().root() + "/closed";
    std::filesystem::create_directory(closed);
    ::chmod(closed.c_str(), 0700);
    // EACCES shows that the folder is entered with the new identity: root, who starts the program,
    // would have got in.
    start.working_folder = closed;
    auto refused = start_process(start);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().system_error, EACCES);
}

TEST_F(ProcessLaunchTest, ACallerThatIsNotRootCannotStartAsAnotherIdentity)
{
    // The layer is told that the caller is an ordinary user, so the refusal can be tested whoever
    // runs the test.
    set_identity_for_testing(ProcessIdentity { 4610, 4610, {} });
    ProcessStart start = probe(report_path("denied"));
    start.identity = ProcessIdentity { 4611, 4611, {} };
    auto started = start_process(start);
    // Put back before the first ASSERT, which would otherwise leave the pretended identity in
    // place for later tests.
    set_identity_for_testing(std::nullopt);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().code, ErrorCode::AccessDenied);
    // No report means that the program never ran, not merely that an error came back.
    EXPECT_FALSE(std::filesystem::exists(report_path("denied")));
}
