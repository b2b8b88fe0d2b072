// A program of a user's session that asks for the console the way the tray
// does: it writes its session's entry, fills the tray buffer by a read-modify-
// write and sets "KOVRAStartAdminEvent"; then it stays in its session until
// RELEASE exists, so that its session keeps a live owner.
// Usage:
//   tray_request request SESSION|own ADMIN USER RELEASE [NAME=VALUE...]
//   tray_request entry [NAME=VALUE...]    writes the session's entry and ends
//   tray_request write SESSION ADMIN USER   only the read-modify-write
//   tray_request stay RELEASE [NAME=VALUE...]  writes the entry, prints "entered", stays
// Prints "requested" once the event is set. Exits 0, or 3 when a step failed.
#include "foundation/object_names.h"
#include "foundation/tray_buffer.h"
#include "platform/named_event.h"
#include "platform/session.h"
#include "platform/session_table.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace kov;

namespace {

int fail(const std::string& what)
{
    std::fprintf(stderr, "tray_request: %s\n", what.c_str());
    return 3;
}

platform::EnvironmentVariables variables(int argc, char** argv, int first)
{
    platform::EnvironmentVariables found;
    for (int i = first; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        if (eq)
            found.emplace_back(std::string(argv[i], size_t(eq - argv[i])), std::string(eq + 1));
    }
    return found;
}

bool fill_buffer(const char* session, const char* admin, const char* user)
{
    TrayBuffer buffer;
    if (!buffer.Open(platform::Access::ReadWrite))
        return false;
    buffer.Read();
    buffer.SetSessionId(std::strcmp(session, "own") == 0 ? int32_t(platform::current_session_id())
                                                         : int32_t(std::strtol(session, nullptr, 10)));
    buffer.SetAdministratorFlag(int32_t(std::strtol(admin, nullptr, 10)));
    buffer.SetUserFlag(int32_t(std::strtol(user, nullptr, 10)));
    return buffer.Write();
}

// Stays in the session until `release` exists, then removes the entry.
// Bounded, so that a test that never releases it leaves nothing behind.
void wait_for_release(const char* release)
{
    struct stat st {};
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::stat(release, &st) != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)platform::remove_session_entry();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return fail("usage: tray_request request|entry|write ...");
    std::string mode = argv[1];
    if (mode == "entry") {
        auto written = platform::write_session_entry(variables(argc, argv, 2));
        return written.ok() ? 0 : fail("session entry: " + written.error().message);
    }
    if (mode == "write") {
        if (argc < 5)
            return fail("usage: tray_request write SESSION ADMIN USER");
        return fill_buffer(argv[2], argv[3], argv[4]) ? 0 : fail("the tray buffer");
    }
    if (mode == "stay" && argc >= 3) {
        auto written = platform::write_session_entry(variables(argc, argv, 3));
        if (!written.ok())
            return fail("session entry: " + written.error().message);
        std::printf("entered\n");
        std::fflush(stdout);
        wait_for_release(argv[2]);
        return 0;
    }
    if (mode != "request" || argc < 6)
        return fail("usage: tray_request request SESSION|own ADMIN USER RELEASE [NAME=VALUE...]");

    auto written = platform::write_session_entry(variables(argc, argv, 6));
    if (!written.ok())
        return fail("session entry: " + written.error().message);
    if (!fill_buffer(argv[2], argv[3], argv[4]))
        return fail("the tray buffer");
    auto event = platform::NamedEvent::open(
        kernel_object_name("KOVRAStartAdminEvent", KernelObjectKind::Event), platform::OpenMode::OpenExisting);
    if (!event.ok())
        return fail("the engine's event: " + event.error().message);
    if (!event->set().ok())
        return fail("setting the event");
    std::printf("requested\n");
    std::fflush(stdout);

    wait_for_release(argv[5]);
    return 0;
}
