/*
 * Picks the host name by trying the client's header, then the configured name, then the local
 * address. Only the header is checked character by character; the other two are returned as they
 * are.
 */
#include "web/request_host.h"

namespace kov::web {

namespace {

bool is_plain_host(std::string_view name)
{
    if (name.empty() || name.size() > 253)
        return false;
    for (char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!plain)
            return false;
    }
    return true;
}

bool is_port(std::string_view text)
{
    if (text.empty() || text.size() > 5)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

std::string request_host(std::string_view host_header, std::string_view configured_name, std::string_view local_address)
{
    std::string_view name = host_header;
    if (size_t colon = name.find(':'); colon != std::string_view::npos) {
        // A bad port voids the whole header: "cam:80" gives "cam", but "cam:80x" or "[::1]" leaves
        // an empty name, which is_plain_host rejects.
        if (!is_port(name.substr(colon + 1)))
            name = {};
        else
            name = name.substr(0, colon);
    }
    if (is_plain_host(name))
        return std::string(name);
    if (!configured_name.empty())
        return std::string(configured_name);
    return std::string(local_address);
}

} // namespace kov::web
