// Tells how it was started, into OUTPUT: "session N", "leader 0|1" (whether
// it leads its own session), "parent PID", "fds LIST", "uid U", "gid G",
// "groups LIST", then "env NAME=VALUE"
// per variable. With --wait it then stays until killed.
// Usage: process_probe OUTPUT [--wait]
#include "platform/session.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    std::string fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (auto* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir))
                continue;
            fds += (fds.empty() ? "" : ",") + std::string(entry->d_name);
        }
        ::closedir(dir);
    }
    std::string temporary = std::string(argv[1]) + ".tmp";
    std::FILE* out = std::fopen(temporary.c_str(), "w");
    if (!out)
        return 1;
    std::fprintf(out, "session %u\n", kov::platform::current_session_id());
    std::fprintf(out, "leader %d\n", ::getsid(0) == ::getpid() ? 1 : 0);
    std::fprintf(out, "parent %d\n", int(::getppid()));
    std::fprintf(out, "fds %s\n", fds.c_str());
    std::fprintf(out, "uid %u\n", unsigned(::geteuid()));
    std::fprintf(out, "gid %u\n", unsigned(::getegid()));
    gid_t groups[256];
    int count = ::getgroups(256, groups);
    std::string group_list;
    for (int i = 0; i < count; ++i)
        group_list += (group_list.empty() ? "" : ",") + std::to_string(groups[i]);
    std::fprintf(out, "groups %s\n", group_list.c_str());
    for (char** item = environ; *item; ++item)
        std::fprintf(out, "env %s\n", *item);
    std::fclose(out);
    std::rename(temporary.c_str(), argv[1]);
    if (argc > 2 && std::strcmp(argv[2], "--wait") == 0) {
        for (;;)
            ::pause();
    }
    return 0;
}
