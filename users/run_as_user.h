// Running one program under another account, given by name and password,
// the way the console checks a log-in: the account is logged on through PAM
// (platform/account_logon.h), the program started as the account with its
// groups, its environment and the caller's folder and session, and waited
// for, bounded; then the log-on ends. Nothing is shown; the password is
// never logged. The caller must be root.
//
// PascalCase names are the system's shared vocabulary; snake_case ones are
// this file's own helpers.
#pragma once

#include "platform/clock.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kov {

// The longest texts a run takes, in bytes; a longer one is refused, never cut.
inline constexpr size_t kMaxRunAsAccount = 63;
inline constexpr size_t kMaxRunAsPassword = 63;
inline constexpr size_t kMaxRunAsCommandLine = 259;
// How long the started program may run (system time, so the profile's
// time_scale shortens it); then it is killed.
inline constexpr platform::Millis kRunAsUserBound { 30000 };

// An account text split at its first backslash. `log_on_name` is the name
// NSS and PAM are asked about: the user name alone for the local computer
// (no backslash, or the domain "."), else the text as typed.
struct AccountName {
    std::string domain;
    std::string user;
    std::string log_on_name;
};
AccountName split_account(std::string_view account);

// What a run did. `ran` is true when the program was started under the
// account and has ended by itself; `uid` is the account's when it was logged
// on, `exit_status` the program's (or 128 + the signal that ended it) when
// it ended.
struct RunAsUserResult {
    bool ran { false };
    std::optional<uid_t> uid;
    std::optional<int> exit_status;
};

// `command_line` is the full path of a program, run as named (no shell, no
// splitting at blanks). Its standard output goes to /dev/null.
RunAsUserResult RunAsUser(std::string_view account, std::string_view password, std::string_view command_line);

} // namespace kov
