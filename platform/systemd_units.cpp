/*
 * Translates between service definitions and systemd's view of them, in both directions. Going
 * out, a definition becomes unit file text, with its free texts escaped by the helpers at the top;
 * coming back, a process's cgroup text is narrowed down to a unit name and that to a service name.
 * Nothing is written or started here: the caller saves the text and runs the program whose path it
 * gets. No state is kept, so the functions can be called in any order.
 */
#include "platform/systemd_units.h"

#include "platform/name_case.h"

#include <sys/stat.h>
#include <unistd.h>

namespace kov::platform {

namespace {

constexpr char kSystemSlice[] = "/system.slice/";
constexpr const char* kSystemctlCandidates[] = { "/usr/bin/systemctl", "/bin/systemctl" };

// A text in a unit setting: "%" starts a specifier there.
std::string unit_text(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '%')
            out += "%%";
        else
            out.push_back(c);
    }
    return out;
}

// One word of a command line or an assignment, quoted so that systemd takes
// it literally: no splitting, no "$" expansion, no specifiers, no ";".
std::string quoted_word(std::string_view word)
{
    std::string out = "\"";
    for (char c : word) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '%': out += "%%"; break;
        case '$': out += "$$"; break;
        default: out.push_back(c);
        }
    }
    out += "\"";
    return out;
}

// Whole seconds are written as such, anything else in milliseconds: 60000 gives "60s", 1500 gives
// "1500ms", so no fraction is lost.
std::string seconds_or_millis(Millis duration)
{
    if (duration.count() % 1000 == 0)
        return std::to_string(duration.count() / 1000) + "s";
    return std::to_string(duration.count()) + "ms";
}

// The regular-file test is needed because a directory also passes X_OK when it may be searched.
// stat() follows links, so a link to a program counts.
bool is_executable_file(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

std::string unit_name_of(std::string_view service)
{
    return std::string(kUnitPrefix) + std::string(service) + kUnitSuffix;
}

std::optional<std::string> service_of_unit(std::string_view unit)
{
    std::string_view prefix = kUnitPrefix, suffix = kUnitSuffix;
    // The "<=" also turns away "kovra-.service", whose 14 characters are just prefix and suffix
    // and leave no name. "kovra-demo.service" has 18 and yields "demo".
    if (unit.size() <= prefix.size() + suffix.size() || !unit.starts_with(prefix) || !unit.ends_with(suffix))
        return std::nullopt;
    auto service = unit.substr(prefix.size(), unit.size() - prefix.size() - suffix.size());
    if (!is_valid_service_name(service))
        return std::nullopt;
    return std::string(service);
}

std::string unit_file_text(const ServiceConfig& config, const MachinePaths& machine)
{
    std::string dependencies;
    for (const auto& dependency : config.dependencies) {
        // The always-running service has no unit of its own, and requiring a unit that does not
        // exist would make the start fail.
        if (!equal_without_case(dependency, kAlwaysRunningService))
            dependencies += (dependencies.empty() ? "" : " ") + unit_name_of(dependency);
    }
    bool restarts = config.failure_actions.has_value();

    std::string text = "# Written by the KOVRA service manager from the service's registry entry.\n";
    text += "[Unit]\n";
    text += "Description=" + unit_text(config.description.empty() ? config.display_name : config.description) + "\n";
    // Both settings are needed: Requires pulls the dependencies in but sets no order, After makes
    // this unit wait for them.
    if (!dependencies.empty()) {
        text += "After=" + dependencies + "\n";
        text += "Requires=" + dependencies + "\n";
    }
    if (restarts)
        text += "StartLimitIntervalSec=0\n"; // every failure is restarted, as the failure actions say

    text += "\n[Service]\n";
    text += "Type=notify\n";
    text += "NotifyAccess=main\n";
    std::string command = quoted_word(config.binary_path);
    // Quoting word by word keeps the argument count: "a b" stays one argument, and an empty one
    // still arrives as "".
    for (const auto& argument : config.arguments)
        command += " " + quoted_word(argument);
    text += "ExecStart=" + command + "\n";
    text += "WorkingDirectory=/\n";
    if (!machine.is_production())
        text += "Environment=" + quoted_word(std::string(kMachineRootVariable) + "=" + machine.root) + "\n";
    // On a stop the main process alone gets SIGTERM; what is left of the unit is killed once it
    // has exited or the timeout below has passed.
    text += "KillMode=mixed\n";
    text += "TimeoutStopSec=30s\n";
    if (restarts) {
        text += "Restart=on-failure\n";
        text += "RestartSec=" + seconds_or_millis(config.failure_actions->restart_delay) + "\n";
    } else {
        text += "Restart=no\n";
    }

    // "systemctl enable" takes the target to link the unit into from this section, so a unit
    // without it is not started at boot.
    if (config.start_type == ServiceStartType::Automatic) {
        text += "\n[Install]\n";
        text += "WantedBy=multi-user.target\n";
    }
    return text;
}

std::string unit_folder(const MachinePaths& machine)
{
    return machine.root + "/etc/systemd/system";
}

Result<std::string> systemctl_program(const MachinePaths& machine)
{
    if (!machine.is_production()) {
        std::string stand_in = machine.root + "/usr/bin/systemctl";
        if (is_executable_file(stand_in))
            return stand_in;
        return make_error(ErrorCode::NotFound, "this test machine has no systemctl at " + stand_in);
    }
    for (const char* candidate : kSystemctlCandidates) {
        if (is_executable_file(candidate))
            return std::string(candidate);
    }
    return make_error(ErrorCode::NotFound, "systemctl is not installed");
}

std::optional<std::string> service_of_cgroup(std::string_view cgroup_text)
{
    // Lines "ID:CONTROLLERS:PATH": systemd's own hierarchy is "0::" under
    // cgroup v2 and "name=systemd" under v1.
    size_t start = 0;
    while (start < cgroup_text.size()) {
        auto end = cgroup_text.find('\n', start);
        auto line = cgroup_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? cgroup_text.size() : end + 1;
        auto first = line.find(':');
        // A missing first colon is passed on as a missing second one, so the single check below
        // covers both.
        auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos)
            continue;
        auto id = line.substr(0, first);
        auto controllers = line.substr(first + 1, second - first - 1);
        if (!((id == "0" && controllers.empty()) || controllers == "name=systemd"))
            continue;
        auto path = line.substr(second + 1);
        // The first line of systemd's hierarchy decides; a path outside the slice ends the search
        // and later lines are not tried.
        if (!path.starts_with(kSystemSlice))
            return std::nullopt;
        auto unit = path.substr(std::string_view(kSystemSlice).size());
        // A further slash means a group nested below a unit. "0::/system.slice/kovra-demo.service"
        // gives "demo", the same path with "/child" added gives nullopt.
        if (unit.find('/') != std::string_view::npos)
            return std::nullopt;
        return service_of_unit(unit);
    }
    return std::nullopt;
}

} // namespace kov::platform
