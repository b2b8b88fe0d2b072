// Who is let in: the session cookie and the Basic credentials of a request,
// the local log-in, blocked addresses, finding or making the client's
// session, and the 401 and 403 answers. Runs on the loop's thread.
//
// PascalCase members are the web server's shared vocabulary.
#pragma once

#include "platform/async_socket.h"
#include "platform/window_directory.h"
#include "web/request_credentials.h"
#include "web/request_seams.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace kov::web {

class HttpServiceModule;
class CConnectSession;

inline constexpr char kConsoleWindowTitle[] = "KOVRA ALARM (ADMINISTRATOR) - Please press F1 for help";
inline constexpr char kServerSettingsWindowTitle[] = "HTTP server settings - Please press F1 for help";

// What the local log-in asks of the system, replaceable in tests.
class LocalLoginProbe {
public:
    virtual ~LocalLoginProbe() = default;
    virtual std::optional<platform::WindowAddress> find_window(const std::string& title);
    // The owner of a session by the session table, when that owner is present in it.
    virtual std::optional<uid_t> present_session_owner(uint32_t session);
    virtual std::optional<uid_t> client_uid(const platform::AsyncSocket&);
};

class SessionAuthorizer final : public RequestAuthorizer {
public:
    explicit SessionAuthorizer(HttpServiceModule& module);

    Outcome Authorise(CRequestSocket&) override;

    // Whether the request may log in with the local pair: random-user mode,
    // a client at exactly 127.0.0.1 that names the loopback as its host,
    // whose socket belongs to root or to the present owner of the session of
    // a root window of the console or the server settings.
    bool LocalLoginConditions(CRequestSocket&);

    void set_probe(LocalLoginProbe* probe) { m_probe = probe ? probe : &m_system_probe; }

private:
    // The user's switch right when the pair is accepted.
    std::optional<bool> CheckWebUser(std::string_view name, std::string_view password, bool local);
    void log_in(CConnectSession&, CRequestSocket&, bool may_switch_alarm, bool local);
    Outcome refuse(CRequestSocket&, CConnectSession&);

    HttpServiceModule& m_module;
    LocalLoginProbe m_system_probe;
    LocalLoginProbe* m_probe { &m_system_probe };
};

} // namespace kov::web
