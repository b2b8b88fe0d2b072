// Starts a program in a session the way a root launcher does, waits for it
// and ends with its exit status.
// Usage: launch_in_session SESSION PROGRAM [ARGS...]
// Exit 3 when the launch is refused, 4 when it fails otherwise.
#include "platform/session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

int main(int argc, char** argv)
{
    using namespace kov::platform;
    if (argc < 3) {
        std::fprintf(stderr, "usage: launch_in_session SESSION PROGRAM [ARGS...]\n");
        return 2;
    }
    uint32_t session = uint32_t(std::strtoul(argv[1], nullptr, 10));
    std::vector<std::string> args(argv + 3, argv + argc);
    auto pid = start_in_session(session, argv[2], args);
    if (!pid.ok()) {
        std::fprintf(stderr, "launch_in_session: %s\n", pid.error().message.c_str());
        return pid.error().code == ErrorCode::AccessDenied ? 3 : 4;
    }
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
