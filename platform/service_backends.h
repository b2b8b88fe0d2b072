// The two service manager back-ends, made only through make_service_manager.
#pragma once

#include "platform/service_manager.h"

#include <memory>

namespace kov::platform {

std::unique_ptr<ServiceManager> make_builtin_service_manager();
std::unique_ptr<ServiceManager> make_systemd_service_manager();

// The status of a service that always runs ("RPCSS"), when `name` is it.
std::optional<ServiceStatus> always_running_status(std::string_view name);

} // namespace kov::platform
