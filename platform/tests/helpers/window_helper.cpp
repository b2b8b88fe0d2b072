// A window, or a program looking for one, for the window directory tests.
//   window_helper receive TITLE [--publish-session]
//       registers TITLE (after writing this session's entry when asked),
//       prints "ready SESSION", then for each message prints
//       "got CODE TEXT" and answers CODE + length; prints "closed" and ends
//       on a close request
//   window_helper hang TITLE      registers TITLE, prints "ready SESSION" and
//                                 never looks at its messages
//   window_helper find TITLE      prints "found SESSION OWNER" or "missing"
//   window_helper send TITLE CODE TEXT TIMEOUT_MS
//                                 prints "result N" or "missing" / "error KIND"
// Windows end with their parent, so that a killed test leaves none behind.
#include "platform/session.h"
#include "platform/session_table.h"
#include "platform/window_directory.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

using namespace kov::platform;

namespace {

class PrintingHandler final : public WindowHandler {
public:
    int32_t copy_data(uint32_t code, std::span<const uint8_t> data) override
    {
        std::string text(data.begin(), data.end());
        std::printf("got %u %s\n", code, text.c_str());
        std::fflush(stdout);
        return int32_t(code + data.size());
    }
    void close_requested() override { closed = true; }
    bool closed { false };
};

int register_and_serve(const std::string& title, bool serve, bool publish)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1)
        return 1;
    if (publish) {
        auto published = write_session_entry(display_variables_of_this_process());
        if (!published.ok()) {
            std::printf("error %s\n", published.error().message.c_str());
            return 2;
        }
    }
    PrintingHandler handler;
    auto window = RegisteredWindow::create(title, handler);
    if (!window.ok()) {
        std::printf("error %s\n", to_string(window.error().code));
        return 2;
    }
    std::printf("ready %u\n", (*window)->session());
    std::fflush(stdout);
    if (!serve) {
        for (;;)
            ::pause();
    }
    while (!handler.closed)
        (*window)->wait_and_dispatch(Millis(1000));
    std::printf("closed\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 2 ? argv[1] : "";
    std::string title = argc > 2 ? argv[2] : "";
    if (mode == "receive")
        return register_and_serve(title, true, argc > 3 && std::strcmp(argv[3], "--publish-session") == 0);
    if (mode == "hang")
        return register_and_serve(title, false, false);
    if (mode == "find") {
        auto window = WindowDirectory::find(title);
        if (window.ok())
            std::printf("found %u %u\n", window->session, unsigned(window->owner));
        else
            std::printf("missing\n");
        return 0;
    }
    if (mode == "send" && argc > 5) {
        auto window = WindowDirectory::find(title);
        if (!window.ok()) {
            std::printf("missing\n");
            return 0;
        }
        std::string text = argv[4];
        std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        auto result = WindowDirectory::send(*window, uint32_t(std::strtoul(argv[3], nullptr, 10)), data,
            Millis(std::strtol(argv[5], nullptr, 10)));
        if (result.ok())
            std::printf("result %d\n", *result);
        else
            std::printf("error %s\n", to_string(result.error().code));
        return 0;
    }
    std::fprintf(stderr, "usage: window_helper receive|hang|find|send TITLE ...\n");
    return 2;
}
