// Reports and publishes sessions for the session tests.
//   session_helper report [--child]   prints "session N"; with --child a child
//                                     of its own prints its line too
//   session_helper publish NAME=VALUE...
//                                     writes this session's entry, prints
//                                     "published" or "error MESSAGE", and then
//                                     stays (as a live process of the session)
//                                     until its parent ends
#include "platform/session.h"
#include "platform/session_table.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kov::platform;

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "report") {
        std::printf("session %u\n", current_session_id());
        std::fflush(stdout);
        if (argc > 2 && std::strcmp(argv[2], "--child") == 0) {
            pid_t pid = ::fork();
            if (pid == 0) {
                char* child_argv[] = { argv[0], const_cast<char*>("report"), nullptr };
                ::execv("/proc/self/exe", child_argv);
                ::_exit(127);
            }
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        }
        return 0;
    }
    if (mode == "publish") {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() == 1)
            return 1;
        std::vector<std::string> given(argv + 2, argv + argc);
        auto status = write_session_entry(display_variables_of(given));
        if (status.ok())
            std::printf("published\n");
        else
            std::printf("error %s\n", to_string(status.error().code));
        if (!status.ok())
            std::fprintf(stderr, "session_helper: %s\n", status.error().message.c_str());
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
    std::fprintf(stderr, "usage: session_helper report [--child] | publish NAME=VALUE...\n");
    return 2;
}
