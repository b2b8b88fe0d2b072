// The host name a response speaks of (the realm, "Location", listings and
// pages): the "host" header's name when it is a plain host name or IPv4
// address (letters, digits, "-" and "."; a ":port" is cut off), else the
// configured name, else the local address the client connected to. So no
// quote or markup of the client's ever lands in a header or a page. Pure.
#pragma once

#include <string>
#include <string_view>

namespace kov::web {

std::string request_host(std::string_view host_header, std::string_view configured_name, std::string_view local_address);

} // namespace kov::web
