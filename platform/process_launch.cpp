/*
 * Starts programs by fork and exec and gives the caller an exec failure as an ordinary error,
 * although it happens in the child. plan_child prepares the data before the fork, become_program
 * turns the child into the program, and a close-on-exec pipe brings back the errno, or a bare end
 * of file on success. A start that names a session is held at a second pipe, the gate, until the
 * session is recorded for its pid. spawn_process leaves a child to be waited for, which
 * StartedProcess does; detach forks twice, so its program is not ours to reap.
 */
#include "platform/process_launch.h"

#include "platform/machine.h"
#include "platform/session.h"
#include "platform/session_table.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kov::platform {

namespace {

// Everything the child needs, built before fork: after it, the child makes
// only system calls.
struct ChildPlan {
    // argv points into argv_strings and envp into env_strings, so the strings must stay untouched
    // once the pointers are taken. A copied plan would still point into the strings of the first
    // one.
    std::vector<std::string> argv_strings;
    std::vector<char*> argv;
    std::vector<std::string> env_strings;
    std::vector<char*> envp;
    char** env { nullptr };
    // This and working_folder point into the caller's ProcessStart, which must outlive the plan.
    const char* program { nullptr };
    const char* working_folder { nullptr };
    bool new_session { false };
    bool end_with_parent { false };
    bool change_identity { false };
    uid_t uid { 0 };
    gid_t gid { 0 };
    std::vector<gid_t> groups;
    // The starter's pid, taken before the fork, for the child to compare with its own parent.
    pid_t parent { 0 };
    int null_fd { -1 };
    int output_fd { -1 };
    int error_output_fd { -1 };
    int highest_fd { 0 };
    // Handed descriptors: sources, their numbers (ascending), and room for
    // the copies the child makes above every number.
    std::vector<int> handed_sources;
    std::vector<int> handed_numbers;
    // Filled by the child through a const plan. It gets its full size before the fork, so the
    // child needs no allocation.
    mutable std::vector<int> handed_copies;
    int handed_base { 3 };
    int program_fd { -1 };       // run with fexecve instead of the path
    bool keep_program_fd { false };
};

// Checks the request and gathers the child's data. The caller owns null_fd because the plan keeps
// only its number, and the descriptor must still be open when the child uses it.
Result<ChildPlan> plan_child(const ProcessStart& start, UniqueFd& null_fd)
{
    if (start.program.empty() || start.program[0] != '/')
        return make_error(ErrorCode::InvalidArgument, "a program to start needs an absolute path: \"" + start.program + "\"");

    ChildPlan plan;
    plan.argv_strings.push_back(start.program);
    plan.argv_strings.insert(plan.argv_strings.end(), start.arguments.begin(), start.arguments.end());
    // Pointers are taken only after the last insert, since a growing vector moves its strings.
    for (auto& arg : plan.argv_strings)
        plan.argv.push_back(arg.data());
    plan.argv.push_back(nullptr);
    if (start.environment) {
        plan.env_strings = *start.environment;
        for (auto& item : plan.env_strings)
            plan.envp.push_back(item.data());
        plan.envp.push_back(nullptr);
        plan.env = plan.envp.data();
    } else {
        plan.env = environ;
    }
    plan.program = start.program.c_str();
    plan.working_folder = start.working_folder.empty() ? nullptr : start.working_folder.c_str();
    // Refused here, before any fork, so the caller gets a clear error instead of a failed setuid
    // from the child.
    if (start.identity) {
        auto caller = current_identity();
        if (!caller.ok() || !caller->is_root())
            return make_error(ErrorCode::AccessDenied, "only root starts a program as another user");
        plan.change_identity = true;
        plan.uid = start.identity->uid;
        plan.gid = start.identity->gid;
        plan.groups = start.identity->groups;
    }
    plan.new_session = start.group == ProcessGroup::NewSession;
    plan.end_with_parent = start.parent_death == ParentDeath::Terminate;
    plan.parent = ::getpid();

    null_fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_fd.valid())
        return Error::from_errno("open /dev/null");
    plan.null_fd = null_fd.get();
    plan.output_fd = start.standard_output;
    plan.error_output_fd = start.standard_error;
    // A limit of 1024 gives 1024; an unlimited (-1) or very large one gives 65536, which keeps the
    // one-by-one closing in close_fds_from bounded.
    long open_max = ::sysconf(_SC_OPEN_MAX);
    plan.highest_fd = int(open_max > 0 && open_max < 65536 ? open_max : 65536);

