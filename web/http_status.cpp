/*
 * Turns a status code into the text of a response's status line through one switch.
 */
#include "web/http_status.h"

namespace kov::web {

std::string status_text(int code, std::string_view host)
{
    switch (code) {
    case 200:
        return "200 OK";
    case 302:
        return "302 Redirection";
    case 304:
        return "304 Not Modified";
    case 400:
        return "400 Bad Request";
    case 401:
        // Holds a line break of its own: host "cam" gives two lines, the second being
        // WWW-Authenticate: Basic Realm="cam", without a break after it.
        return "401 Access Denied\r\nWWW-Authenticate: Basic Realm=\"" + std::string(host) + "\"";
    case 403:
        return "403 Forbidden";
    case 404:
        return "404 Not Found";
    case 501:
        return "501 Not Implemented";
    case 503:
        return "503 Service Unavailable";
    default:
        return "500 Internal Server Error";
    }
}

} // namespace kov::web
