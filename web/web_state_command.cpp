/*
 * Decides whether a request may switch the alarm and carries out the switch. The two halves don't
 * call each other: may_carry_out_state_command judges the method and headers, and Execute sees
 * only the resulting right, the query and the state the page read. The helpers reduce an address
 * and a Host header to a host and port that can be compared. Text that cannot be parsed yields
 * nothing, and nothing never matches.
 */
#include "web/web_state_command.h"

#include "foundation/history_logger.h"
#include "foundation/message_poster.h"
#include "platform/name_case.h"
#include "web/request.h"

#include <algorithm>
#include <optional>
#include <string>

namespace kov::web {

namespace {

bool one_of(AlarmState state, std::initializer_list<AlarmState> states)
{
    return std::find(states.begin(), states.end(), state) != states.end();
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    return text;
}

// Two of these are equal when host and port are, so both are kept in one normal form: "ALARM" and
// "alarm:80" both become "alarm" with port 80.
struct Authority {
    std::string host; // lower-cased
    unsigned port { 80 };
};

// "host", "host:port" or "[v6]:port", a missing port counting as 80.
std::optional<Authority> parse_authority(std::string_view text)
{
    // "@" is refused so that a user part cannot be taken for the host; the other characters have
    // no place in a bare host and port.
    if (text.empty() || text.find_first_of("@ \t/\\?#") != std::string_view::npos)
        return std::nullopt;
    std::string_view host = text;
    std::string_view port;
    if (text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        // The brackets stay part of the host, and the colons inside them are not taken for the
        // port's.
        host = text.substr(0, close + 1);
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            port = rest.substr(1);
            if (port.empty())
                return std::nullopt;
        }
    } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // A colon with no port after it is refused, not read as port 80.
        if (port.empty())
            return std::nullopt;
    }
    if (host.empty())
        return std::nullopt;
    Authority authority;
    for (char c : host)
        authority.host += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (!port.empty()) {
        // At most five digits, so stoul can neither throw nor overflow; 99999 gets past this and
        // is refused by the range check below.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        authority.port = static_cast<unsigned>(std::stoul(std::string(port)));
        if (authority.port == 0 || authority.port > 65535)
            return std::nullopt;
    }
    return authority;
}

// The authority of an "http://" address (an origin or a whole address);
// nothing for any other scheme or form ("null" included).
std::optional<Authority> http_authority_of(std::string_view address)
{
    constexpr std::string_view scheme = "http://";
    if (address.size() < scheme.size() || !platform::equal_without_case(address.substr(0, scheme.size()), scheme))
        return std::nullopt;
    std::string_view rest = address.substr(scheme.size());
    // Cuts at the first "/", "?" or "#". An address with none of them is taken whole, since npos
    // as a count means the rest.
    return parse_authority(rest.substr(0, rest.find_first_of("/?#")));
}

bool same_authority(std::string_view address, std::string_view host_header)
{
    auto from = http_authority_of(address);
    auto to = parse_authority(host_header);
    return from && to && from->host == to->host && from->port == to->port;
}

} // namespace

WebStateCommand::WebStateCommand() = default;
WebStateCommand::~WebStateCommand() = default;

// The tests compare the whole query, case included, so an extra parameter or a trailing space
// makes it no command at all.
void WebStateCommand::Execute(int32_t switchRight, std::string_view query, AlarmState stateBefore)
{
    if (switchRight == 0)
        return;
    if (query == "state=on") {
        if (one_of(stateBefore, { AlarmState::Off, AlarmState::Idle }))
            m_store.SetAlarmState(AlarmState::Check);
    } else if (query == "state=off") {
        // The console flag is read at this moment and picks the resting state: Off when it is set,
        // Idle when it is 0.
        if (one_of(stateBefore, { AlarmState::Check, AlarmState::False, AlarmState::On, AlarmState::Alarm }))
            m_store.SetAlarmState(m_store.GetUserLoggedIn() != 0 ? AlarmState::Off : AlarmState::Idle);
    } else if (query == "state=alarm") {
        if (one_of(stateBefore,
                { AlarmState::Off, AlarmState::Check, AlarmState::False, AlarmState::On, AlarmState::Idle })) {
            {
                // The message and the history line come before the state change, and the inner
                // blocks end each writer before the next step. By the time the setter signals the
                // event, both have been handed over.
                MessagePoster poster;
                poster.Post(kWebAlarmText);
            }
            {
                HistoryLogger logger;
                logger.Write(kWebAlarmText);
            }
            m_store.SetAlarmState(AlarmState::Alarm);
        }
    }
}

bool may_carry_out_state_command(const CRequest& request)
{
    if (!platform::equal_without_case(request.method, "GET"))
        return false;
    const std::string site = request.GetHeader("sec-fetch-site");
    // The first header present decides alone, and the later ones are not consulted, even when it
    // refuses. Its value is compared with case: "Same-Origin" is refused.
    if (request.HasHeader("sec-fetch-site"))
        return trimmed(site) == "same-origin" || trimmed(site) == "none";
    const std::string host = request.GetHeader("host");
    const std::string origin = request.GetHeader("origin");
    if (request.HasHeader("origin"))
        return same_authority(trimmed(origin), trimmed(host));
    const std::string referer = request.GetHeader("referer");
    if (request.HasHeader("referer"))
        return same_authority(trimmed(referer), trimmed(host));
    return true;
}

} // namespace kov::web
