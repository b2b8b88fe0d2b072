/*
 * Takes the client's session number and its user name and password out of two header values,
 * working on views and copying only the results. The cookie parser walks the list pair by pair and
 * stops at the first matching name. The credentials parser strips the scheme, decodes the rest and
 * splits it.
 */
#include "web/request_credentials.h"

#include "web/base64_decoder.h"
#include "web/decimal_text.h"

#include <algorithm>

namespace kov::web {

namespace {

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace

int32_t session_cookie_of(std::string_view header)
{
    while (!header.empty()) {
        size_t end = header.find(';');
        std::string_view cookie = trimmed(header.substr(0, end));
        // The last cookie has no ";": npos + 1 would wrap to 0 and leave the header unchanged, so
        // the loop might never end.
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        size_t equals = cookie.find('=');
        if (equals == std::string_view::npos || trimmed(cookie.substr(0, equals)) != kSessionCookieName)
            continue;
        std::string_view value = trimmed(cookie.substr(equals + 1));
        auto number = plain_decimal(value, 10);
        // The first match decides, even when its value is unusable: 2147483648 gives 0.
        return !number || *number > 0x7FFFFFFF ? 0 : int32_t(*number);
    }
    return 0;
}

std::pair<std::string, std::string> credentials_of(std::string_view authorization)
{
    authorization = trimmed(authorization);
    for (std::string_view scheme : { "Basic", "basic" }) {
        if (authorization.substr(0, scheme.size()) == scheme) {
            authorization.remove_prefix(scheme.size());
            break;
        }
    }
    std::string decoded = Base64Decoder::decoded(trimmed(authorization));
    // The decoded text ends at its first zero byte, as a C string would.
    decoded.resize(std::min(decoded.size(), decoded.find('\0')));
    size_t colon = decoded.find(':');
    if (colon == std::string::npos)
        return {};
    // Only the first colon splits, so "a:b:c" gives the user "a" and the password "b:c".
    return { decoded.substr(0, colon), decoded.substr(colon + 1) };
}

} // namespace kov::web
