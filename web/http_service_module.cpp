#include "web/http_service_module.h"

#include "foundation/history_logger.h"
#include "platform/async_socket.h"
#include "platform/file_names.h"
#include "platform/paths.h"
#include "web/address_answerer.h"
#include "web/listen_socket.h"
#include "web/session_authorizer.h"
#include "web/request_socket.h"

#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace kov::web {

namespace {

constexpr auto kSettingsReload = std::chrono::seconds(1);
constexpr auto kRefusalLogInterval = std::chrono::minutes(1);

std::string port_error_text(const platform::Error& error, int port)
{
    char text[512];
    if (error.code == platform::ErrorCode::AlreadyExists)
        std::snprintf(text, sizeof text,
            "Port %d is already in use!\n\nMake sure there is no other applications or instances of HttpSvr running "
            "that are already bound to that port.",
            port);
    else
        std::snprintf(text, sizeof text,
            "Can't listen on port %d!\n\nMake sure the TCP/IP transport is set up correctly and that no other "
            "applications are already listening on that port.",
            port);
    return text;
}

// Many clients at once need many descriptors: take all the system allows.
void raise_descriptor_limit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

HttpServiceModule::HttpServiceModule(platform::EventLoop& loop, HttpServiceLimits limits)
    : m_loop(loop)
    , m_limits(limits)
    , m_settings_loaded(platform::current_clock().steady_now())
{
    auto root = platform::join_path(SettingsStore().RootFolder(), platform::kAlarmFolder);
    if (root.ok())
        m_web_root = *root;
    struct stat status {};
    m_show_icons = !m_web_root.empty() && ::stat(m_web_root.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    m_address_answerer = std::make_unique<AddressAnswerer>(*this);
    m_answerer = m_address_answerer.get();
    m_session_authorizer = std::make_unique<SessionAuthorizer>(*this);
    m_authorizer = m_session_authorizer.get();
    // In random-user mode there is no user until an alarm makes one.
    if (!m_settings.GetRandomUserMode())
        LoadUsers();
    schedule_expiry();
}

void HttpServiceModule::schedule_expiry()
{
    m_expiry_timer = m_loop.add_timer(std::chrono::seconds(1), [this] {
        ExpireSessions();
        schedule_expiry();
    });
}

void HttpServiceModule::ExpireSessions()
{
    m_sessions.ExpireSessions([this](CConnectSession& session) { LogSession(session); });
}

HttpServiceModule::~HttpServiceModule()
{
    m_shutting_down = true;
    if (m_expiry_timer)
        m_loop.cancel_timer(*m_expiry_timer);
    StopListening();
    // Every connection still open ends now; each takes itself off the set.
    std::vector<CRequestSocket*> open(m_connections.begin(), m_connections.end());
    for (auto* socket : open)
        socket->OnClose();
    m_requests.clear();
}

platform::Status HttpServiceModule::StartListening()
{
    StopListening();
    int configured = Settings().GetPort();
    raise_descriptor_limit();
    auto listening = platform::AsyncSocket::listen_ipv4(uint16_t(configured), m_limits.backlog);
    if (!listening.ok()) {
        HistoryLogger().WriteError(port_error_text(listening.error(), configured));
        return listening.error();
    }
    auto listener = std::make_unique<CListenSocket>(*this, std::move(*listening));
    KOV_TRY(listener->start());
    m_port = listener->port();
    m_listener = std::move(listener);
    return {};
}

void HttpServiceModule::StopListening()
{
    m_listener.reset();
}

void HttpServiceModule::AddRequest(CRequest* request)
{
    m_requests.push_back(RequestRef::share(request));
}

void HttpServiceModule::ReleaseDoneRequests()
{
    std::erase_if(m_requests, [](const RequestRef& request) { return request->done; });
}

const HttpServerSettings& HttpServiceModule::Settings()
{
    auto now = platform::current_clock().steady_now();
    if (now - m_settings_loaded >= kSettingsReload) {
        m_settings.Load();
        m_settings_loaded = now;
    }
    return m_settings;
}

bool HttpServiceModule::admit_connection(const std::string& address)
{
    auto found = m_connections_per_address.find(address);
    size_t from_address = found == m_connections_per_address.end() ? 0 : found->second;
    if (m_connections.size() < m_limits.max_connections && from_address < m_limits.max_connections_per_address)
        return true;
    log_refusal(address);
    return false;
}

void HttpServiceModule::log_refusal(const std::string& address)
{
    auto now = platform::current_clock().steady_now();
    std::erase_if(m_refusal_logged, [&](const auto& entry) { return now - entry.second >= kRefusalLogInterval; });
    if (m_refusal_logged.contains(address))
        return;
    m_refusal_logged.emplace(address, now);
    HistoryLogger().WriteError("Too many connections: a connection from " + address + " was closed");
}

void HttpServiceModule::connection_started(CRequestSocket* socket, const std::string& address)
{
    m_connections.insert(socket);
    ++m_connections_per_address[address];
}

void HttpServiceModule::connection_ended(CRequestSocket* socket, const std::string& address)
{
    m_connections.erase(socket);
    if (auto found = m_connections_per_address.find(address); found != m_connections_per_address.end() && --found->second == 0)
        m_connections_per_address.erase(found);
    if (!m_shutting_down)
        ReleaseDoneRequests();
}

} // namespace kov::web
