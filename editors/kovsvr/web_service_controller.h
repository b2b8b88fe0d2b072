// Starts and stops the web server program kovhttp for the engine and the
// console: as a service on the NT family (installed before each start,
// removed after each stop), as a plain background process registered under
// RunServices on the 9x family. Every call ends within one deadline, even
// when the program never appears, never installs itself or ignores the stop.
//
// PascalCase members are the web-server control's shared vocabulary.
#pragma once

#include "foundation/http_server_settings.h"
#include "platform/clock.h"
#include "platform/named_event.h"

#include <string>
#include <vector>

namespace kov {

inline constexpr char kServerStartLateText[] = "HTTP server did not start in time";
inline constexpr char kServerStopLateText[] = "HTTP server did not stop in time";

// The whole of one Start or Stop, in system time (scaled by the profile's time_scale).
inline constexpr platform::Millis kControlDeadline { 15000 };

class WebServiceController {
public:
    WebServiceController();

    // Starts the server when its record lets it run in the present alarm
    // state and it does not run yet; waits until it runs.
    void Start();
    // Stops and removes the server; waits until it has ended.
    void Stop();
    bool IsServerRunning();
    // Runs kovhttp with `arguments` in a session of its own and waits for
    // its end until `deadline`; one still running then is ended.
    void RunHidden(const std::vector<std::string>& arguments, platform::SteadyTime deadline);
    // The 9x family's stop: sets the stop event, waits while the program
    // runs, resets the event.
    void StopWin9xServer(platform::SteadyTime deadline);

    std::string program_path() const;

private:
    bool may_run();
    void start_service(platform::SteadyTime deadline);
    void stop_service(platform::SteadyTime deadline);
    void end_remaining_servers();
    // Waits in steps of `step` until `done` or the deadline; false at the deadline.
    bool wait_until(const std::function<bool()>& done, platform::Millis step, platform::SteadyTime deadline);

    HttpServerSettings m_settings;
    platform::NamedEvent m_win9x_stop;
    bool m_nt;
    std::string m_program;
};

} // namespace kov
