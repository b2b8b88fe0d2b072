/*
 * Supplies the steps a command-line tool needs around its real work: a root check that may hand
 * the run over to pkexec, waits with a time limit, child programs, message boxes and the
 * registry's opening and closing. Failures come back as values, not exceptions: an exit status to
 * end with, or false for a limit that was reached. Boxes and the error log are used together where
 * the user has to learn why the tool gave up.
 */
#include "tools/startstop/system_control.h"

#include "foundation/account_checks.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/process_launch.h"
#include "platform/process_snapshot.h"
#include "platform/profile.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "ui/ui_application.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace kov::tools {

using platform::Millis;

namespace {

constexpr char kAdministratorOnlyText[] = "Only an administrator can run this program";
constexpr char kProductionPkexec[] = "/usr/bin/pkexec";

// Any execute bit will do, whoever it is for: mode 0700 passes and 0644 does not. Links are
// followed, and a folder is refused.
bool executable_file(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

} // namespace

// The condition is asked before the clock is looked at, so even a zero bound asks once. With a
// bound of 250 and a pace of 100, a quick condition is asked at 0, 100, 200 and 300, so the wait
// can outlast its bound by about one pace.
bool wait_until(Millis bound, Millis pace, const std::function<bool()>& done)
{
    auto& clock = platform::current_clock();
    auto give_up_at = clock.steady_now() + bound;
    for (;;) {
        if (done())
            return true;
        if (clock.steady_now() >= give_up_at)
            return false;
        platform::sleep_for(pace);
    }
}

std::string pkexec_program()
{
    const auto& machine = platform::machine();
    return machine.is_production() ? std::string(kProductionPkexec) : machine.root + kProductionPkexec;
}

// An empty string means that the path could not be joined.
std::string bin_program(SettingsStore& store, const char* name)
{
    auto path = platform::join_path(store.BinFolder(), name);
    return path.ok() ? *path : std::string();
}

// A failed lookup counts as not running.
bool program_runs(const std::string& path)
{
    auto found = platform::find_processes(path);
    return found.ok() && !found->empty();
}

std::optional<int> require_root(SettingsStore& store, const char* program_name)
{
    if (SystemAccountCheck::IsLocalSystem())
        return std::nullopt;
    // Skipped on the 9x family, where everyone but root goes straight on to pkexec.
    if (store.IsNt() && !SystemAccountCheck::IsAdministrator()) {
        ToolMessages(program_name).show(kAdministratorOnlyText, true);
        return kToolFailed;
    }
    std::string pkexec = pkexec_program();
    std::string self = bin_program(store, program_name);
    // Checked beforehand so that a missing pkexec is explained in a box; a start that fails later
    // is only logged.
    if (!executable_file(pkexec)) {
        store.LogError(std::string(program_name) + ": " + pkexec + " is missing; the program needs root");
        ToolMessages(program_name).show(kAdministratorOnlyText, true);
        return kToolFailed;
    }
    platform::ProcessStart start;
    start.program = pkexec;
    // Only the program's path is passed on, none of its arguments.
    start.arguments = { self };
    auto started = platform::start_process(start);
    if (!started.ok()) {
        store.LogError(std::string(program_name) + ": " + pkexec + " could not be started: " + started.error().message);
        return kToolFailed;
    }
    // pkexec asks the user for an administrator's password: no bound.
    auto status = started->wait();
    return status.ok() ? *status : kToolFailed;
}

struct ToolMessages::Application {
    explicit Application(const std::string& title)
        : application({ title })
    {
    }
    ui::UiApplication application;
};

ToolMessages::ToolMessages(std::string title)
    : m_title(std::move(title))
{
}

// Defined here because destroying the unique_ptr needs the complete Application, which the header
// only declares.
ToolMessages::~ToolMessages() = default;

void ToolMessages::show(const std::string& text, bool error)
{
    // Without a display Qt could not start: the box is then written to
    // standard error (the headless prompter).
    bool display = !platform::profile().gui_platform.empty() || std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    // Made for the first box that has a display and then kept for the later ones.
    if (display && !m_application)
        m_application = std::make_unique<Application>(m_title);
    platform::PromptRequest request;
    request.title = m_title;
    request.text = text;
    request.icon = error ? platform::PromptIcon::Error : platform::PromptIcon::Information;
    (void)platform::show_prompt(request);
}

int step_failed(SettingsStore& store, ToolMessages& messages, const std::string& text)
{
    // Logged first, so the entry is written even while the box still waits for its answer.
    store.LogError(text);
    messages.show(text, true);
    return kToolFailed;
}

bool run_hidden_and_wait(SettingsStore& store, const std::string& program, const std::vector<std::string>& arguments,
    Millis bound)
{
    platform::ProcessStart start;
    start.program = program;
    start.arguments = arguments;
    start.environment = platform::clean_environment();
    auto started = platform::start_process(start);
    if (!started.ok()) {
        store.LogError(program + " could not be started: " + started.error().message);
        return true;
    }
    // Any error from this wait is treated as the bound being reached. The child is then terminated
    // and waited for again, so that it has ended before the caller goes on.
    auto status = started->wait_for(bound);
    if (status.ok())
        return true;
    (void)started->terminate();
    (void)started->wait();
    return false;
}

int run_on_machine_registry(const char* program_name, const std::function<int()>& body)
{
    if (auto opened = platform::open_machine_registry(); !opened.ok()) {
        std::fprintf(stderr, "%s: the machine's registry could not be opened: %s\n", program_name,
            opened.error().message.c_str());
        return kToolFailed;
    }
    // The body has to return rather than exit, or the registry is not closed.
    int status = body();
    platform::close_registry();
    return status;
}

} // namespace kov::tools
