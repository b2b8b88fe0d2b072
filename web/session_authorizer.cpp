#include "web/session_authorizer.h"

#include "platform/session_table.h"
#include "web/connect_session.h"
#include "web/request_credentials.h"
#include "web/http_service_module.h"
#include "web/request_socket.h"
#include "web/web_log.h"
#include "web/web_users.h"

#include <cctype>

namespace kov::web {

namespace {

bool names_loopback(std::string_view host)
{
    host = host.substr(0, host.find(':'));
    return host == "localhost" || host == "127.0.0.1";
}

} // namespace

std::optional<platform::WindowAddress> LocalLoginProbe::find_window(const std::string& title)
{
    auto found = platform::WindowDirectory::find(title);
    if (!found.ok())
        return std::nullopt;
    return *found;
}

std::optional<uid_t> LocalLoginProbe::present_session_owner(uint32_t session)
{
    auto entry = platform::read_session_entry(session);
    if (!entry.ok() || !platform::session_owner_is_present(*entry))
        return std::nullopt;
    return entry->owner;
}

std::optional<uid_t> LocalLoginProbe::client_uid(const platform::AsyncSocket& socket)
{
    auto uid = socket.loopback_peer_uid();
    if (!uid.ok())
        return std::nullopt;
    return *uid;
}

SessionAuthorizer::SessionAuthorizer(HttpServiceModule& module)
    : m_module(module)
{
}

bool SessionAuthorizer::LocalLoginConditions(CRequestSocket& socket)
{
    CRequest& r = socket.request();
    if (!m_module.Settings().GetRandomUserMode() || r.peer_address != "127.0.0.1" || !names_loopback(r.GetHeader("host")))
        return false;
    // The console and the settings dialog run as root: a window of either
    // title that another account registered counts as none.
    std::optional<platform::WindowAddress> window;
    for (const char* title : { kConsoleWindowTitle, kServerSettingsWindowTitle }) {
        auto found = m_probe->find_window(title);
        if (found && found->owner == 0) {
            window = found;
            break;
        }
    }
    if (!window)
        return false;
    auto client = m_probe->client_uid(socket.socket());
    if (!client)
        return false;
    if (*client == 0)
        return true;
    auto owner = m_probe->present_session_owner(window->session);
    return owner && *owner == *client;
}

std::optional<bool> SessionAuthorizer::CheckWebUser(std::string_view name, std::string_view password, bool local)
{
    if (local) {
        LocalLoginPair pair = read_local_login_pair();
        bool accepted = !pair.name.empty() && same_secret_text(name, pair.name) && same_secret_text(password, pair.password);
        if (accepted)
            return true;
    }
    return m_module.Users().CheckWebUser(name, password);
}

void SessionAuthorizer::log_in(CConnectSession& session, CRequestSocket& socket, bool may_switch_alarm, bool local)
{
    session.logged_in = true;
    // The local log-in pair is never written anywhere, its name included.
    session.user_name = local ? std::string(kLocalLogInName) : socket.request().user_name;
    session.failure_count = 0;
    session.may_switch_alarm = may_switch_alarm;
    m_module.LogSession(session);
}

RequestAuthorizer::Outcome SessionAuthorizer::refuse(CRequestSocket& socket, CConnectSession& session)
{
    CRequest& r = socket.request();
    if (session.blocked && r.content_length == 0) {
        socket.WriteStatusOnly(403);
        return Outcome::Answered;
    }
    if (r.content_length > 0) {
        socket.WriteStatusOnly(501);
        return Outcome::Answered;
    }
    socket.WriteStatus(401);
    // A logged-in session's number goes only to a client that logged in with it.
    if (!session.logged_in && !session.cookie_sent) {
        session.cookie_sent = true;
        socket.WriteHeader("Set-Cookie", std::string(kSessionCookieName) + "=" + std::to_string(session.number) + "; path=/");
    }
    socket.QueueText("\r\n");
    return Outcome::Answered;
}

RequestAuthorizer::Outcome SessionAuthorizer::Authorise(CRequestSocket& socket)
{
    CRequest& r = socket.request();
    SessionList& sessions = m_module.Sessions();
    r.session_cookie = session_cookie_of(r.GetHeader("cookie"));

    bool local = LocalLoginConditions(socket);
    if (local) {
        LocalLoginPair pair = read_local_login_pair();
        local = !pair.name.empty();
        r.user_name = pair.name;
        r.password = pair.password;
    } else if (r.HasHeader("authorization")) {
        std::tie(r.user_name, r.password) = credentials_of(r.GetHeader("authorization"));
    }
    bool has_credentials = !r.user_name.empty();

    if (sessions.IsAddressBlocked(r.peer_address)) {
        socket.WriteStatusOnly(403);
        return Outcome::Answered;
    }

    bool by_cookie = false;
    CConnectSession* session = sessions.FindSession(r.peer_address, r.session_cookie, by_cookie);
    bool created = false;
    if (!session) {
        session = sessions.CreateSession(r.peer_address);
        created = true;
    }
    socket.SetSession(session);

    if (session->logged_in && by_cookie) {
        r.may_switch_alarm = session->may_switch_alarm;
        return Outcome::Authorised;
    }

    std::optional<bool> right = has_credentials ? CheckWebUser(r.user_name, r.password, local) : std::nullopt;
    if (right) {
        // Found by address alone, a logged-in session lends nothing: the
        // request's own credentials decide, and so does their right.
        if (!session->logged_in)
            log_in(*session, socket, *right, local);
        r.may_switch_alarm = *right;
        return Outcome::Authorised;
    }

    bool block = false;
    if (has_credentials)
        block = sessions.CountRefusedCheck(r.peer_address);
    // Refused credentials count on the session too, but not on a session the
    // request made (a browser's first visit) nor on one logged in by another
    // request of the address. A request without credentials never counts: a
    // client that keeps asking without them must not lock out the others
    // behind its address.
    bool counts_on_session = has_credentials && !created && !session->logged_in;
    if (counts_on_session && ++session->failure_count >= kFailuresToBlock)
        block = true;
    if (block) {
        session->last_access = platform::current_clock().now();
        session->blocked = true;
        m_module.LogSession(*session);
    }
    return refuse(socket, *session);
}

} // namespace kov::web
