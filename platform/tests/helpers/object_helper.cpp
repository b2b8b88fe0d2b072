// Runs a script of named-object steps given on the command line, one result
// line per step on standard output, so that tests can drive real processes.
//
//   event NAME existing|create [private]        -> created | opened | not-found | denied | error TEXT
//   mutex NAME existing|create [private]        -> as above
//   mapping NAME existing|create SIZE ro|rw [private] -> created SIZE | opened SIZE | ...
//   set NAME | reset NAME | unlock NAME | close NAME  -> ok | error TEXT
//   signal NAME                                 -> ok | error TEXT (signal if it exists)
//   wait NAME[,NAME...] MS|forever              -> signalled INDEX | timeout | error TEXT
//                                                  (a wait that lasted its whole time-out is a
//                                                  time-out, even if the last look found a set:
//                                                  a wake-up was lost)
//   wait-reset NAME[,NAME...] MS|forever        -> the same, resetting the signalled event first
//   lock NAME                                   -> acquired | abandoned | error TEXT
//   instance NAME                               -> acquired | busy | error TEXT
//   write NAME OFFSET TEXT                      -> ok | error TEXT
//   read NAME OFFSET LENGTH                     -> the bytes, '.' for zero
//   say TEXT                                    -> TEXT
//   new-session                                 -> session N | no-session
//   session                                     -> session N
//   remove NAME                                 -> removed | kept (tries to unlink the object's file)
//   remove-file FOLDER FILE                     -> removed | kept (any file of a namespace folder)
//   echo PING PONG STOP                         -> says "echoing", then until STOP is set: waits
//                                                  for PING, resets it, sets PONG
//   hold                                        -> sleeps until killed
//   hold-with-parent                            -> sleeps until killed or its parent ends
//                                                  (for helpers behind a launcher)
// Hostile steps on a file or folder by path, each -> ok | denied | missing | error TEXT:
//   file-create PATH | file-mkdir PATH | file-symlink PATH TARGET
//   file-truncate PATH SIZE | file-write PATH TEXT | file-lock PATH
//   file-bind PATH (a listening socket, kept until the helper ends)
//   file-zero PATH OFFSET LENGTH (writes zero bytes there)
// Hostile steps on the object broker:
//   broker-flood N     -> ok (N connections to the broker, kept until the helper ends)
//   broker-oversize    -> closed | kept (one request larger than any the broker takes)
#include "platform/machine.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/object_broker.h"
#include "platform/session.h"
#include "platform/shared_mapping.h"
#include "platform/single_instance.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <map>
#include <csignal>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace kov::platform;

namespace {

std::map<std::string, NamedEvent> g_events;
std::map<std::string, NamedMutex> g_mutexes;
std::map<std::string, SharedMapping> g_mappings;
std::map<std::string, SingleInstance> g_instances;

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string describe(const Error& error)
{
    switch (error.code) {
    case ErrorCode::NotFound:
        return "not-found";
    case ErrorCode::AccessDenied:
        return "denied";
    case ErrorCode::Busy:
        return "busy";
    default:
        return "error " + error.message;
    }
}

void report(const Status& status) { say(status ? "ok" : describe(status.error())); }

std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos)
            return parts;
        start = comma + 1;
    }
}

WaitTimeout parse_timeout(const std::string& text)
{
    if (text == "forever")
        return kWaitForever;
    return Millis(std::atoll(text.c_str()));
}

void wait_step(const std::string& names, const std::string& timeout, bool reset_first)
{
    std::vector<EventRef> refs;
    std::vector<std::string> order = split(names);
    for (const auto& name : order) {
        auto it = g_events.find(name);
        if (it == g_events.end()) {
            say("error no event " + name);
            return;
        }
        refs.emplace_back(it->second);
    }
    auto limit = parse_timeout(timeout);
    auto started = std::chrono::steady_clock::now();
    auto result = wait_any(refs, limit);
    bool lasted_out = limit && std::chrono::steady_clock::now() - started >= *limit;
    if (!result) {
        say(describe(result.error()));
        return;
    }
    if (!*result || lasted_out) {
        say("timeout");
        return;
    }
    if (reset_first)
        (void)g_events[order[**result]].reset();
    say("signalled " + std::to_string(**result));
}