    std::vector<HandedDescriptor> handed = start.descriptors;
    // Sorting puts equal numbers side by side for the duplicate check below, and lets the child
    // close the gaps between the numbers in one upward walk.
    std::sort(handed.begin(), handed.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
    for (size_t i = 0; i < handed.size(); ++i) {
        if (handed[i].number < 3 || handed[i].source < 0 || (i > 0 && handed[i].number == handed[i - 1].number))
            return make_error(ErrorCode::InvalidArgument, "descriptors to hand on need distinct numbers from 3 up");
        plan.handed_sources.push_back(handed[i].source);
        plan.handed_numbers.push_back(handed[i].number);
        // The base ends above every source and every number. Source 7 handed on as 3 and source 5
        // as 9 give max(3, 4, 8, 10, 6) = 10.
        plan.handed_base = std::max({ plan.handed_base, handed[i].number + 1, handed[i].source + 1 });
    }
    plan.handed_copies.resize(handed.size(), -1);
    return plan;
}

// In the child: puts the handed descriptors under their numbers and returns
// the error pipe's descriptor, moved above them all; -1 with errno on failure.
// A program's own descriptor is moved above them too.
int place_handed_descriptors(const ChildPlan& plan, int error_fd, int& program_fd)
{
    if (plan.handed_numbers.empty())
        return error_fd;
    // F_DUPFD_CLOEXEC takes the lowest free descriptor from base up. The error pipe may itself sit
    // on a number that is to be handed on, so it moves away before any dup2 can replace it.
    const int base = std::max({ plan.handed_base, error_fd + 1, program_fd + 1 });
    const int moved_error = ::fcntl(error_fd, F_DUPFD_CLOEXEC, base);
    if (moved_error < 0)
        return -1;
    if (program_fd >= 0) {
        program_fd = ::fcntl(program_fd, F_DUPFD_CLOEXEC, base);
        if (program_fd < 0)
            return -1;
    }
    // Copies first, so that no number overwrites a source still needed.
    for (size_t i = 0; i < plan.handed_sources.size(); ++i) {
        // With source 3 going to 4 and source 4 going to 3, a direct dup2 would replace 4 before
        // it had been copied.
        plan.handed_copies[i] = ::fcntl(plan.handed_sources[i], F_DUPFD_CLOEXEC, base);
        if (plan.handed_copies[i] < 0)
            return -1;
    }
    for (size_t i = 0; i < plan.handed_copies.size(); ++i) {
        // dup2 leaves the new number without close-on-exec, so it survives the exec while the copy
        // does not. The two can never be equal, as copies start at base; a dup2 onto itself would
        // keep the flag.
        if (::dup2(plan.handed_copies[i], plan.handed_numbers[i]) < 0)
            return -1;
    }
    return moved_error;
}

// Closes first to last, both included. An empty range is normal: neighbouring handed numbers such
// as 4 and 5 leave nothing between them. Where the close_range call fails, for instance on a
// kernel without it, the loop does the work.
void close_fds_from(int first, int last)
{
    if (first > last)
        return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, unsigned(first), unsigned(last), 0u) == 0)
        return;
#endif
    for (int fd = first; fd <= last; ++fd)
        ::close(fd);
}

