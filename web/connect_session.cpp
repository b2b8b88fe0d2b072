/*
 * Keeps the web sessions and the count of refused checks per address. Sessions are found or
 * created by address and number, and leave the list by eviction or expiry; each step that adds or
 * removes one must also adjust m_per_address, which the per-address limit relies on. Refused
 * checks live in a separate table, so they outlast the sessions of their address.
 */
#include "web/connect_session.h"

#include "platform/random.h"

#include <algorithm>

namespace kov::web {

namespace {

uint32_t os_random_number()
{
    uint32_t value = 0;
    platform::os_random_bytes(std::span(reinterpret_cast<uint8_t*>(&value), sizeof value));
    return value;
}

platform::SystemTime now()
{
    return platform::current_clock().now();
}

} // namespace

CConnectSession::CConnectSession(std::string address, int32_t session_number, platform::SystemTime created)
    : peer_address(std::move(address))
    , last_access(created)
    , number(session_number)
{
}

// If the clock is set back, the difference is negative and the session counts as alive.
bool CConnectSession::IsAlive(platform::SystemTime at) const
{
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(at - last_access).count();
    return minutes <= expiry_minutes;
}

SessionList::SessionList(SessionLimits limits)
    : m_limits(limits)
    , m_numbers(os_random_number)
{
}

SessionList::~SessionList() = default;

CConnectSession* SessionList::FindSession(const std::string& address, int32_t cookie, bool& by_cookie)
{
    by_cookie = false;
    // The whole list is searched for the cookie before the address alone may match. A session once
    // found by its cookie is never handed out by address again, which keeps clients behind one
    // shared address apart. Cookie 0 stands for none.
    for (auto& session : m_sessions) {
        if (cookie != 0 && session->peer_address == address && session->number == cookie) {
            session->found_by_cookie = true;
            session->last_access = now();
            by_cookie = true;
            return session.get();
        }
    }
    for (auto& session : m_sessions) {
        if (session->peer_address == address && !session->found_by_cookie) {
            session->last_access = now();
            return session.get();
        }
    }
    return nullptr;
}

bool SessionList::IsAddressBlocked(const std::string& address) const
{
    return std::any_of(m_sessions.begin(), m_sessions.end(),
        [&](const SessionRef& session) { return session->peer_address == address && session->blocked; });
}

bool SessionList::IsSessionNumberFree(int32_t number) const
{
    return std::none_of(m_sessions.begin(), m_sessions.end(), [&](const SessionRef& session) { return session->number == number; });
}

int32_t SessionList::new_number()
{
    for (;;) {
        // The mask keeps the number from turning negative, and 0 is drawn again because
        // FindSession reads it as no cookie. The loop ends only at a free number, so a replacement
        // source must not repeat a few values for ever.
        int32_t number = int32_t(m_numbers() & 0x7FFFFFFFu);
        if (number != 0 && IsSessionNumberFree(number))
            return number;
    }
}

void SessionList::evict_one(const std::string* address)
{
    auto oldest = m_sessions.end();
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
        // Blocked sessions stay, because IsAddressBlocked reads the block from this list and
        // evicting one would lift it.
        if ((*it)->blocked || (address && (*it)->peer_address != *address))
            continue;
        if (oldest == m_sessions.end() || (*it)->last_access < (*oldest)->last_access)
            oldest = it;
    }
    if (oldest == m_sessions.end())
        return; // only blocked ones: they go at their expiry
    auto count = m_per_address.find((*oldest)->peer_address);
    if (count != m_per_address.end() && --count->second == 0)
        m_per_address.erase(count);
    m_sessions.erase(oldest);
}

CConnectSession* SessionList::CreateSession(const std::string& address)
{
    // The address's own limit comes first, since that eviction may also make room in the whole
    // list and spare another client's session.
    if (m_per_address[address] >= m_limits.max_sessions_per_address)
        evict_one(&address);
    if (m_sessions.size() >= m_limits.max_sessions)
        evict_one(nullptr);
    auto* session = new CConnectSession(address, new_number(), now());
    m_sessions.emplace_back(session);
    // Looked up afresh, because evict_one may have erased the entry when its count fell to 0.
    ++m_per_address[address];
    return session;
}

void SessionList::ExpireSessions(const std::function<void(CConnectSession&)>& ended)
{
    auto at = now();
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if ((*it)->IsAlive(at)) {
            ++it;
            continue;
        }
        // This reference keeps the session in being after the erase, so that `ended` can still use
        // it.
        SessionRef session = *it;
        it = m_sessions.erase(it);
        if (auto count = m_per_address.find(session->peer_address); count != m_per_address.end() && --count->second == 0)
            m_per_address.erase(count);
        session->logged_in = false;
        session->blocked = false;
        if (ended)
            ended(*session.get());
    }
    forget_old_failures(at);
}

void SessionList::forget_old_failures(platform::SystemTime at)
{
    // back() needs a time in every entry. CountRefusedCheck ensures it: it adds the current time
    // at once, and that time is too new to be trimmed.
    std::erase_if(m_failures, [&](const auto& entry) { return at - entry.second.back() >= kFailureWindow; });
}

bool SessionList::CountRefusedCheck(const std::string& address)
{
    auto at = now();
    forget_old_failures(at);
    auto found = m_failures.find(address);
    if (found == m_failures.end()) {
        if (m_failures.size() >= m_limits.max_failure_addresses) {
            // The table is full: the address whose last failure is oldest goes.
            auto oldest = std::min_element(m_failures.begin(), m_failures.end(),
                [](const auto& a, const auto& b) { return a.second.back() < b.second.back(); });
            m_failures.erase(oldest);
        }
        found = m_failures.emplace(address, std::deque<platform::SystemTime>()).first;
    }
    auto& times = found->second;
    times.push_back(at);
    // Refusals at 0, 400, 800 and 1259 s make four and return true. With the last at 1260 s, the
    // first has just left the window and only three count.
    while (!times.empty() && at - times.front() >= kFailureWindow)
        times.pop_front();
    while (times.size() > size_t(kFailuresToBlock))
        times.pop_front();
    return times.size() >= size_t(kFailuresToBlock);
}

} // namespace kov::web