std::string new_session()
{
    int fd = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return "no-session";
    std::string uid = std::to_string(::getuid());
    bool written = ::write(fd, uid.data(), uid.size()) == ssize_t(uid.size());
    ::close(fd);
    uint32_t session = current_session_id();
    return written && session != 0 ? "session " + std::to_string(session) : "no-session";
}

std::vector<int> g_kept_descriptors;

void report_errno(bool ok)
{
    if (ok)
        say("ok");
    else if (errno == EACCES || errno == EPERM)
        say("denied");
    else if (errno == ENOENT)
        say("missing");
    else
        say(std::string("error ") + std::strerror(errno));
}

bool bind_socket(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
        return false;
    g_kept_descriptors.push_back(fd);
    return true;
}

// The hostile steps: what any local account may try on a path.
bool file_step(const std::string& step, const std::string& path, const std::function<std::string()>& next)
{
    if (step == "file-create") {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        report_errno(fd >= 0);
        if (fd >= 0)
            ::close(fd);
    } else if (step == "file-mkdir") {
        report_errno(::mkdir(path.c_str(), 0777) == 0);
    } else if (step == "file-symlink") {
        report_errno(::symlink(next().c_str(), path.c_str()) == 0);
    } else if (step == "file-truncate") {
        report_errno(::truncate(path.c_str(), off_t(std::atoll(next().c_str()))) == 0);
    } else if (step == "file-write") {
        std::string text = next();
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        report_errno(fd >= 0 && ::pwrite(fd, text.data(), text.size(), 0) == ssize_t(text.size()));
        if (fd >= 0)
            ::close(fd);
    } else if (step == "file-lock") {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        report_errno(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0);
        if (fd >= 0)
            g_kept_descriptors.push_back(fd);
    } else if (step == "file-bind") {
        report_errno(bind_socket(path));
    } else if (step == "file-zero") {
        off_t offset = off_t(std::atoll(next().c_str()));
        std::string zeros(size_t(std::atoll(next().c_str())), '\0');
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        report_errno(fd >= 0 && ::pwrite(fd, zeros.data(), zeros.size(), offset) == ssize_t(zeros.size()));
        if (fd >= 0)
            ::close(fd);
    } else {
        return false;
    }
    return true;
}

