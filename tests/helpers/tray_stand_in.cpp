// Stands in for the tray (BIN/kovtray) in tests of the programs that start
// and end it. It writes its session's entry, registers "KOVRA_Tray" and
// reports who it runs as to <machine root>/tray-reports/PID: "uid=", "gid=",
// "groups=" (comma-separated), "session=" and one "env=" line per variable.
// A second one in the same session reports "second" and ends at once. It
// ends when "KOVRATrayEndEvent" is set (it resets it, as every tray does),
// and then writes PID.ended. When tray-reports/ignore-first-SESSION exists
// it lets the first set pass (writing PID.ignored) and waits for the next.
#include "foundation/object_names.h"
#include "foundation/tray_window.h"
#include "platform/machine.h"
#include "platform/named_event.h"
#include "platform/session.h"
#include "platform/session_table.h"
#include "platform/window_directory.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace kov;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kLifetime = std::chrono::seconds(120);

class Ignored final : public platform::WindowHandler {
public:
    int32_t copy_data(uint32_t, std::span<const uint8_t>) override { return 0; }
    void close_requested() override { }
};

std::string reports() { return platform::machine().root + "/tray-reports"; }

bool write_whole(const std::string& path, const std::string& text)
{
    std::string temporary = path + ".part";
    FILE* file = std::fopen(temporary.c_str(), "we");
    if (!file)
        return false;
    std::fputs(text.c_str(), file);
    return std::fclose(file) == 0 && std::rename(temporary.c_str(), path.c_str()) == 0;
}

bool exists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::string report_text()
{
    std::string text = "uid=" + std::to_string(::getuid()) + "\ngid=" + std::to_string(::getgid()) + "\ngroups=";
    std::vector<gid_t> groups(size_t(::getgroups(0, nullptr)));
    groups.resize(size_t(::getgroups(int(groups.size()), groups.data())));
    for (size_t i = 0; i < groups.size(); ++i)
        text += (i ? "," : "") + std::to_string(groups[i]);
    text += "\nsession=" + std::to_string(platform::current_session_id()) + "\n";
    for (char** item = environ; item && *item; ++item)
        text += std::string("env=") + *item + "\n";
    return text;
}

} // namespace

int main()
{
    std::string own = reports() + "/" + std::to_string(::getpid());
    Ignored handler;
    auto window = platform::RegisteredWindow::create(kTrayWindowTitle, handler);
    if (!window.ok()) {
        write_whole(own, "second\n" + report_text());
        return 0;
    }
    (void)platform::write_session_entry(platform::display_variables_of_this_process());
    if (!write_whole(own, report_text()))
        return 3;

    auto end_at = Clock::now() + kLifetime;
    std::string name = kernel_object_name("KOVRATrayEndEvent", KernelObjectKind::Event);
    platform::NamedEvent event;
    while (Clock::now() < end_at) {
        auto opened = platform::NamedEvent::open(name, platform::OpenMode::OpenExisting);
        if (opened.ok()) {
            event = std::move(*opened);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool ignore_first = exists(reports() + "/ignore-first-" + std::to_string(platform::current_session_id()));
    while (event.is_open() && Clock::now() < end_at) {
        auto set = event.wait(platform::Millis(100));
        if (!set.ok() || !*set)
            continue;
        (void)event.reset();
        if (ignore_first) {
            ignore_first = false;
            write_whole(own + ".ignored", "");
            continue;
        }
        break;
    }
    write_whole(own + ".ended", "");
    return 0;
}