// Reads one value from a pipe, retrying on signals. Returns the bytes read.
ssize_t read_fully(int fd, void* buffer, size_t length)
{
    // A count below length means end of file or an error, so callers compare the result with the
    // size they asked for.
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::read(fd, static_cast<char*>(buffer) + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    return ssize_t(done);
}

void write_fully(int fd, const void* buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, static_cast<const char*>(buffer) + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

// The child's side, after fork: waits for the gate (when there is one),
// makes itself a clean process and executes. On failure the errno goes to
// `error_fd` and the child ends with 127.
[[noreturn]] void become_program(const ChildPlan& plan, int gate_fd, int gate_write_fd, int error_fd)
{
    if (gate_write_fd >= 0)
        ::close(gate_write_fd); // or our own copy would keep the gate from ever closing
    if (gate_fd >= 0) {
        char go = 0;
        // End of file instead of the byte means the starter gave up or died before it opened the
        // gate; the program then never runs.
        if (read_fully(gate_fd, &go, 1) != 1)
            ::_exit(127);
    }

    // Ignored signals and the blocked mask both pass through exec, so the program would inherit
    // the starter's settings without this reset. SIGKILL and SIGSTOP are skipped because their
    // action cannot be changed.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP)
            ::sigaction(sig, &default_action, nullptr);
    }
    // Unblocked only after the handlers are gone, so a signal that reached the child meanwhile
    // cannot run one of the starter's handlers here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int err = 0;
    // From here on the first error is kept in err and the later steps are skipped, so the errno
    // reported belongs to the step that failed.
    if (plan.new_session && ::setsid() < 0)
        err = errno;
    if (!err && plan.end_with_parent) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The kernel signals only a parent's death that comes after the prctl. One that came
        // before it shows as a changed parent pid.
        if (::getppid() != plan.parent)
            ::_exit(127); // the starter is already gone
    }
    if (!err && ::dup2(plan.null_fd, STDIN_FILENO) < 0)
        err = errno;
    // A negative number leaves the stream as it was inherited; the same holds for standard error
    // below.
    if (!err && plan.output_fd >= 0 && ::dup2(plan.output_fd, STDOUT_FILENO) < 0)
        err = errno;
    if (!err && plan.error_output_fd >= 0 && ::dup2(plan.error_output_fd, STDERR_FILENO) < 0)
        err = errno;
    if (!err && plan.change_identity) {
        // Groups first: once the uid is given up, nothing else may change.
        if (::setgroups(plan.groups.size(), plan.groups.data()) != 0 || ::setgid(plan.gid) != 0
            || ::setuid(plan.uid) != 0)
            err = errno;
    }
    // Entered as the program's own identity, so that its rights count.
    if (!err && plan.working_folder && ::chdir(plan.working_folder) != 0)
        err = errno;
    if (!err) {
        int program_fd = plan.program_fd;
        const int placed_error = place_handed_descriptors(plan, error_fd, program_fd);
        if (placed_error < 0) {
            err = errno;
        } else {
            error_fd = placed_error;
            // Only the standard streams, the handed descriptors, the error
            // pipe (close-on-exec) and a program's own descriptor stay; the
            // last two lie above every handed number.
            int next = 3;
            // Handed numbers 4 and 6: this closes 3, then 5, and leaves next at 7.
            for (int number : plan.handed_numbers) {
                close_fds_from(next, number - 1);
                next = number + 1;
            }
            // Two descriptors are spared above the handed numbers, in either order. Without a
            // program descriptor low and high are both the error pipe, and the middle range is
            // empty.
            const int low = program_fd < 0 ? error_fd : std::min(error_fd, program_fd);
            const int high = std::max(error_fd, program_fd);
            close_fds_from(next, low - 1);
            close_fds_from(low + 1, high - 1);
            close_fds_from(high + 1, plan.highest_fd);
            if (program_fd >= 0) {
                // A script's interpreter opens the script through this descriptor after the exec,
                // so it must stay open then; a binary no longer needs it.
                if (::fcntl(program_fd, F_SETFD, plan.keep_program_fd ? 0 : FD_CLOEXEC) == 0)
                    ::fexecve(program_fd, plan.argv.data(), plan.env);
            } else {
                ::execve(plan.program, plan.argv.data(), plan.env);
            }
            // Exec returns only when it fails, so reaching this line is itself the failure.
            err = errno;
        }
    }
    // The caller's exec_outcome reads this number. _exit rather than exit, so that the starter's
    // exit handlers and buffered output are not run a second time in the child.
    write_fully(error_fd, &err, sizeof err);
    ::_exit(127);
}

// Only the arrival of one byte counts; the child does not look at its value.
Status open_gate(int gate_fd)
{
    char go = 1;
    ssize_t n;
    do
        n = ::write(gate_fd, &go, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1)
        return Error::from_errno("release the started program");
    return {};
}

