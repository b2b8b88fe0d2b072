// Service definitions as machine state: the machine's registry key
// "SYSTEM\CurrentControlSet\Services\<name>", in the values Windows keeps
// there. Both service back-ends and the supervisor read and write them only
// through these functions. Each call is one registry transaction. Needs
// write access to the machine's hive (root), like every access to it.
#pragma once

#include "platform/result.h"
#include "platform/service_manager.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kov::platform {

inline constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";

// InvalidArgument, with the reason, for a definition the manager does not take.
Status check_service_config(const ServiceConfig&);
Status check_service_text(std::string_view what, std::string_view text);

// Records a new service. AlreadyExists when the key exists in any case.
Status record_service(const ServiceConfig&);
// The definition, with the name's recorded spelling. NotFound when there is
// no such key, or the key is not a service's (no program).
Result<ServiceConfig> read_service(std::string_view name);
// Changes a recorded definition in one transaction. NotFound when none.
Status update_service(std::string_view name, const std::function<void(ServiceConfig&)>& change);
// Removes the service's key with everything below it. NotFound when none.
Status erase_service(std::string_view name);
// Every recorded service, in the registry's key order.
Result<std::vector<ServiceConfig>> recorded_services();

// REG_MULTI_SZ: each string with its NUL, and one more NUL at the end.
inline constexpr uint32_t kRegMultiString = 7;
std::vector<uint8_t> encode_multi_string(const std::vector<std::string>&);
std::vector<std::string> decode_multi_string(const std::vector<uint8_t>&);

// The "FailureActions" value in the layout Windows keeps: reset period,
// reboot message and command (unused), the action count, a placeholder,
// then (type, delay in ms) per action; type 1 restarts.
std::vector<uint8_t> encode_failure_actions(const FailureActions&);
std::optional<FailureActions> decode_failure_actions(const std::vector<uint8_t>&);

} // namespace kov::platform
