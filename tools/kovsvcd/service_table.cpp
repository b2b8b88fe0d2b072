/*
 * Keeps one entry per service, keyed by upper-cased name, and moves it through starting, running,
 * stopping and restarting. A start reads the recorded definition, starts the dependencies, spawns
 * the program and writes a record of its process, which adopt_running reads in a later supervisor.
 * The service's connection is tied to its entry by attach, and its reports then update the status
 * that clients are given. The end of a process clears the entry and may set a restart time.
 * Deadlines take effect through run_due, so the caller has to call it by the time next_deadline
 * names.
 */
#include "tools/kovsvcd/service_table.h"

#include "platform/event_log.h"
#include "platform/name_case.h"
#include "platform/process_launch.h"
#include "platform/process_stamp.h"
#include "platform/service_definitions.h"
#include "platform/service_protocol.h"

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kov::supervisor {

using namespace kov::platform;

namespace {

constexpr char kEventSource[] = "kovsvcd";
constexpr uint32_t kServiceEndedEvent = 7031;
// Used both when the program cannot be spawned and when its process ends before it reported that
// it runs.
constexpr uint32_t kServiceStartFailedEvent = 7000;
constexpr uint32_t kServiceTakenOverEvent = 7036;
// The service asked for has depth 0, so a chain may go 16 dependencies below it; the next level is
// refused.
constexpr int kDeepestDependency = 16;
// What of a service's output its failure report quotes.
constexpr size_t kQuotedLines = 5;
// Limits what is read back from an output file of any size; the last kQuotedLines lines are then
// taken from this piece.
constexpr off_t kQuotedBytes = 4096;
// Records and output files share one folder, and adopt_running tells them apart by this ending.
constexpr char kRecordSuffix[] = ".pid";
constexpr char kOutputSuffix[] = ".output";

// The last lines a service wrote to its output file, joined with " | ".
std::string last_lines(const std::string& path)
{
    // An output file that is missing or cannot be opened gives an empty text, and the failure
    // report then leaves the quote out.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return {};
    off_t size = ::lseek(fd.get(), 0, SEEK_END);
    // With a file of 10000 bytes reading starts at 5904; a file of 4096 bytes or fewer is read
    // from its beginning.
    off_t from = size > kQuotedBytes ? size - kQuotedBytes : 0;
    std::string tail(size_t(size - from), '\0');
    ssize_t n = ::pread(fd.get(), tail.data(), tail.size(), from);
    tail.resize(n > 0 ? size_t(n) : 0);
    std::vector<std::string> lines;
    // When the piece holds no line break at all, find gives npos, and npos + 1 wraps to 0: the
    // whole piece is then quoted as one line.
    size_t start = from > 0 ? tail.find('\n') + 1 : 0; // a cut first line is no line
    while (start < tail.size()) {
        size_t end = tail.find('\n', start);
        std::string line = tail.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty())
            lines.push_back(line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    std::string joined;
    // With 8 lines the loop starts at index 3 and quotes the last five; with 5 or fewer it starts
    // at 0.
    for (size_t i = lines.size() > kQuotedLines ? lines.size() - kQuotedLines : 0; i < lines.size(); ++i)
        joined += (joined.empty() ? "" : " | ") + lines[i];
    return joined;
}

bool ends_with(const std::string& text, std::string_view end)
{
    // The size is compared first because the subtraction would wrap around for a text shorter than
    // the ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

SteadyTime now() { return current_clock().steady_now(); }

// Event 0 means the text goes to stderr alone; another number also reports it to the event log.
void note(const std::string& text, EventType type = EventType::Information, uint32_t event = 0)
{
    std::fprintf(stderr, "kovsvcd: %s\n", text.c_str());
    if (event != 0)
        (void)report_event(kEventSource, event, text, type);
}

} // namespace

ServiceTable::ServiceTable(ControlSender send_control)
    : m_send_control(std::move(send_control))
{
}

// Upper-casing the key makes the lookup ignore case, as the writes to m_entries do. The pointer
// must not be used after the entry is erased, which process_ended does for removed services.
ServiceTable::Entry* ServiceTable::find(const std::string& name)
{
    auto found = m_entries.find(upper_cased(name));
    return found == m_entries.end() ? nullptr : &found->second;
}

// An ended service keeps its entry with pid 0, so callers must pass the pid of a real process.
ServiceTable::Entry* ServiceTable::find_by_pid(pid_t pid)
{
    for (auto& [key, entry] : m_entries) {
        if (entry.pid == pid)
            return &entry;
    }
    return nullptr;
}

// Entries without a connection hold -1 here, so callers must pass a valid descriptor.
ServiceTable::Entry* ServiceTable::find_by_fd(int fd)
{
    for (auto& [key, entry] : m_entries) {
        if (entry.control_fd == fd)
            return &entry;
    }
    return nullptr;
}

// Refuses while stop_all is in force, since a service started then would miss the round of stop
// requests.
Result<ServiceStatus> ServiceTable::start(const std::string& name)
{
    if (m_stopping_all)
        return make_error(ErrorCode::Busy, "the service manager is stopping every service");
    return start_with_dependencies(name, 0);
}

// Starts the dependencies depth first, then the service itself. It returns once the process
// exists, with the state StartPending; Running comes later through report.
Result<ServiceStatus> ServiceTable::start_with_dependencies(const std::string& name, int depth)
{
    // A circle is not noticed by the pid check below, because no service in it has a process until
    // its dependencies are done. The depth is what ends the recursion.
    if (depth > kDeepestDependency)
        return make_error(ErrorCode::InvalidArgument, "the dependencies of \"" + name + "\" go round in a circle");
    auto config = read_service(name);
    if (!config.ok())
        return config.error();
    Entry* entry = find(config->name);
    // A service that reported Stopped still blocks a new start until its process has ended, so
    // that two processes never share one entry.
    if (entry && entry->pid > 0)
        return make_error(ErrorCode::AlreadyExists,
            "the service \"" + config->name + "\" " + (entry->reported_stopped ? "is still ending" : "is running"));

    for (const auto& dependency : config->dependencies) {
        if (equal_without_case(dependency, kAlwaysRunningService))
            continue;
        Entry* needed = find(dependency);
        // A dependency counts as met once it has a process; its Running report is not waited for.
        if (needed && needed->pid > 0)
            continue;
        auto started = start_with_dependencies(dependency, depth + 1);
        if (!started.ok())
            return make_error(started.error().code,
                "the service \"" + config->name + "\" depends on \"" + dependency + "\": " + started.error().message);
    }

    ProcessStart start;
    start.program = config->binary_path;
    start.arguments = config->arguments;
    start.environment = clean_environment();
    start.session = 0;
    start.working_folder = "/";
    start.group = ProcessGroup::NewSession;
    // A service outlives a supervisor that dies: the next one takes it over.
    // Its output goes to a file of its own, which outlives both.
    UniqueFd output(::open(output_path(config->name).c_str(),
        O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Opening the file emptied it, so a later failure report quotes this run and not an earlier
    // one.
    start.standard_output = output.get();
    start.standard_error = output.get();
    auto pid = spawn_process(start);
    if (!pid.ok()) {
        note("the service " + config->name + " could not start: " + pid.error().message, EventType::Error,
            kServiceStartFailedEvent);
        return pid.error();
    }

    // The entry is replaced after the spawn succeeded, so a failed spawn leaves the old one as it
    // was. A blank Entry drops flags of the last run such as stop_requested and reported_stopped,
    // while the failure count is carried over: after two failures the next one is reported as the
    // third.
    Entry& started = m_entries[upper_cased(config->name)];
    uint32_t failures = started.failures;
    started = Entry {};
    started.name = config->name;
    started.pid = *pid;
    started.failures = failures;
    started.status.state = ServiceState::StartPending;
    started.status.pid = *pid;
    write_record(started);
    note("started " + config->name + " (" + std::to_string(*pid) + ")");
    return started.status;
}

void ServiceTable::start_automatic()
{
    auto services = recorded_services();
    if (!services.ok()) {
        note("cannot read the services: " + services.error().message, EventType::Error, kServiceStartFailedEvent);
        return;
    }
    // Services that already have a process are passed over, so this can be called again at any
    // time to start the rest. One failure does not keep the others from being started.
    for (const auto& config : *services) {
        if (config.start_type != ServiceStartType::Automatic)
            continue;
        Entry* entry = find(config.name);
        if (entry && entry->pid > 0)
            continue;
        (void)start(config.name); // a failure is noted where it happens
    }
}

Result<ServiceStatus> ServiceTable::status(const std::string& name)
{
    // A removed service is gone for its clients, even while its process ends.
    auto config = read_service(name);
    if (!config.ok())
        return config.error();
    if (Entry* entry = find(name))
        return entry->status;
    // Installed but without an entry: not started under this supervisor, so the default status
    // stands for it.
    return ServiceStatus {};
}

// Stop succeeds for an installed service that does not run, whereas other controls need a running,
// connected one. The status returned is that of the moment; the service's reaction arrives later
// through report.
Result<ServiceStatus> ServiceTable::control(const std::string& name, uint32_t control)
{
    Entry* entry = find(name);
    if (!entry) {
        auto config = read_service(name);
        if (!config.ok())
            return config.error();
        if (control == control_code(ServiceControl::Stop))
            return ServiceStatus {};
        return make_error(ErrorCode::InvalidArgument, "the service \"" + config->name + "\" is not running");
    }
    // A service that said it stopped takes no more controls, even while its
    // process is still on its way out.
    if (entry->pid <= 0 || entry->reported_stopped) {
        if (control != control_code(ServiceControl::Stop))
            return make_error(ErrorCode::InvalidArgument, "the service \"" + entry->name + "\" is not running");
        entry->restart_at.reset(); // a stopped service waiting for its restart stays stopped
        return entry->status;
    }
    if (control == control_code(ServiceControl::Stop)) {
        request_stop(*entry);
        return entry->status;
    }
    if (entry->control_fd < 0)
        return make_error(ErrorCode::InvalidArgument, "the service \"" + entry->name + "\" takes no controls yet");
    auto sent = m_send_control(entry->control_fd, control);
    if (!sent.ok() && sent.error().code != ErrorCode::Busy)
        return sent.error();
    return entry->status;
}

// Asks over the connection if there is one, otherwise with SIGTERM, and sets the deadline after
// which run_due escalates. The entry must have a process, as its pid goes to kill.
void ServiceTable::request_stop(Entry& entry)
{
    // Set before the process can end, so that process_ended does not count the end as a failure
    // and restart the service.
    entry.stop_requested = true;
    entry.restart_at.reset();
    bool delivered = false;
    if (entry.control_fd >= 0) {
        auto sent = m_send_control(entry.control_fd, control_code(ServiceControl::Stop));
        // A full queue holds stops enough already.
        delivered = sent.ok() || sent.error().code == ErrorCode::Busy;
    }
    // A deadline that is already set stays, so repeated stop requests do not put off the
    // escalation.
    if (!entry.escalate_at)
        entry.escalate_at = now() + platform::system_time_during(kStopGrace);
    // The check of escalations keeps a second request from sending SIGTERM again and moving the
    // SIGKILL deadline.
    if (!delivered && entry.escalations == 0) {
        // A program that takes no controls is asked the Unix way.
        ::kill(entry.pid, SIGTERM);
        entry.escalations = 1;
        entry.escalate_at = now() + platform::system_time_during(kTerminateGrace);
        if (entry.status.state != ServiceState::StopPending)
            entry.status.state = ServiceState::StopPending;
    }
}

// Takes one step per missed deadline: SIGTERM first, then SIGKILL after kTerminateGrace. A stop
// that began with SIGTERM in request_stop has escalations at 1 and goes straight to SIGKILL.
void ServiceTable::escalate(Entry& entry)
{
    if (entry.escalations == 0) {
        note("the service " + entry.name + " did not stop in time; sending SIGTERM");
        ::kill(entry.pid, SIGTERM);
        entry.escalations = 1;
        entry.escalate_at = now() + platform::system_time_during(kTerminateGrace);
    } else {
        note("the service " + entry.name + " did not end; sending SIGKILL");
        ::kill(entry.pid, SIGKILL);
        entry.escalations = 2;
        // Nothing stronger is left to send, so no deadline remains and run_due leaves the entry
        // alone until the process ends.
        entry.escalate_at.reset();
    }
}

// Ties a connection to the entry whose process has this pid and returns the service's name. A
// process takes one connection at a time: a second is refused until detach.
Result<std::string> ServiceTable::attach(pid_t pid, int fd)
{
    Entry* entry = find_by_pid(pid);
    if (!entry || entry->control_fd >= 0)
        return make_error(ErrorCode::AccessDenied, "process " + std::to_string(pid) + " is no service started here");
    entry->control_fd = fd;
    // A stop asked for before the service could hear it is passed on now.
    if (entry->stop_requested && entry->escalations == 0)
        (void)m_send_control(fd, control_code(ServiceControl::Stop));
    return entry->name;
}

// Losing the connection does not end the service: the process stays in the table, and a later stop
// falls back to SIGTERM.
void ServiceTable::detach(int fd)
{
    if (Entry* entry = find_by_fd(fd))
        entry->control_fd = -1;
}

// Takes over what the service says about itself; a report on a descriptor that belongs to no entry
// is dropped.
void ServiceTable::report(int fd, ServiceState state, uint32_t exit_code, uint32_t check_point, Millis wait_hint)
{
    Entry* entry = find_by_fd(fd);
    if (!entry)
        return;
    entry->status.state = state;
    entry->status.exit_code = exit_code;
    entry->status.check_point = check_point;
    entry->status.wait_hint = wait_hint;
    if (state == ServiceState::Running)
        entry->reported_running = true;
    if (state == ServiceState::Stopped) {
        // Stopped is stopped, even while the process is on its way out; one
        // that stays is ended as an unobeyed stop is.
        entry->reported_stopped = true;
        // Clients see no pid from here on, but entry->pid stays, since escalate and process_ended
        // still need it.
        entry->status.pid = 0;
        if (!entry->escalate_at)
            entry->escalate_at = now() + platform::system_time_during(kStopGrace);
    }
}

// Clears the entry, then decides whether the end was a failure and whether to restart. The wait
// status is absent when it could not be collected, and the exit status is then given as unknown.
void ServiceTable::process_ended(pid_t pid, std::optional<int> wait_status)
{
    Entry* entry = find_by_pid(pid);
    if (!entry)
        return;
    std::optional<uint32_t> ended_with;
    // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 128 + 9 = 137, as shells count
    // it.
    if (wait_status)
        ended_with = WIFEXITED(*wait_status) ? uint32_t(WEXITSTATUS(*wait_status)) : 128u + uint32_t(WTERMSIG(*wait_status));
    std::string status_text = ended_with ? "exit status " + std::to_string(*ended_with) : "exit status unknown";
    // Read before the fields are cleared below. Even an exit with status 0 is a failure if nobody
    // asked for the stop and the service did not report Stopped.
    bool failed = !entry->stop_requested && !entry->reported_stopped;
    bool was_running = entry->reported_running;

    std::string name = entry->name;
    // The code the service reported with Stopped wins over that of its process; with neither known
    // it is 1.
    uint32_t exit_code = entry->reported_stopped ? entry->status.exit_code : ended_with.value_or(1);
    entry->pid = 0;
    entry->control_fd = -1;
    entry->escalate_at.reset();
    entry->escalations = 0;
    entry->reported_running = false;
    entry->watch.reset();
    entry->status = ServiceStatus {};
    entry->status.exit_code = exit_code;
    ::unlink(record_path(name).c_str());
    note("the service " + name + " (" + std::to_string(pid) + ") ended with " + status_text);

    // Read afresh, so the restart follows the definition as it is now and not as it was at the
    // start.
    auto config = read_service(name);
    if (!config.ok()) {
        m_entries.erase(upper_cased(name)); // removed meanwhile: forgotten once it has ended
        return;
    }
    if (!failed)
        return;
    ++entry->failures;
    std::string text = was_running
        ? "The service " + name + " ended unexpectedly (" + status_text + "); it has done so "
            + std::to_string(entry->failures) + " time(s)."
        : "The service " + name + " could not start: it ended with " + status_text + " before it ran.";
    if (config->failure_actions && !m_stopping_all) {
        // Only the time is set here; the start itself happens in run_due.
        entry->restart_at = now() + config->failure_actions->restart_delay;
        text += " It is restarted in " + std::to_string(config->failure_actions->restart_delay.count()) + " ms.";
    }
    if (auto output = last_lines(output_path(name)); !output.empty())
        text += " Its last output: " + output;
    note(text, EventType::Error, was_running ? kServiceEndedEvent : kServiceStartFailedEvent);
}

std::string ServiceTable::record_path(const std::string& name) const
{
    return service_protocol::services_folder() + "/" + upper_cased(name) + kRecordSuffix;
}

std::string ServiceTable::output_path(const std::string& name) const
{
    return service_protocol::services_folder() + "/" + upper_cased(name) + kOutputSuffix;
}

// "NAME PID START" in the root-only services folder, written whole.
void ServiceTable::write_record(const Entry& entry)
{
    // The start time is stored with the pid because the system reuses pids: both together tell the
    // service from a later process with the same number.
    auto stamp = process_stamp_of(entry.pid);
    std::string path = record_path(entry.name);
    // Renaming replaces the record in one step, so a reader never finds half of it. A leftover
    // ending in .pid.new does not match the record ending and is ignored.
    std::string temporary = path + ".new";
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    std::string text = entry.name + " " + std::to_string(entry.pid) + " " + std::to_string(stamp.start_time) + "\n";
    if (!fd.valid() || ::write(fd.get(), text.data(), text.size()) != ssize_t(text.size())
        || ::rename(temporary.c_str(), path.c_str()) != 0) {
        note("cannot record the process of " + entry.name + "; a later service manager cannot take it over");
        ::unlink(temporary.c_str());
    }
}

// Takes over services that an earlier supervisor left running. Each record is removed as it is
// read and written again only if its process is taken over, so stale ones disappear.
void ServiceTable::adopt_running()
{
    std::string folder = service_protocol::services_folder();
    DIR* listing = ::opendir(folder.c_str());
    if (!listing)
        return;
    // The names are collected first because the loop below removes and creates files in the same
    // folder.
    std::vector<std::string> records;
    while (auto* item = ::readdir(listing)) {
        std::string file = item->d_name;
        if (ends_with(file, kRecordSuffix))
            records.push_back(folder + "/" + file);
    }
    ::closedir(listing);

    for (const auto& path : records) {
        // The 255 in the format leaves one byte for the terminating zero.
        char name[256] = {};
        long long pid = 0;
        unsigned long long start_time = 0;
        FILE* file = std::fopen(path.c_str(), "re");
        bool parsed = file && std::fscanf(file, "%255s %lld %llu", name, &pid, &start_time) == 3;
        if (file)
            std::fclose(file);
        ::unlink(path.c_str());
        if (!parsed || pid <= 0)
            continue;
        ProcessStamp stamp { pid_t(pid), start_time };
        auto config = read_service(name);
        if (!config.ok() || find(config->name) || !process_is_running(stamp))
            continue;
        // The process is no child of this supervisor, so it cannot be waited for; the pidfd
        // becomes readable when it ends.
        auto watch = std::make_shared<UniqueFd>(int(::syscall(SYS_pidfd_open, pid_t(pid), 0)));
        // The stamp is compared again after opening: the process may have ended since the first
        // check and its pid gone to another, which the pidfd would then refer to.
        if (!watch->valid() || process_stamp_of(pid_t(pid)) != stamp)
            continue;
        Entry& entry = m_entries[upper_cased(config->name)];
        entry = Entry {};
        entry.name = config->name;
        entry.pid = pid_t(pid);
        entry.watch = watch;
        // Its Running report went to the earlier supervisor; without this, a later crash would be
        // reported as a failed start.
        entry.reported_running = true;
        entry.status.state = ServiceState::Running;
        entry.status.pid = pid_t(pid);
        write_record(entry);
        note("took over " + entry.name + " (" + std::to_string(pid) + "), which runs on from an earlier service manager",
            EventType::Information, kServiceTakenOverEvent);
    }
}

// Pairs each pidfd with its pid for the caller to poll. The descriptors stay owned by the entries,
// and process_ended lets go of them, so the list should be fetched anew after that.
std::vector<std::pair<int, pid_t>> ServiceTable::watched_processes() const
{
    std::vector<std::pair<int, pid_t>> watched;
    for (const auto& [key, entry] : m_entries) {
        if (entry.pid > 0 && entry.watch)
            watched.emplace_back(entry.watch->get(), entry.pid);
    }
    return watched;
}

// Asks every service to stop without waiting; has_processes tells when the last one is gone. The
// flag is set first and also keeps process_ended from planning restarts.
void ServiceTable::stop_all()
{
    m_stopping_all = true;
    for (auto& [key, entry] : m_entries) {
        entry.restart_at.reset();
        if (entry.pid > 0)
            request_stop(entry);
    }
}

// Allows starts again; restarts that stop_all cancelled do not come back by themselves.
void ServiceTable::resume()
{
    m_stopping_all = false;
}

bool ServiceTable::has_processes() const
{
    for (const auto& [key, entry] : m_entries) {
        if (entry.pid > 0)
            return true;
    }
    return false;
}

// Carries out the escalations and restarts whose time has come. A call before anything is due
// changes nothing.
void ServiceTable::run_due()
{
    SteadyTime current = now();
    // Restarts wait until the loop is over, because a start can add entries, its dependencies
    // among them, to the map being walked.
    std::vector<std::string> restarts;
    for (auto& [key, entry] : m_entries) {
        if (entry.pid > 0 && entry.escalate_at && *entry.escalate_at <= current)
            escalate(entry);
        if (entry.pid <= 0 && entry.restart_at && *entry.restart_at <= current) {
            entry.restart_at.reset();
            restarts.push_back(entry.name);
        }
    }
    for (const auto& name : restarts) {
        auto config = read_service(name);
        if (!config.ok() || !config->failure_actions)
            continue; // removed, or no longer to be restarted
        auto started = start(name);
        if (!started.ok() && started.error().code != ErrorCode::AlreadyExists) {
            // Tried again after the same delay, as long as the actions say so.
            if (Entry* entry = find(name); entry && !m_stopping_all)
                entry->restart_at = now() + config->failure_actions->restart_delay;
        }
    }
}

// Gives the earliest time at which run_due has work, or nothing when no deadline is set. It may
// lie in the past, which means the work is due now.
std::optional<SteadyTime> ServiceTable::next_deadline() const
{
    std::optional<SteadyTime> next;
    auto consider = [&](const std::optional<SteadyTime>& when) {
        if (when && (!next || *when < *next))
            next = when;
    };
    for (const auto& [key, entry] : m_entries) {
        // Mirrors run_due: escalation matters while there is a process, restart once there is
        // none. Counting a deadline that run_due would pass over could wake the caller again and
        // again for nothing.
        if (entry.pid > 0)
            consider(entry.escalate_at);
        else
            consider(entry.restart_at);
    }
    return next;
}

} // namespace kov::supervisor
