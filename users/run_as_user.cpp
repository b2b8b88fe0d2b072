/*
 * Logs an account on with its password, runs one program as that account and waits a bounded time
 * for its end. RunAsUser first refuses unfit texts, then takes its steps in a fixed order, each
 * using the result of the one before: log-on, account entry, groups, start, wait. A step that
 * fails returns the result as filled so far. The helpers above it build the environment and choose
 * the folder the program starts in. The log-on object lives until RunAsUser returns, so the
 * session is closed only after the program has ended or been killed.
 */
#include "users/run_as_user.h"

#include "foundation/error_log.h"
#include "platform/account_logon.h"
#include "platform/identity.h"
#include "platform/machine.h"
#include "platform/process_launch.h"
#include "platform/unique_fd.h"

#include <atomic>
#include <climits>
#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace kov {

namespace {

// An embedded NUL is refused because PAM and exec take C strings and would see only the part
// before it.
bool fits(std::string_view text, size_t most)
{
    return text.size() <= most && text.find('\0') == std::string_view::npos;
}

void log_problem(const std::string& text)
{
    write_error_log(platform::machine().install_root, "RunAsUser: " + text);
}

// Empty when the folder cannot be told; working_folder_for then takes the account's home.
std::string current_folder()
{
    char buffer[PATH_MAX];
    return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

std::string variable_name(const std::string& item)
{
    return item.substr(0, item.find('='));
}

// PAM's environment, then the account's own variables and the machine
// root; nothing of the caller's.
std::vector<std::string> account_environment(const platform::AccountLogOn& logon, const platform::AccountEntry& account)
{
    // Keyed by name, so a later assignment replaces an earlier one and the program gets one entry
    // per name.
    std::map<std::string, std::string> variables;
    for (auto& item : logon.environment()) {
        if (item.find('=') != std::string::npos)
            variables[variable_name(item)] = item;
    }
    for (auto& item : platform::clean_environment()) {
        // PAM's search path, where it sets one, is the session's.
        if (variable_name(item) == "PATH" && variables.count("PATH"))
            continue;
        variables[variable_name(item)] = item;
    }
    // Set last, so that neither PAM nor the clean environment can name another account or home.
    variables["HOME"] = "HOME=" + account.home;
    variables["USER"] = "USER=" + account.name;
    variables["LOGNAME"] = "LOGNAME=" + account.name;
    variables["SHELL"] = "SHELL=" + account.shell;
    std::vector<std::string> environment;
    for (auto& [name, item] : variables)
        environment.push_back(std::move(item));
    return environment;
}

// The caller's folder when the account may enter it, else the account's
// home folder. The console's own folder (root's, private) is the usual
// reason; it is said once per process, not at every log-in.
std::string working_folder_for(const platform::ProcessIdentity& identity, const platform::AccountEntry& account)
{
    static std::atomic<bool> fall_back_told { false };
    std::string folder = current_folder();
    if (folder.empty())
        return account.home;
    // Only a definite "no" leads to the home folder; when the check itself fails, the caller's
    // folder is kept.
    auto enterable = platform::may_enter_folder(identity, folder);
    if (!enterable.ok() || *enterable)
        return folder;
    // exchange returns the old value, so of several threads arriving together just one logs.
    if (!fall_back_told.exchange(true))
        log_problem("the account " + account.name + " may not enter the folder " + folder
            + "; programs run as another user start in the account's home folder instead");
    return account.home;
}

} // namespace

AccountName split_account(std::string_view account)
{
    AccountName name;
    const size_t slash = account.find('\\');
    if (slash == std::string_view::npos) {
        name.domain = ".";
        name.user = account;
    } else {
        name.domain = account.substr(0, slash);
        name.user = account.substr(slash + 1);
    }
    name.log_on_name = name.domain == "." ? name.user : std::string(account);
    return name;
}

RunAsUserResult RunAsUser(std::string_view account, std::string_view password, std::string_view command_line)
{
    RunAsUserResult result;
    if (!fits(account, kMaxRunAsAccount) || !fits(password, kMaxRunAsPassword)
        || !fits(command_line, kMaxRunAsCommandLine))
        return result;
    const AccountName name = split_account(account);
    // "D\" has an empty user and is refused here, as is a program path that is not absolute.
    if (name.user.empty() || command_line.empty() || command_line[0] != '/')
        return result;

    auto logon = platform::AccountLogOn::open(name.log_on_name, password);
    if (!logon.ok()) {
        // A refused log-on is an ordinary answer and is not logged; other errors are.
        if (logon.error().code != platform::ErrorCode::AccessDenied)
            log_problem(logon.error().message);
        return result;
    }
    auto entry = platform::lookup_account(logon->user());
    if (!entry.ok()) {
        log_problem(entry.error().message);
        return result;
    }
    // Set before the remaining steps, so a program that cannot be started still reports who was
    // logged on.
    result.uid = entry->uid;
    auto groups = platform::groups_of_user(entry->uid);
    if (!groups.ok()) {
        log_problem(groups.error().message);
        return result;
    }
    const platform::ProcessIdentity identity { entry->uid, entry->gid, *groups };

    platform::UniqueFd no_output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!no_output.valid()) {
        log_problem("/dev/null cannot be opened");
        return result;
    }
    platform::ProcessStart start;
    start.program = std::string(command_line);
    start.environment = account_environment(*logon, *entry);
    start.working_folder = working_folder_for(identity, *entry);
    start.group = platform::ProcessGroup::NewSession;
    start.standard_output = no_output.get();
    start.identity = identity;
    auto started = platform::start_process(start);
    if (!started.ok()) {
        log_problem(started.error().message);
        return result;
    }

    auto status = started->wait_for(kRunAsUserBound);
    if (!status.ok()) {
        // Hung (or not waitable): it must not hold the caller for ever.
        (void)started->terminate();
        // Collects the killed program's status, for SIGKILL 128 + 9 = 137, while `ran` stays
        // false.
        auto killed = started->wait();
        log_problem(std::string(command_line) + " run as " + entry->name + " did not end in time and was ended");
        if (killed.ok())
            result.exit_status = *killed;
        return result;
    }
    result.exit_status = *status;
    result.ran = true;
    return result;
}

} // namespace kov
