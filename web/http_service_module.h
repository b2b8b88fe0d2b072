// The web server's module object, as far as the request handling needs it:
// the one web-server settings record, the listening socket, the connections
// with their limits, and the list of answered requests. Everything runs on
// the thread of its EventLoop; create and destroy it there too (or before the
// loop runs and after it has stopped).
//
// PascalCase members are the web server's shared vocabulary; snake_case ones
// are its own plumbing and the settings of its limits.
#pragma once

#include "foundation/http_server_settings.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "web/connect_session.h"
#include "web/request.h"
#include "web/request_seams.h"
#include "web/web_users.h"

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace kov::web {

class AddressAnswerer;
class SessionAuthorizer;
class CListenSocket;
class CRequestSocket;

struct HttpServiceLimits {
    platform::Millis head_time { std::chrono::seconds(10) };      // to receive a whole request head
    platform::Millis progress_time { std::chrono::seconds(60) };  // a response without progress
    platform::Millis linger_time { std::chrono::seconds(2) };     // draining the client's unread bytes
    platform::Millis accept_pause { std::chrono::milliseconds(100) }; // after running out of descriptors
    size_t max_connections { 512 };
    size_t max_connections_per_address { 128 };
    int backlog { 128 };
};

class HttpServiceModule {
public:
    explicit HttpServiceModule(platform::EventLoop& loop, HttpServiceLimits limits = {});
    ~HttpServiceModule();
    HttpServiceModule(const HttpServiceModule&) = delete;
    HttpServiceModule& operator=(const HttpServiceModule&) = delete;

    // Listens on the configured port (0: any free port) on every local IPv4
    // address. A failure is written to the error log with the port.
    platform::Status StartListening();
    void StopListening();
    // The port the server listens on (the configured one, or the one picked).
    uint16_t port() const { return m_port; }

    // Keeps a reference to an answered request until it is done.
    void AddRequest(CRequest*);
    // Releases the requests whose connection has ended. Until the service
    // program's run loop logs them, the module calls this itself.
    void ReleaseDoneRequests();
    size_t request_count() const { return m_requests.size(); }

    // The web-server record, loaded at the start and again, when a request
    // needs it, at most once a second.
    const HttpServerSettings& Settings();

    // The folder the web pages and pictures live in ("Alarm" under the
    // installation root, absolute), and whether the listing shows icons (the
    // web root was a folder at the start).
    const std::string& WebRoot() const { return m_web_root; }
    bool ShowIcons() const { return m_show_icons; }

    // The web users: the stored ones, or the random user in random-user mode.
    void LoadUsers() { m_users.LoadUsers(m_settings); }
    void RemoveUsers() { m_users.RemoveUsers(m_settings); }
    const WebUsers& Users() const { return m_users; }

    SessionList& Sessions() { return m_sessions; }
    // Takes the sessions that are no longer alive off the list (every second
    // on the loop, and whenever the service program's run loop asks).
    void ExpireSessions();
    // A session line (log-in, block, expiry), through the hook the service
    // program sets; nothing without one.
    void LogSession(const CConnectSession& session)
    {
        if (m_log_session)
            m_log_session(session);
    }
    void set_session_logger(std::function<void(const CConnectSession&)> logger) { m_log_session = std::move(logger); }
    SessionAuthorizer& session_authorizer() { return *m_session_authorizer; }

    void set_authorizer(RequestAuthorizer* authorizer) { m_authorizer = authorizer; }
    void set_answerer(RequestAnswerer* answerer) { m_answerer = answerer; }
    RequestAuthorizer* authorizer() const { return m_authorizer; }
    RequestAnswerer* answerer() const { return m_answerer; }
    // The answerer of addresses and files, in place unless a test set another.
    AddressAnswerer& address_answerer() { return *m_address_answerer; }

    platform::EventLoop& loop() { return m_loop; }
    const HttpServiceLimits& limits() const { return m_limits; }
    size_t connection_count() const { return m_connections.size(); }

    // For the listening socket: whether a connection from `address` fits the
    // limits; a refusal is logged at most once a minute per address.
    bool admit_connection(const std::string& address);
    // For the connections: a new one, and one that has ended.
    void connection_started(CRequestSocket*, const std::string& address);
    void connection_ended(CRequestSocket*, const std::string& address);

private:
    void log_refusal(const std::string& address);
    void schedule_expiry();

    platform::EventLoop& m_loop;
    HttpServiceLimits m_limits;
    HttpServerSettings m_settings;
    platform::SteadyTime m_settings_loaded;
    std::string m_web_root;
    bool m_show_icons { false };
    std::unique_ptr<CListenSocket> m_listener;
    uint16_t m_port { 0 };
    std::deque<RequestRef> m_requests;
    std::unordered_set<CRequestSocket*> m_connections;
    std::unordered_map<std::string, size_t> m_connections_per_address;
    std::unordered_map<std::string, platform::SteadyTime> m_refusal_logged;
    RequestAuthorizer* m_authorizer { nullptr };
    WebUsers m_users;
    SessionList m_sessions;
    std::function<void(const CConnectSession&)> m_log_session;
    std::optional<platform::EventLoop::TimerId> m_expiry_timer;
    std::unique_ptr<SessionAuthorizer> m_session_authorizer;
    std::unique_ptr<AddressAnswerer> m_address_answerer;
    RequestAnswerer* m_answerer { nullptr };
    bool m_shutting_down { false };
};

} // namespace kov::web