int connect_broker()
{
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, broker_socket_path().c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

void broker_step(const std::string& step, const std::function<std::string()>& next)
{
    if (step == "broker-flood") {
        int count = std::atoi(next().c_str());
        for (int k = 0; k < count; ++k) {
            int fd = connect_broker();
            if (fd >= 0)
                g_kept_descriptors.push_back(fd);
        }
        say("ok");
    } else {
        int fd = connect_broker();
        std::vector<char> request(kMaxBrokerRequestSize + 4096, 'x');
        bool sent = fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
        // The broker answers with an error and ends the connection.
        char reply[sizeof(BrokerReply)];
        bool closed = sent && ::recv(fd, reply, sizeof reply, 0) > 0 && ::recv(fd, reply, sizeof reply, 0) == 0;
        say(closed ? "closed" : "kept");
        if (fd >= 0)
            ::close(fd);
    }
}

void remove_path(const std::string& path)
{
    say(::unlink(path.c_str()) == 0 ? "removed" : "kept");
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t i = 0;
    auto next = [&]() -> std::string { return i < args.size() ? args[i++] : std::string(); };
    auto optional_private = [&]() {
        if (i < args.size() && args[i] == "private") {
            ++i;
            return Grant::CreatorOnly;
        }
        return Grant::InteractiveUsers;
    };
    auto mode_of = [](const std::string& word) { return word == "create" ? OpenMode::OpenOrCreate : OpenMode::OpenExisting; };

    while (i < args.size()) {
        std::string step = next();
        if (step == "event") {
            std::string name = next();
            OpenMode mode = mode_of(next());
            auto event = NamedEvent::open(name, mode, optional_private());
            if (!event) {
                say(describe(event.error()));
                continue;
            }
            say(event->created() ? "created" : "opened");
            g_events[name] = std::move(*event);
        } else if (step == "mutex") {
            std::string name = next();
            OpenMode mode = mode_of(next());
            auto mutex = NamedMutex::open(name, mode, optional_private());
            if (!mutex) {
                say(describe(mutex.error()));
                continue;
            }
            say(mutex->created() ? "created" : "opened");
            g_mutexes[name] = std::move(*mutex);
        } else if (step == "mapping") {
            std::string name = next();
            OpenMode mode = mode_of(next());
            size_t size = size_t(std::atoll(next().c_str()));
            Access access = next() == "rw" ? Access::ReadWrite : Access::ReadOnly;
            auto mapping = SharedMapping::open(name, mode, size, access, optional_private());
            if (!mapping) {
                say(describe(mapping.error()));
                continue;
            }
            say(std::string(mapping->created() ? "created " : "opened ") + std::to_string(mapping->size()));
            g_mappings[name] = std::move(*mapping);
        } else if (step == "set") {
            report(g_events[next()].set());
        } else if (step == "reset") {
            report(g_events[next()].reset());
        } else if (step == "signal") {
            report(signal_event_if_exists(next()));
        } else if (step == "wait" || step == "wait-reset") {
            std::string names = next();
            wait_step(names, next(), step == "wait-reset");
        } else if (step == "lock") {
            auto result = g_mutexes[next()].lock();
            say(!result ? describe(result.error()) : *result == LockResult::Abandoned ? "abandoned" : "acquired");
        } else if (step == "unlock") {
            report(g_mutexes[next()].unlock());
        } else if (step == "instance") {
            std::string name = next();
            auto instance = SingleInstance::acquire(name);
            if (!instance) {
                say(describe(instance.error()));
                continue;
            }
            g_instances[name] = std::move(*instance);
            say("acquired");
        } else if (step == "close") {
            std::string name = next();
            g_events.erase(name);
            g_mutexes.erase(name);
            g_mappings.erase(name);
            g_instances.erase(name);
            say("ok");
        } else if (step == "write") {
            std::string name = next();
            size_t offset = size_t(std::atoll(next().c_str()));
            std::string text = next();
            auto& mapping = g_mappings[name];
            if (mapping.access() != Access::ReadWrite || offset + text.size() > mapping.size()) {
                say("error read-only or too small");
                continue;
            }
            report(mapping.write(offset, std::as_bytes(std::span(text.data(), text.size()))));
        } else if (step == "read") {
            std::string name = next();
            size_t offset = size_t(std::atoll(next().c_str()));
            size_t length = size_t(std::atoll(next().c_str()));
            auto bytes = g_mappings[name].bytes();
            std::string text;
            for (size_t k = offset; k < offset + length && k < bytes.size(); ++k)
                text += bytes[k] == std::byte { 0 } ? '.' : char(bytes[k]);
            say(text);
        } else if (step == "say") {
            say(next());
        } else if (step == "new-session") {
            say(new_session());
        } else if (step == "session") {
            say("session " + std::to_string(current_session_id()));
        } else if (step == "remove") {
            auto path = object_file_path(next());
            if (path)
                remove_path(*path);
            else
                say("error bad name");
        } else if (step == "remove-file") {
            std::string folder = next();
            remove_path(machine().runtime_dir + "/objects/" + folder + "/" + next());
        } else if (step == "echo") {
            auto& ping = g_events[next()];
            auto& pong = g_events[next()];
            auto& stop = g_events[next()];
            say("echoing");
            for (;;) {
                auto woke = wait_any({ ping, stop }, kWaitForever);
                if (!woke || !*woke)
                    return 1;
                if (**woke == 1)
                    break;
                if (!ping.reset() || !pong.set())
                    return 1;
            }
        } else if (step == "broker-flood" || step == "broker-oversize") {
            broker_step(step, next);
        } else if (step.starts_with("file-")) {
            std::string path = next();
            if (!file_step(step, path, next)) {
                say("error unknown step " + step);
                return 2;
            }
        } else if (step == "hold-with-parent") {
            pid_t parent = ::getppid();
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                return 0;
            for (;;)
                ::pause();
        } else if (step == "hold") {
            for (;;)
                ::pause();
        } else {
            say("error unknown step " + step);
            return 2;
        }
    }
    return 0;
}
