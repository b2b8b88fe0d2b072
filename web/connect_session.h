// Web sessions: what the server remembers of one client (its address, its
// log-in, its failures and block, its cache mode) and the bounded list that
// finds them by address and session number. A session lives by reference
// count: the list holds one, and every request that looked it up holds one
// until its response has ended, so a session taken off the list (expiry,
// eviction) is freed only after its last response. Only the loop's thread
// touches sessions.
//
// PascalCase members are the web server's shared vocabulary.
#pragma once

#include "platform/clock.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kov::web {

// How a response may be kept by caches, as the client's session asks.
enum class CacheMode {
    NoCache = 0,
    Private = 1,
};

inline constexpr int kSessionExpiryMinutes = 20;
// Refused checks from one address within this time block it (and are forgotten after it).
inline constexpr auto kFailureWindow = std::chrono::seconds(1260);
inline constexpr int kFailuresToBlock = 4;

class CConnectSession {
public:
    explicit CConnectSession(std::string address, int32_t number, platform::SystemTime now);
    CConnectSession(const CConnectSession&) = delete;
    CConnectSession& operator=(const CConnectSession&) = delete;

    void AddRef() { ++m_references; }
    void Release()
    {
        if (--m_references == 0)
            delete this;
    }

    // Alive while the whole minutes since the last access do not pass the
    // expiry time: 1259 s of silence keep a session, 1260 s end it.
    bool IsAlive(platform::SystemTime now) const;

    std::string user_name;
    std::string peer_address;
    platform::SystemTime last_access;
    bool logged_in { false };
    int32_t number { 0 };
    int failure_count { 0 };
    bool blocked { false };
    int expiry_minutes { kSessionExpiryMinutes };
    bool cookie_sent { false };
    bool found_by_cookie { false };
    CacheMode cache_mode { CacheMode::NoCache };
    bool may_switch_alarm { false };
    bool first_visit { true };
    // The newest live frame of each camera this session was given (0: none).
    std::array<uint64_t, 32> live_frames_sent {};

private:
    ~CConnectSession() = default;
    int m_references { 0 };
};

// Holds one reference to a session.
class SessionRef {
public:
    SessionRef() = default;
    explicit SessionRef(CConnectSession* session)
        : m_session(session)
    {
        if (m_session)
            m_session->AddRef();
    }
    SessionRef(const SessionRef& other)
        : SessionRef(other.m_session)
    {
    }
    SessionRef& operator=(SessionRef other)
    {
        std::swap(m_session, other.m_session);
        return *this;
    }
    ~SessionRef()
    {
        if (m_session)
            m_session->Release();
    }
    CConnectSession* get() const { return m_session; }
    CConnectSession* operator->() const { return m_session; }
    explicit operator bool() const { return m_session != nullptr; }

private:
    CConnectSession* m_session { nullptr };
};

struct SessionLimits {
    size_t max_sessions { 1024 };
    size_t max_sessions_per_address { 64 };
    size_t max_failure_addresses { 4096 };
};

class SessionList {
public:
    // Draws a candidate session number; by default from the OS random source.
    using NumberSource = std::function<uint32_t()>;

    explicit SessionList(SessionLimits limits = {});
    ~SessionList();

    // The first session of `address` with number `cookie` (it is then known
    // by its cookie), else the first of `address` never found by cookie.
    // Either way its last access becomes now. `by_cookie` tells which.
    CConnectSession* FindSession(const std::string& address, int32_t cookie, bool& by_cookie);
    bool IsAddressBlocked(const std::string& address) const;
    bool IsSessionNumberFree(int32_t number) const;
    // A new session for `address` with a fresh number, at the end of the
    // list; beyond a bound the least recently used unblocked session of that
    // address (or, for the overall bound, of any) goes first.
    CConnectSession* CreateSession(const std::string& address);

    // Takes every session that is no longer alive off the list; `ended` sees
    // each (its flags cleared) before the list lets it go.
    void ExpireSessions(const std::function<void(CConnectSession&)>& ended);

    // A refused check from `address`; true when it is the fourth within the window.
    bool CountRefusedCheck(const std::string& address);

    size_t size() const { return m_sessions.size(); }
    void set_number_source(NumberSource source) { m_numbers = std::move(source); }

private:
    int32_t new_number();
    void evict_one(const std::string* address);
    void forget_old_failures(platform::SystemTime now);

    SessionLimits m_limits;
    std::list<SessionRef> m_sessions; // in order of creation
    std::unordered_map<std::string, size_t> m_per_address;
    std::unordered_map<std::string, std::deque<platform::SystemTime>> m_failures;
    NumberSource m_numbers;
};

} // namespace kov::web
