// Logging an account on the way a log-in does, through PAM under the
// service "kovra": the password is authenticated, the account checked, its
// credentials established and a session opened, all in this process; the
// end of the log-on closes the session, deletes the credentials and ends
// PAM. The password reaches PAM only through the conversation, from one
// buffer that is wiped on every path, and is never logged. Root only in
// practice (PAM's modules read the shadow database). One log-on per object,
// one thread at a time.
#pragma once

#include "platform/result.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kov::platform {

// The PAM service of every log-on: its file is /etc/pam.d/kovra.
inline constexpr char kLogOnService[] = "kovra";
// The longest password a log-on takes, in bytes.
inline constexpr size_t kMaxLogOnPassword = 63;

class AccountLogOn {
public:
    // Logs `account` on (the name as NSS and PAM know it). AccessDenied when
    // PAM refuses the account or the password; InvalidArgument for a
    // password over kMaxLogOnPassword bytes or one holding a NUL, refused
    // before PAM is asked.
    static Result<AccountLogOn> open(const std::string& account, std::string_view password);

    AccountLogOn(AccountLogOn&&) noexcept;
    AccountLogOn& operator=(AccountLogOn&&) noexcept;
    AccountLogOn(const AccountLogOn&) = delete;
    AccountLogOn& operator=(const AccountLogOn&) = delete;
    ~AccountLogOn(); // closes the session, deletes the credentials, ends PAM

    // The account as PAM left it (a module may rename it).
    const std::string& user() const { return m_user; }
    // PAM's environment for the session, "NAME=value" strings.
    std::vector<std::string> environment() const;

private:
    struct Handle;
    explicit AccountLogOn(std::unique_ptr<Handle>);
    void end();

    std::unique_ptr<Handle> m_handle;
    std::string m_user;
};

} // namespace kov::platform
