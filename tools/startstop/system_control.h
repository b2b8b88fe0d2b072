// What the start and stop programs share: the root-only rule with its
// restart through pkexec, bounded waits paced by the clock seam, programs run
// hidden and waited for, the process probes by full path in BIN, and the
// failure of a step (logged, shown in a message box, ended with a failure code).
#pragma once

#include "foundation/settings_store.h"
#include "platform/clock.h"
#include "platform/result.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kov::tools {

// Exit status of a program that refused to run or gave up at a bound.
inline constexpr int kToolFailed = 1;

// The bounds of the two programs, in system time (time_scale shortens them).
struct ControlBounds {
    platform::Millis tray_process { 10000 };
    platform::Millis tray_window { 10000 };
    platform::Millis service_open { 30000 };
    platform::Millis service_start { 30000 };
    platform::Millis start_admin_event { 30000 };
    platform::Millis program_run { 30000 };      // each "-Service" and "-UnregServer"
    platform::Millis engine_stop { 60000 };      // the service stopped, the engine and the watchdog gone
    platform::Millis run_services_value { 10000 };
    platform::Millis trays_end { 30000 };
    platform::Millis reboot { 60000 };
};

// Pacing of the repeated steps.
inline constexpr platform::Millis kServicePace { 100 };
inline constexpr platform::Millis kProcessPace { 100 };
inline constexpr platform::Millis kTrayPace { 250 };
inline constexpr platform::Millis kEventPace { 10 };
inline constexpr platform::Millis kRebootPace { 1000 };

// Asks `done` every `pace` until it says yes or `bound` has passed; true when
// it said yes. It is asked once more at the bound.
bool wait_until(platform::Millis bound, platform::Millis pace, const std::function<bool()>& done);

// The program's root check. Root goes on. An administrator who is not root,
// and on the 9x family anyone who is not root, is restarted through pkexec
// with the program's path in BIN; the exit status is then pkexec's. On the
// NT family anyone else gets "Only an administrator can run this program".
// nullopt: go on; otherwise the exit status to end with.
std::optional<int> require_root(SettingsStore&, const char* program_name);

// The pkexec that restarts the programs: /usr/bin/pkexec, or on a test
// machine the stand-in at <machine root>/usr/bin/pkexec.
std::string pkexec_program();

// BIN/<name>, spelt from the settings store's BIN folder.
std::string bin_program(SettingsStore&, const char* name);

// Whether a process runs the program at this full path.
bool program_runs(const std::string& path);

// The message boxes of a program without a window: through the kit's Qt
// prompter once a display is at hand (the application is made at the first
// box), headless otherwise.
class ToolMessages {
public:
    explicit ToolMessages(std::string title);
    ~ToolMessages();
    ToolMessages(const ToolMessages&) = delete;
    ToolMessages& operator=(const ToolMessages&) = delete;

    void show(const std::string& text, bool error);

private:
    struct Application;
    std::string m_title;
    std::unique_ptr<Application> m_application;
};

// Ends a step at its bound: the text goes to Error.log and into a box.
int step_failed(SettingsStore&, ToolMessages&, const std::string& text);

// Runs a program hidden with `arguments` and a clean environment and waits
// for it at most `bound`. A program that cannot be started is logged and not
// waited for (true). false when the bound was reached: the program is ended
// and the failure is the caller's to report.
bool run_hidden_and_wait(SettingsStore&, const std::string& program, const std::vector<std::string>& arguments,
    platform::Millis bound);

// A program's frame: the machine's registry opened first (a damaged one ends
// the program with a failure code), `body` run, the registry closed cleanly.
int run_on_machine_registry(const char* program_name, const std::function<int()>& body);

} // namespace kov::tools
