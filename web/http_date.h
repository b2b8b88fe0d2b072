// HTTP dates in English and UTC, whatever the process's locale: the form
// "Thu, 01 Dec 2002 16:00:00 GMT" for "Date" and "Last-Modified", and the
// three forms a client may send in "If-Modified-Since". Pure.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kov::web {

using SystemTime = std::chrono::system_clock::time_point;

std::string format_http_date(SystemTime);

// "If-Modified-Since": the fourth character picks the form (a space: asctime,
// a comma: RFC 1123, else RFC 850 with a two-digit year, below 51 in the
// 2000s). Month names without case. A year of 0, a field out of range, or a
// time that does not survive conversion unchanged gives nothing.
std::optional<SystemTime> parse_http_date(std::string_view text);

// Local time as "%m/%d/%y %H:%M" with the C locale's digits.
std::string format_listing_time(SystemTime);

} // namespace kov::web
