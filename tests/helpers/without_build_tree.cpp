// Runs a program as another user on a machine where the build tree cannot be
// reached: in a mount namespace of its own, an empty folder only root may
// enter covers FOLDER, as a checkout in a private folder would look to that
// user. Runs as root.
// Usage: without_build_tree FOLDER UID PROGRAM [ARGS...]
// Exit status 125 when the namespace or the cover cannot be made (the caller
// skips), else the program's.
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: without_build_tree FOLDER UID PROGRAM [ARGS...]\n");
        return 2;
    }
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount("kovra-cover", argv[1], "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
        std::perror("without_build_tree: cannot cover the folder");
        return 125;
    }
    const auto id = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
    if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) {
        std::perror("without_build_tree: cannot become the user");
        return 126;
    }
    ::execv(argv[3], argv + 3);
    std::perror("without_build_tree: exec");
    return 127;
}