// Any error other than an interrupted call ends the loop, so a pid that is not our child does not
// hang it.
void reap(pid_t pid)
{
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
}

// After the gate: EOF on the error pipe means the program runs; an errno means it could not be executed.
Status exec_outcome(int error_fd, const std::string& program)
{
    // Blocks until the child executes, reports or dies. Our own write end must be closed before
    // the call, or the end of file would never come.
    int err = 0;
    ssize_t n = read_fully(error_fd, &err, sizeof err);
    if (n == 0)
        return {};
    if (n != ssize_t(sizeof err))
        return make_error(ErrorCode::Io, "start " + program + ": the program ended before it ran");
    return Error::from_errno("start " + program, err);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Close-on-exec is what makes the error pipe work: a successful exec closes the child's write end,
// and that is the sign of success. It also keeps pipe ends from staying open in programs started
// meanwhile by other threads.
Result<Pipe> make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return Error::from_errno("pipe");
    return Pipe { UniqueFd(fds[0]), UniqueFd(fds[1]) };
}

int exit_status_of(int status)
{
    // The shell's convention: exit(3) gives 3, an end by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

std::vector<std::string> clean_environment()
{
    // Nothing of the caller's environment is taken over. Outside production the machine root is
    // added, so that a started program is told the same root as ours.
    std::vector<std::string> environment { "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" };
    if (!machine().is_production())
        environment.push_back(std::string(kMachineRootVariable) + "=" + machine().root);
    return environment;
}

Result<ProcessStart> session_process_start(uint32_t session, std::string program, std::vector<std::string> arguments)
{
    // A session without a usable environment fails here, before anything is started. Setting
    // start.session below is what later makes the launch wait at the gate.
    auto environment = session_start_environment(session);
    if (!environment.ok())
        return environment.error();
    ProcessStart start;
    start.program = std::move(program);
    start.arguments = std::move(arguments);
    start.environment = std::move(*environment);
    start.session = session;
    return start;
}

// Returns once the program has been executed or has failed to. The pid is our child, and whoever
// gets it must wait for it, or it stays a zombie after its end.
Result<pid_t> spawn_process(const ProcessStart& start)
{
    UniqueFd null_fd;
    auto plan = plan_child(start, null_fd);
    if (!plan.ok())
        return plan.error();
    auto errors = make_pipe();
    if (!errors.ok())
        return errors.error();
    std::optional<Pipe> gate;
    if (start.session) {
        auto made = make_pipe();
        if (!made.ok())
            return made.error();
        gate = std::move(*made);
    }

    pid_t pid = ::fork();
    if (pid < 0)
        return Error::from_errno("fork");
    // become_program never returns, so the child cannot run on into the parent's code below.
    if (pid == 0)
        become_program(*plan, gate ? gate->read.get() : -1, gate ? gate->write.get() : -1, errors->write.get());

    // Must come before exec_outcome, which waits for the last write end to close.
    errors->write.reset();
    if (gate) {
        gate->read.reset();
        // The child is still held at the gate, so the program cannot run before its session is on
        // record.
        auto recorded = record_launch_session(pid, *start.session);
        if (!recorded.ok()) {
            ::kill(pid, SIGKILL);
            reap(pid);
            return recorded.error();
        }
        auto opened = open_gate(gate->write.get());
        gate->write.reset();
        if (!opened.ok()) {
            ::kill(pid, SIGKILL);
            reap(pid);
            return opened.error();
        }
    }
    auto outcome = exec_outcome(errors->read.get(), start.program);
    if (!outcome.ok()) {
        // The failed child has ended, or is about to, with 127. Its pid is not handed out, so it
        // has to be reaped here.
        reap(pid);
        return outcome.error();
    }
    return pid;
}

namespace {

// pread leaves the file offset alone, which matters because the descriptor is the caller's and is
// read again by the exec. A file shorter than two bytes is no script.
bool is_script(int fd)
{
    char start[2] = {};
    ssize_t n;
    do
        n = ::pread(fd, start, sizeof start, 0);
    while (n < 0 && errno == EINTR);
    return n == 2 && start[0] == '#' && start[1] == '!';
}

Result<pid_t> detach(const ProcessStart& given, int program_fd)
{
    // Works on a copy, since two settings are overruled. The program's parent here is the
    // short-lived middle child, so the parent check in become_program would compare with the wrong
    // pid and end it.
    ProcessStart start = given;
    start.group = ProcessGroup::NewSession;
    start.parent_death = ParentDeath::Ignore;

    UniqueFd null_fd;
    auto plan = plan_child(start, null_fd);
    if (!plan.ok())
        return plan.error();
    if (program_fd >= 0) {
        plan->program_fd = program_fd;
        plan->keep_program_fd = is_script(program_fd);
    }
    auto errors = make_pipe();
    auto pids = make_pipe();
    auto gate = make_pipe();
    if (!errors.ok() || !pids.ok() || !gate.ok())
        return Error::from_errno("pipe");

    // An intermediate child starts the program and ends at once, so the
    // program belongs to the system's reaper, never to us.
    pid_t middle = ::fork();
    if (middle < 0)
        return Error::from_errno("fork");
    if (middle == 0) {
        pid_t program = ::fork();
        if (program == 0)
            become_program(*plan, gate->read.get(), gate->write.get(), errors->write.get());
        // Only the middle child learns the program's pid, so it passes it on by pipe. A failed
        // fork sends -1, which the caller's test for pid <= 0 catches.
        write_fully(pids->write.get(), &program, sizeof program);
        ::_exit(program < 0 ? 1 : 0);
    }

    errors->write.reset();
    pids->write.reset();
    gate->read.reset();
    int status = 0;
    // The middle child ends without waiting for the program, so this is short, and its copies of
    // the pipe ends are closed afterwards.
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) { }
    pid_t pid = -1;
    if (read_fully(pids->read.get(), &pid, sizeof pid) != ssize_t(sizeof pid) || pid <= 0)
        return make_error(ErrorCode::Io, "start " + start.program + ": could not detach it");

    // The gate is used here even without a session: an early return closes its write end, and the
    // waiting program ends without having run.
    if (start.session) {
        auto recorded = record_launch_session(pid, *start.session);
        if (!recorded.ok()) {
            ::kill(pid, SIGKILL);
            // There is no reap as in spawn_process, because the program is not our child.
            return recorded.error();
        }
    }
    KOV_TRY(open_gate(gate->write.get()));
    gate->write.reset();
    KOV_TRY(exec_outcome(errors->read.get(), start.program));
    return pid;
}

} // namespace

