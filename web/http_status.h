// The status lines of the web server's responses.
#pragma once

#include <string>
#include <string_view>

namespace kov::web {

// The text after "HTTP/1.1 " for `code`; the 401 text carries its
// "WWW-Authenticate" line with `host` as the realm. "500 Internal Server
// Error" for a code outside the table.
std::string status_text(int code, std::string_view host);

} // namespace kov::web
