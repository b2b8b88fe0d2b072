// Becomes another user and executes a program, keeping its pid (and so the
// session recorded for it). Usage: run_as UID GID GROUPS|- PROGRAM [ARGS...]
// where GROUPS is a comma-separated list of gids.
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: run_as UID GID GROUPS|- PROGRAM [ARGS...]\n");
        return 2;
    }
    uid_t uid = uid_t(std::strtoul(argv[1], nullptr, 10));
    gid_t gid = gid_t(std::strtoul(argv[2], nullptr, 10));
    std::vector<gid_t> groups;
    std::string list = argv[3];
    if (list != "-") {
        size_t start = 0;
        while (start <= list.size()) {
            auto comma = list.find(',', start);
            groups.push_back(gid_t(std::strtoul(list.substr(start, comma - start).c_str(), nullptr, 10)));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0
        || ::setresuid(uid, uid, uid) != 0) {
        std::perror("run_as");
        return 126;
    }
    ::execv(argv[4], argv + 4);
    std::perror("run_as: exec");
    return 127;
}