Result<pid_t> start_detached(const ProcessStart& start)
{
    return detach(start, -1);
}

// The program comes from the open descriptor, not looked up again by path. start.program must
// still be an absolute path: it becomes argv[0] and the name in error messages.
Result<pid_t> start_detached(int program_fd, const ProcessStart& start)
{
    if (program_fd < 0)
        return make_error(ErrorCode::InvalidArgument, "no program to start");
    return detach(start, program_fd);
}

StartedProcess::StartedProcess(pid_t pid)
    : m_pid(pid)
{
}

// The source is left with pid -1, so its destructor reaps nothing and only one object ever waits
// for the process.
StartedProcess::StartedProcess(StartedProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_status(std::exchange(other.m_status, std::nullopt))
{
}

StartedProcess& StartedProcess::operator=(StartedProcess&& other) noexcept
{
    if (this != &other) {
        m_pid = std::exchange(other.m_pid, -1);
        m_status = std::exchange(other.m_status, std::nullopt);
    }
    return *this;
}

StartedProcess::~StartedProcess()
{
    // One that has ended by now is reaped; one still running is left alone.
    if (m_pid > 0 && !m_status)
        (void)collect(WNOHANG);
}

// Every wait of the class ends here. A process can be reaped only once, so the first result is
// kept in m_status and given again on later calls. Options 0 blocks; WNOHANG gives TimedOut while
// the program runs.
Result<int> StartedProcess::collect(int options)
{
    if (m_status)
        return *m_status;
    if (m_pid <= 0)
        return make_error(ErrorCode::InvalidArgument, "no process was started");
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(m_pid, &status, options);
        if (done == m_pid) {
            m_status = exit_status_of(status);
            return *m_status;
        }
        if (done == 0)
            return make_error(ErrorCode::TimedOut, "the program still runs");
        if (errno != EINTR)
            return Error::from_errno("wait for " + std::to_string(m_pid));
    }
}

