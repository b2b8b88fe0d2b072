// The dialer on pppd. The entries are the peers files in `ppp_peers`; a dial
// runs `pppd_program` with "updetach", so that pppd ends once the link is up
// (a detached pppd keeps it) or with its failure status, which is the dial's
// result. The link's pid file "ppp-kovra-<entry>.pid" in `ppp_pid_folder` is
// its handle, trusted only for a live root process of `pppd_program` whose
// command line carries the link's name, checked on a pidfd taken first, so a
// reused pid or a look-alike process is never joined or signalled.
//
// pppd reads a peers file as root and runs its "connect" command as root:
// the program, the peers folder, each entry file and the pid folder are used
// only when root owns them and nobody else may write them.
#include "platform/dialer_backends.h"

#include "platform/component.h"
#include "platform/paths.h"
#include "platform/process_launch.h"
#include "platform/profile.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <optional>
#include <vector>

namespace kov::platform {

namespace {

constexpr Millis kEndPollStep { 10 };

bool trusted_status(const struct stat& info)
{
    return info.st_uid == 0 && !(info.st_mode & S_IWOTH) && (!(info.st_mode & S_IWGRP) || info.st_gid == 0);
}

// A file or folder named by the profile, checked by the rule above.
Status check_trusted(const std::string& path, bool folder, const std::string& what)
{
    struct stat info;
    if (path.empty() || ::stat(path.c_str(), &info) != 0)
        return Error::from_errno(what + " " + path);
    if ((folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) || !trusted_status(info))
        return make_error(ErrorCode::AccessDenied,
            what + " " + path + " ignored: it must be owned by root and writable by nobody else");
    return {};
}

std::string pid_folder()
{
    if (!profile().ppp_pid_folder.empty())
        return profile().ppp_pid_folder;
    struct stat info;
    return ::stat("/run/pppd", &info) == 0 && S_ISDIR(info.st_mode) ? "/run/pppd" : "/run";
}

std::string pid_file_name(const std::string& entry)
{
    return "ppp-" + dial_link_name(entry) + ".pid";
}

// Whether the entry's peers file in the (trusted) peers folder may be read by
// pppd: a plain file of root's that nobody else may write.
bool trusted_entry_file(int peers, const std::string& name)
{
    struct stat info;
    return ::fstatat(peers, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)
        && trusted_status(info);
}

std::string read_small_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A live pppd that carries the entry's link, held by its pidfd.
struct LinkProcess {
    UniqueFd pidfd;
    pid_t pid { 0 };
};

bool pidfd_alive(int pidfd)
{
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

bool runs_as_root(pid_t pid)
{
    std::istringstream status(read_small_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream ids(line.substr(4));
            long real = -1, effective = -1;
            ids >> real >> effective;
            return real == 0 && effective == 0;
        }
    }
    return false;
}

bool runs_file(pid_t pid, const std::string& program)
{
    struct stat running, wanted;
    return ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) == 0
        && ::stat(program.c_str(), &wanted) == 0 && running.st_dev == wanted.st_dev && running.st_ino == wanted.st_ino;
}

bool carries_link_name(pid_t pid, const std::string& link)
{
    const std::string cmdline = read_small_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> arguments;
    std::string argument;
    for (char c : cmdline) {
        if (c == '\0') {
            arguments.push_back(argument);
            argument.clear();
        } else {
            argument += c;
        }
    }
    for (size_t at = 0; at + 1 < arguments.size(); ++at) {
        if (arguments[at] == "linkname" && arguments[at + 1] == link)
            return true;
    }
    return false;
}

std::optional<LinkProcess> find_link(const std::string& entry)
{
    const std::string folder = pid_folder();
    if (!check_trusted(folder, true, "ppp pid folder").ok())
        return std::nullopt;
    UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd.valid())
        return std::nullopt;
    UniqueFd file(::openat(folder_fd.get(), pid_file_name(entry).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info;
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || !trusted_status(info))
        return std::nullopt;
    char text[32] {};
    const ssize_t n = ::read(file.get(), text, sizeof text - 1);
    if (n <= 0)
        return std::nullopt;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    if (pid <= 0 || pid > INT32_MAX || (*end != '\n' && *end != '\0'))
        return std::nullopt;

    LinkProcess link { UniqueFd(int(::syscall(SYS_pidfd_open, pid_t(pid), 0))), pid_t(pid) };
    if (!link.pidfd.valid())
        return std::nullopt;
    if (!runs_as_root(link.pid) || !runs_file(link.pid, profile().pppd_program)
        || !carries_link_name(link.pid, dial_link_name(entry)))
        return std::nullopt;
    // Read after the pidfd was taken: still alive means the checks were made
    // on the process it holds, not on a later one under the same pid.
    if (!pidfd_alive(link.pidfd.get()))
        return std::nullopt;
    return link;
}

// Waits, bounded by the end bound through the clock seam, until `ended` says so.
template<typename Ended>
bool wait_for_end(Ended ended)
{
    DialWait wait({ .run = nullptr, .timeout = kDialEndBound });
    for (;;) {
        if (ended())
            return true;
        if (wait.wait(kEndPollStep) != kDialSucceeded)
            return ended();
    }
}

bool pidfd_ended(int pidfd)
{
    pollfd item { pidfd, POLLIN, 0 };
    return ::poll(&item, 1, 0) > 0;
}

Status end_process(const LinkProcess& link, const std::string& entry)
{
    if (::syscall(SYS_pidfd_send_signal, link.pidfd.get(), SIGTERM, nullptr, 0) != 0 && errno != ESRCH)
        return Error::from_errno("end the link of " + entry);
    if (wait_for_end([&] { return pidfd_ended(link.pidfd.get()); }))
        return {};
    component_log("pppd dial-up: the link of " + entry + " (pid " + std::to_string(link.pid)
        + ") did not end on SIGTERM; it is killed");
    (void)::syscall(SYS_pidfd_send_signal, link.pidfd.get(), SIGKILL, nullptr, 0);
    (void)wait_for_end([&] { return pidfd_ended(link.pidfd.get()); });
    return {};
}

// The dial's own pppd, still our child, ended as a link is.
void end_child(StartedProcess& child, const std::string& entry)
{
    (void)child.request_end();
    if (!wait_for_end([&] { return child.wait_for(Millis(0)).ok(); })) {
        component_log("pppd dial-up: the dial of " + entry + " (pid " + std::to_string(child.pid())
            + ") did not end on SIGTERM; it is killed");
        (void)child.terminate();
        (void)child.wait();
    }
}

class PppdDialer final : public Dialer {
protected:
    std::vector<std::string> entries() override
    {
        const std::string& peers = profile().ppp_peers;
        if (auto trusted = check_trusted(peers, true, "ppp peers folder"); !trusted.ok()) {
            component_log("pppd dial-up: " + trusted.error().message);
            return {};
        }
        auto listed = list_folder(peers, "*", ListKind::FilesOnly);
        UniqueFd folder(::open(peers.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!listed || !folder.valid())
            return {};
        std::vector<std::string> names;
        for (const auto& entry : *listed) {
            if (!is_dial_entry_name(entry.name))
                continue;
            if (!trusted_entry_file(folder.get(), entry.name)) {
                component_log("pppd dial-up: the peers file " + peers + "/" + entry.name
                    + " ignored: it must be owned by root and writable by nobody else");
                continue;
            }
            names.push_back(entry.name);
        }
        return names;
    }

    bool link_is_up(int, const std::string& entry) override { return find_link(entry).has_value(); }

    int start_link(int, const std::string& entry, const DialCredentials& credentials, DialWait& wait) override
    {
        const std::string& program = profile().pppd_program;
        for (const Status& trusted : { check_trusted(program, false, "pppd program"),
                 check_trusted(pid_folder(), true, "ppp pid folder") }) {
            if (!trusted.ok()) {
                component_log("pppd dial-up: " + trusted.error().message);
                return kDialCouldNotStart;
            }
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            component_log("pppd dial-up: " + Error::from_errno("pipe").message);
            return kDialCouldNotStart;
        }
        UniqueFd password_read(fds[0]);
        UniqueFd password_write(fds[1]);
        // A password fits the pipe's buffer: written whole before pppd starts.
        const std::string& password = credentials.password;
        if (::write(password_write.get(), password.data(), password.size()) != ssize_t(password.size())) {
            component_log("pppd dial-up: " + Error::from_errno("write the password").message);
            return kDialCouldNotStart;
        }
        password_write.reset();

        ProcessStart start;
        start.program = program;
        start.arguments = pppd_arguments(profile().ppp_peers + "/" + entry, entry, credentials);
        start.environment = clean_environment();
        start.descriptors = { { password_read.get(), kPppdPasswordDescriptor } };
        auto child = start_process(start);
        password_read.reset();
        if (!child) {
            component_log("pppd dial-up: " + child.error().message);
            return kDialCouldNotStart;
        }
        for (;;) {
            auto status = child->wait_for(Millis(0));
            if (!status.ok() && status.error().code != ErrorCode::TimedOut) {
                component_log("pppd dial-up: the dial of " + entry + ": " + status.error().message);
                end_child(*child, entry);
                return kDialCouldNotStart;
            }
            if (status.ok()) {
                if (*status != 0)
                    return *status;
                if (find_link(entry))
                    return kDialSucceeded;
                component_log("pppd dial-up: pppd reported the link of " + entry + " up, but it is not");
                return kDialCouldNotStart;
            }
            if (int stopped = wait.wait(kEndPollStep)) {
                end_child(*child, entry);
                // A pppd that detached meanwhile left a link: ended too.
                if (auto link = find_link(entry))
                    (void)end_process(*link, entry);
                return stopped;
            }
        }
    }

    Status end_link(int, const std::string& entry) override
    {
        auto link = find_link(entry);
        if (!link)
            return {};
        return end_process(*link, entry);
    }
};

} // namespace

std::vector<std::string> pppd_arguments(const std::string& peers_file, const std::string& entry,
    const DialCredentials& credentials)
{
    // Domain and user as one name, so no length limit of a domain field applies;
    // given also when empty, since the record's log-in replaces the entry's.
    const std::string user = credentials.domain.empty() ? credentials.user
                                                        : credentials.domain + "\\" + credentials.user;
    return { "file", peers_file, "user", user, "plugin", "passwordfd.so", "passwordfd",
        std::to_string(kPppdPasswordDescriptor), "linkname", dial_link_name(entry), "updetach" };
}

std::unique_ptr<Dialer> make_pppd_dialer()
{
    return std::make_unique<PppdDialer>();
}

} // namespace kov::platform
