/*
 * Turns times into HTTP date text and listing text, and reads the date forms a client may send.
 * Parsing first cuts the text into fields, then assigns them by the form that the fourth character
 * shows, checks the ranges, and finally converts the result to a time and back to catch dates the
 * calendar does not have. The fields are views into the caller's text, which must stay alive until
 * the parsing is over.
 */
#include "web/http_date.h"

#include "platform/name_case.h"
#include "web/decimal_text.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <vector>

namespace kov::web {

namespace {

// Indexed by tm_wday, where Sunday is 0, as the months below are by tm_mon, where January is 0.
// Fixed tables keep the names English; strftime would follow the locale.
constexpr const char* kDayNames[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
constexpr const char* kMonthNames[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };

// Compares only the first three letters, so "Nov", "nov" and "November" all give 10, counted from
// 0 as tm_mon wants it.
int month_number(std::string_view name)
{
    if (name.size() < 3)
        return -1;
    for (int m = 0; m < 12; ++m)
        if (platform::equal_without_case(name.substr(0, 3), kMonthNames[m]))
            return m;
    return -1;
}

// Splits at spaces, commas, dashes and colons, the separators of every form.
std::vector<std::string_view> fields_of(std::string_view text)
{
    // "Sun, 06 Nov 1994 08:49:37 GMT" gives eight fields; a run of separators such as ", " makes
    // no empty field.
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && std::string_view(" ,-:\t").find(text[at]) != std::string_view::npos)
            ++at;
        size_t end = at;
        while (end < text.size() && std::string_view(" ,-:\t").find(text[end]) == std::string_view::npos)
            ++end;
        if (end > at)
            fields.push_back(text.substr(at, end - at));
        at = end;
    }
    return fields;
}

std::optional<int> number_of(std::string_view text)
{
    auto value = plain_decimal(text, 4);
    return value ? std::optional<int>(int(*value)) : std::nullopt;
}

} // namespace

std::string format_http_date(SystemTime time)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc {};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[utc.tm_wday], utc.tm_mday,
        kMonthNames[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

std::string format_listing_time(SystemTime time)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local {};
    ::localtime_r(&seconds, &local);
    char text[32];
    // tm_year counts from 1900: the year 2002 is 102 and prints as "02".
    std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d", local.tm_mon + 1, local.tm_mday, local.tm_year % 100,
        local.tm_hour, local.tm_min);
    return text;
}

std::optional<SystemTime> parse_http_date(std::string_view text)
{
    if (text.size() < 4)
        return std::nullopt;
    std::vector<std::string_view> f = fields_of(text);
    std::optional<int> day, year, hour, minute, second;
    int month = -1;
    if (text[3] == ' ') {
        // asctime: "Sun Nov  6 08:49:37 1994"
        if (f.size() < 7)
            return std::nullopt;
        month = month_number(f[1]);
        day = number_of(f[2]);
        hour = number_of(f[3]);
        minute = number_of(f[4]);
        second = number_of(f[5]);
        year = number_of(f[6]);
    } else {
        // RFC 1123 "Sun, 06 Nov 1994 08:49:37 GMT" and RFC 850
        // "Sunday, 06-Nov-94 08:49:37 GMT" share their field order.
        if (f.size() < 7)
            return std::nullopt;
        day = number_of(f[1]);
        month = month_number(f[2]);
        year = number_of(f[3]);
        hour = number_of(f[4]);
        minute = number_of(f[5]);
        second = number_of(f[6]);
        // Reached with neither a space nor a comma in fourth place, as in "Sunday, ...". The year
        // must then have two digits: 50 becomes 2050, 51 becomes 1951.
        if (text[3] != ',' && year) {
            if (f[3].size() != 2)
                return std::nullopt;
            *year += *year < 51 ? 2000 : 1900;
        }
    }
    if (month < 0 || !day || !year || !hour || !minute || !second || *year == 0)
        return std::nullopt;
    // The clock counts nanoseconds: years past 2200 would not fit.
    if (*year < 1970 || *year > 2200 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    std::tm utc {};
    utc.tm_year = *year - 1900;
    utc.tm_mon = month;
    utc.tm_mday = *day;
    utc.tm_hour = *hour;
    utc.tm_min = *minute;
    utc.tm_sec = *second;
    std::time_t seconds = ::timegm(&utc);
    std::tm back {};
    ::gmtime_r(&seconds, &back);
    // timegm carries excess over instead of failing: 31 April becomes 1 May, and second 60 moves
    // into the next minute. The changed day or minute gives such a time away, so it is refused
    // although it passed the range check.
    if (back.tm_min != *minute || back.tm_mday != *day)
        return std::nullopt;
    return std::chrono::system_clock::from_time_t(seconds);
}

} // namespace kov::web
