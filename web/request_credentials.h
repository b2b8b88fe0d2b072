// What a request says about its client: the session cookie and the Basic
// credentials. Pure; safe on any input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kov::web {

inline constexpr char kSessionCookieName[] = "KOVRASessionID";

// The value of the "KOVRASessionID" cookie among all cookies of the header;
// 0 when it is missing or not a decimal number of at most 2^31 - 1.
int32_t session_cookie_of(std::string_view cookie_header);

// The user name and password of a Basic "authorization" value; both empty
// when it holds no ":".
std::pair<std::string, std::string> credentials_of(std::string_view authorization);

} // namespace kov::web
