#include "uplink/configured_servers.h"

#include "foundation/ftp_settings.h"
#include "uplink/server_list_settings.h"
#include "uplink/uplink_config.h"

#include "platform/registry.h"

#include <algorithm>

namespace kov {

namespace {

// The value's bytes up to the first zero, whatever type it is stored with: a
// settings import writes every value back as REG_BINARY.
std::string plain_value(std::string_view section, std::string_view name, std::string_view fallback)
{
    const std::string key = std::string(kSettingsKey) + "\\" + std::string(section);
    auto value = platform::registry().get_value(platform::Hive::LocalMachine, key, name);
    if (!value)
        return std::string(fallback);
    const auto end = std::find(value->data.begin(), value->data.end(), uint8_t(0));
    std::string text(value->data.begin(), end);
    return text.empty() ? std::string(fallback) : text;
}

} // namespace

std::string configured_update_server()
{
    return plain_value(kServerListSection, kUpdateServerValueName, kDefaultUpdateServer);
}

std::string configured_ftp_test_server()
{
    return plain_value(kFtpSettingsSection, kFtpTestServerValueName, kDefaultFtpTestServer);
}

} // namespace kov