Result<int> StartedProcess::wait()
{
    return collect(0);
}

Result<int> StartedProcess::wait_for(Millis timeout)
{
    // The deadline is fixed once, so retries after a signal do not lengthen the wait.
    auto end = std::chrono::steady_clock::now() + current_clock().real_timeout(timeout);
#ifdef SYS_pidfd_open
    if (!m_status && m_pid > 0) {
        UniqueFd pidfd(int(::syscall(SYS_pidfd_open, m_pid, 0)));
        if (pidfd.valid()) {
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
                pollfd item { pidfd.get(), POLLIN, 0 };
                // Clamped at both ends: 20 ms past the deadline would be -20, which poll takes as
                // waiting for ever, and a very long wait would not fit an int.
                int ready = ::poll(&item, 1, int(std::max<long long>(0, std::min<long long>(left.count(), INT_MAX))));
                if (ready < 0 && errno == EINTR)
                    continue;
                // A pidfd turns readable when its process ends, so this blocking collect returns
                // at once.
                if (ready > 0)
                    return collect(0);
                // After a timeout or a poll error one last look is taken, so an end at the very
                // deadline still counts.
                return collect(WNOHANG);
            }
        }
    }
#endif
    // The way without a pidfd looks every 5 ms. It looks before it tests the deadline, so a
    // timeout of 0 still finds a program that has ended.
    for (;;) {
        auto result = collect(WNOHANG);
        if (result.ok() || result.error().code != ErrorCode::TimedOut || std::chrono::steady_clock::now() >= end)
            return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Sends the signal only; a wait must follow to reap the process. Once m_status is set the pid is
// given back to the system and may name another process, so no signal is sent.
Status StartedProcess::terminate()
{
    if (m_pid <= 0)
        return make_error(ErrorCode::InvalidArgument, "no process was started");
    if (m_status)
        return {};
    if (::kill(m_pid, SIGKILL) != 0)
        return Error::from_errno("terminate " + std::to_string(m_pid));
    return {};
}

// Like terminate, but with SIGTERM, which the program may handle or ignore; success means only
// that the signal was sent.
Status StartedProcess::request_end()
{
    if (m_pid <= 0)
        return make_error(ErrorCode::InvalidArgument, "no process was started");
    if (m_status)
        return {};
    if (::kill(m_pid, SIGTERM) != 0)
        return Error::from_errno("end " + std::to_string(m_pid));
    return {};
}

Result<StartedProcess> start_process(const ProcessStart& start)
{
    auto pid = spawn_process(start);
    if (!pid.ok())
        return pid.error();
    return StartedProcess(*pid);
}

// Lets the kernel answer: a child takes on the identity and tries chdir, so every folder on the
// way and the user's groups count. The child's exit status carries the answer: 0 may enter, 1 may
// not, 2 could not take the identity.
Result<bool> may_enter_folder(const ProcessIdentity& identity, const std::string& folder)
{
    auto caller = current_identity();
    if (!caller.ok() || !caller->is_root())
        return make_error(ErrorCode::AccessDenied, "only root asks what another user may enter");
    // Everything the child uses is ready before fork.
    const std::vector<gid_t> groups = identity.groups;
    const char* path = folder.c_str();
    pid_t pid = ::fork();
    if (pid < 0)
        return Error::from_errno("fork");
    if (pid == 0) {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(identity.gid) != 0 || ::setuid(identity.uid) != 0)
            ::_exit(2);
        ::_exit(::chdir(path) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return Error::from_errno("wait for the folder check");
    }
    // A child ended by a signal gave no answer either, so this is an error and not a "no".
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 2)
        return make_error(ErrorCode::Io, "the folder check could not take uid " + std::to_string(identity.uid));
    return WEXITSTATUS(status) == 0;
}

// Waits without a time limit. A program that ran and failed is still an ok result holding its
// non-zero status; an error means it could not be started or waited for.
Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& arguments)
{
    ProcessStart start;
    start.program = program;
    start.arguments = arguments;
    auto started = start_process(start);
    if (!started.ok())
        return started.error();
    return started->wait();
}

} // namespace kov::platform
