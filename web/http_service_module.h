// The web server's module object: the one web-server settings record, the
// listening socket, the connections with their limits, the list of answered
// requests, the sessions and web users, the daily log, and the run step of the
// kovhttp program with its timed rules (a tick every 100 ms: finished requests
// logged and released, sessions expired, the run-time limit, the 9x stop
// event, the random web user). Everything runs on the thread of its
// EventLoop; create and destroy it there too (or before the loop runs and
// after it has stopped).
//
// PascalCase members are the web server's shared vocabulary; snake_case ones
// are its own plumbing and the settings of its limits.
#pragma once

#include "foundation/http_server_settings.h"
#include "foundation/info_settings.h"
#include "foundation/settings_store.h"
#include "platform/named_event.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "web/connect_session.h"
#include "web/history_navigator.h"
#include "web/http_service_events.h"
#include "web/request.h"
#include "web/request_seams.h"
#include "web/web_log.h"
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
class LivePictures;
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
    // A configured port 0 listens on any free port (for tests) instead of failing.
    bool any_free_port { false };
};

inline constexpr int kCameraCount = 32;
inline constexpr auto kRunLoopTick = std::chrono::milliseconds(100);
// How often the stop request is repeated while the server still runs.
inline constexpr auto kStopRequestRepeat = std::chrono::seconds(10);

class HttpServiceModule {
public:
    explicit HttpServiceModule(platform::EventLoop& loop, HttpServiceLimits limits = {});
    ~HttpServiceModule();
    HttpServiceModule(const HttpServiceModule&) = delete;
    HttpServiceModule& operator=(const HttpServiceModule&) = delete;

    // The run step of the service program on this thread: the alarm
    // information, the settings copies and users, listening, the "started"
    // history line, the loop until it is told to quit, the "stoped" line and
    // the shutdown. When listening fails it shuts down at once and asks the
    // program to stop, without either history line. False only then.
    bool Run();
    // Takes the settings copies (port, host name, hit-log and listing flags),
    // the web root, the users (none in random-user mode until an alarm makes
    // one) and the local log-in pair.
    void Init();
    // Closes the listener, lets go of every request (without hit lines),
    // removes the users and releases the live pictures' resources.
    void Shutdown();
    // How the run step asks the program to stop (the 9x stop event, a failed
    // listen). Any thread may not call it: only the loop's.
    void set_stop_requester(std::function<void()> requester) { m_request_stop = std::move(requester); }

    // Listens on the configured port (0: any free port) on every local IPv4
    // address. A failure is written to the error log with the port; a port
    // outside 1 to 65535 (0 only for tests) cannot be listened on.
    platform::Status StartListening();
    void StopListening();
    // The port the server listens on (the configured one, or the one picked).
    uint16_t port() const { return m_port; }

    // Keeps a reference to an answered request until it is done.
    void AddRequest(CRequest*);
    // Logs (LogHit) and releases the requests whose connection has ended.
    void ReleaseDoneRequests();
    // The request's hit line, when the hit log is on and it is no live picture.
    void LogHit(const CRequest&);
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
    // Takes the sessions that are no longer alive off the list, each with its
    // line; when that empties the list, the live pictures' resources go.
    void ExpireSessions();
    // A session line (log-in, block, expiry) when the hit log is on.
    void LogSession(const CConnectSession& session);
    // The cameras' resources go (those a connection still uses when it ends);
    // then the live picture files of every camera are deleted and the global
    // state's request for previews is cleared.
    void ReleaseLiveResources();
    // The cameras' live pictures.
    LivePictures& live_pictures() { return *m_live; }
    // The picture with the information block for the watching installation,
    // when the request's user agent asks for it and there is something to
    // tell; otherwise the picture as it is. Only a changed picture is a copy.
    std::shared_ptr<const std::string> AddInfoBlock(int camera, const CRequest&, std::shared_ptr<const std::string> picture);

    // The alarm information, read again when its editor has set the event.
    const InfoSettings& AlarmInformation();
    // The history navigator the pages share for the run of the server.
    HistoryNavigator& Navigator() { return m_navigator; }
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
    void schedule_tick();
    void OnTick();
    void apply_run_time_limit();
    void watch_win9x_stop();
    void apply_random_user();
    void request_stop();
    void live_resources_released();
    // Holds the new-information event and reads the alarm information.
    void watch_new_info();

    platform::EventLoop& m_loop;
    HttpServiceLimits m_limits;
    SettingsStore m_store;
    HttpServerSettings m_settings;
    platform::SteadyTime m_settings_loaded;
    std::string m_install_root;
    std::string m_web_root;
    bool m_show_icons { false };
    // Copies taken by Init.
    int32_t m_configured_port { 0 };
    std::string m_host_name;
    bool m_log_hits { false };
    bool m_folder_listing { false };
    WebLog m_web_log;
    platform::NamedEvent m_new_info_event;
    InfoSettings m_info;
    std::function<void()> m_request_stop;
    // The run-time limit counts from here (when listening began).
    platform::SteadyTime m_start_time;
    std::optional<platform::SteadyTime> m_next_stop_request;
    // The random web user: made in an alarm, expired after its hours, and
    // then not made again until the state has left Alarm and come back.
    bool m_random_user_active { false };
    bool m_random_user_expired { false };
    platform::SteadyTime m_random_user_time;
    std::unique_ptr<CListenSocket> m_listener;
    uint16_t m_port { 0 };
    std::deque<RequestRef> m_requests;
    std::unordered_set<CRequestSocket*> m_connections;
    std::unordered_map<std::string, size_t> m_connections_per_address;
    std::unordered_map<std::string, platform::SteadyTime> m_refusal_logged;
    RequestAuthorizer* m_authorizer { nullptr };
    WebUsers m_users;
    SessionList m_sessions;
    std::optional<platform::EventLoop::TimerId> m_tick_timer;
    std::unique_ptr<SessionAuthorizer> m_session_authorizer;
    std::unique_ptr<AddressAnswerer> m_address_answerer;
    RequestAnswerer* m_answerer { nullptr };
    HistoryNavigator m_navigator;
    // Last, so that it goes first: its release still reaches the store.
    std::unique_ptr<LivePictures> m_live;
};

} // namespace kov::web
