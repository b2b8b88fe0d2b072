// How the system's services look to systemd: the unit "kovra-<name>.service"
// for each, its file written from the service's definition, where units and
// systemctl are on this machine, and how a service process recognises the
// unit systemd started it in. Pure functions apart from the machine paths.
#pragma once

#include "platform/machine.h"
#include "platform/result.h"
#include "platform/service_manager.h"

#include <optional>
#include <string>
#include <string_view>

namespace kov::platform {

inline constexpr char kUnitPrefix[] = "kovra-";
inline constexpr char kUnitSuffix[] = ".service";

std::string unit_name_of(std::string_view service);
// The service of a unit name of ours; nullopt for any other unit.
std::optional<std::string> service_of_unit(std::string_view unit);

// The unit file for a service of `machine`: started with a clean environment
// (the machine root only on a test machine), notified through the service
// dispatcher, restarted on failure when its failure actions say so, wanted at
// boot when it starts automatically, after and requiring what it depends on
// (except "RPCSS", which is always there).
std::string unit_file_text(const ServiceConfig&, const MachinePaths& machine);

// /etc/systemd/system, or etc/systemd/system under a test machine's root.
std::string unit_folder(const MachinePaths& machine);

// systemctl: the system's own on the production machine; on a test machine
// only the stand-in at usr/bin/systemctl under its root (NotFound without one).
Result<std::string> systemctl_program(const MachinePaths& machine);

// The service whose system unit holds a process, from its /proc/PID/cgroup
// text: only units of ours directly in the system slice, where no user can
// place a process. nullopt for anything else.
std::optional<std::string> service_of_cgroup(std::string_view cgroup_text);

} // namespace kov::platform
