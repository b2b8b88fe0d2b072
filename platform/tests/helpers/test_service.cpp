// A small service for the service manager tests. It appends what happens to
// it to RECORD, one line each:
//   "plain PID"                       not started by the service manager
//   "started PID SESSION FDS ENV"     at its start: its session, its open
//                                     descriptors and the names of its
//                                     environment, each comma-separated
//   "running PID", "control CODE", "stopped PID"
// Control 1 (stop) ends it once it has come --stops-needed times (default 1);
// control 201 makes it crash (end without reporting itself stopped).
// Usage: test_service RECORD [--stops-needed N]
#include "platform/service_dispatcher.h"
#include "platform/session.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace kov::platform;

namespace {

std::string g_record;

void record(const std::string& line)
{
    int fd = ::open(g_record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

std::string joined(std::vector<std::string> items)
{
    std::sort(items.begin(), items.end());
    std::string text;
    for (const auto& item : items)
        text += (text.empty() ? "" : ",") + item;
    return text.empty() ? "-" : text;
}

std::string open_descriptors()
{
    std::vector<std::string> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return "?";
    while (auto* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir))
            continue;
        fds.push_back(entry->d_name);
    }
    ::closedir(dir);
    return joined(fds);
}

std::string environment_names()
{
    std::vector<std::string> names;
    for (char** item = environ; *item; ++item) {
        std::string text = *item;
        names.push_back(text.substr(0, text.find('=')));
    }
    return joined(names);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: test_service RECORD [--stops-needed N]\n");
        return 2;
    }
    g_record = argv[1];
    int stops_needed = 1;
    for (int i = 2; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--stops-needed") == 0)
            stops_needed = std::atoi(argv[i + 1]);
    }
    std::string pid = std::to_string(::getpid());
    // Taken first: what the manager handed over, before the dispatcher opens anything.
    std::string descriptors = open_descriptors();
    std::string environment = environment_names();

    auto status = run_service("kovtestsvc", [&](ServiceContext& service) {
        std::mutex lock;
        std::condition_variable changed;
        int stops = 0;
        (void)service.report_status(ServiceState::StartPending);
        (void)service.set_control_handler([&](uint32_t control) {
            record("control " + std::to_string(control));
            if (control == 201)
                ::_exit(3);
            if (control != control_code(ServiceControl::Stop))
                return;
            (void)service.report_status(ServiceState::StopPending);
            std::lock_guard guard(lock);
            ++stops;
            changed.notify_all();
        });
        record("started " + pid + " " + std::to_string(current_session_id()) + " " + descriptors + " " + environment);
        record("running " + pid);
        (void)service.report_status(ServiceState::Running);
        {
            std::unique_lock guard(lock);
            changed.wait(guard, [&] { return stops >= stops_needed; });
        }
        record("stopped " + pid);
        (void)service.report_status(ServiceState::Stopped, 0);
    });
    if (!status.ok()) {
        record("plain " + pid);
        std::printf("plain\n");
        return 0;
    }
    return 0;
}
