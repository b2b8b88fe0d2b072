// The web users the server checks log-ins against: the stored "SVRUSER"
// entries, or in random-user mode one user of random name and password that
// is kept in the web-server record (so that alarm messages can carry it),
// and the local log-in pair. Names and passwords compare without regard to
// case, in a time that does not depend on where the texts differ. One object
// per thread.
//
// PascalCase members are the web server's shared vocabulary.
#pragma once

#include "foundation/http_server_settings.h"
#include "foundation/server_user_settings.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kov::web {

// The local log-in pair: value "Binary2" of the web-server section, sealed
// with the installation's key set.
inline constexpr char kLocalLoginValue[] = "Binary2";

struct LocalLoginPair {
    std::string name;
    std::string password;
};

// Reads the pair; when it is missing or its name is empty, draws a new one
// (16 characters "0"-"9", "a"-"z" each, from the OS random source) and saves
// it first. Never logged or shown.
LocalLoginPair ensure_local_login_pair();
// The stored pair as it is (empty when missing).
LocalLoginPair read_local_login_pair();

// `length` characters "0"-"9", "a"-"z", each drawn uniformly from the OS random source.
std::string random_text(size_t length);

// Equal without regard to case; the time depends only on the lengths.
bool same_secret_text(std::string_view a, std::string_view b);

struct WebUser {
    std::string name;
    std::string password;
    bool enabled { false };
    bool may_switch_alarm { false };
};

class WebUsers {
public:
    // The stored users, or in random-user mode the random user (saved into `settings`).
    void LoadUsers(HttpServerSettings& settings);
    // Forgets every user and clears the random user in `settings`.
    void RemoveUsers(HttpServerSettings& settings);
    static std::string MakeRandomText() { return random_text(8); }

    // Tries every user; the last match decides: its enabled flag, and then
    // its switch right. Nothing when no enabled user matches.
    std::optional<bool> CheckWebUser(std::string_view name, std::string_view password) const;

    const std::vector<WebUser>& users() const { return m_users; }
    bool empty() const { return m_users.empty(); }

private:
    std::vector<WebUser> m_users;
};

} // namespace kov::web
