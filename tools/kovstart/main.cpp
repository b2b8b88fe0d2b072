// kovstart: starts the whole system. On the NT family it makes the two local
// groups, starts the tray as the user it acts for, installs and starts the
// engine service and asks the engine for the console in its session; on the
// 9x family it registers and starts the engine (which starts the watchdog)
// and restarts the computer. In both it writes the Start-menu links and
// copies the removal program. It has no window; every wait is bounded, and
// a bound reached is logged, shown and ends the program with a failure code.
#include "foundation/account_checks.h"
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "foundation/object_names.h"
#include "foundation/settings_store.h"
#include "foundation/start_steps.h"
#include "foundation/tray_buffer.h"
#include "foundation/tray_window.h"
#include "platform/component.h"
#include "platform/file_names.h"
#include "platform/identity.h"
#include "platform/machine.h"
#include "platform/named_event.h"
#include "platform/process_launch.h"
#include "platform/service_manager.h"
#include "platform/session.h"
#include "platform/session_table.h"
#include "platform/window_directory.h"
#include "tools/startstop/start_menu.h"
#include "tools/startstop/system_control.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace kov;
using namespace kov::tools;
using platform::ErrorCode;

namespace {

constexpr char kRestartText[] = "For windows 98 and ME\r\nyour computer will restart now !\r\nPlease close all programs,\r\n"
                                "for preventing data loss,\r\nbefore you press OK !";
// The kernel gives this value, 4294967295 in /proc/self/loginuid, to a process that no login
// started, so it means "no user" and is not an account.
constexpr uid_t kUnsetLoginUid = uid_t(-1);

// The account the tray runs as.
struct TrayAccount {
    // The uid, gid and groups that launch_tray() hands to the new process; the strings below only
    // fill its environment.
    platform::ProcessIdentity identity;
    std::string home;
    std::string name;
    std::string shell;
};

// Runs the start once, step by step. A step that can fail returns an empty optional to go on or
// the exit code to end with, and the steps share the account, the tray path and the open tray
// buffer through the members, so their order in run() matters.
class StartProgram {
public:
    StartProgram()
        : m_messages(platform::kStartProgram)
    {
    }

    int run()
    {
        // A value here ends the program before any group, tray, service or link has been touched.
        if (auto ended = require_root(m_store, platform::kStartProgram))
            return *ended;
        if (m_store.IsNt())
            make_groups();
        // Must come before start_tray(), which reads the account. An empty account does not end
        // the run: the engine is still started and the links written, but no tray is launched and
        // no console asked for.
        m_account = tray_account();
        if (auto failed = start_tray())
            return *failed;
        if (auto failed = start_engine())
            return *failed;
        if (m_store.IsNt()) {
            if (auto failed = ask_for_console())
                return *failed;
        }
        // Reached only when no earlier step failed, so a failed start leaves the Start menu as it
        // was.
        write_links();
        copy_removal_program(m_store);
        write_repair_link();
        // Only ask_for_console() opens the buffer. It stays open until here, so that the engine
        // finds the mapping while it handles the request.
        m_buffer.Close();
        if (m_store.IsNt())
            return 0;
        return restart_computer();
    }

private:
    void make_groups()
    {
        // Declared before the interface pointer, so that it is destroyed after it: the object has
        // to be released while the apartment still exists.
        platform::ApartmentScope apartment(platform::ApartmentKind::SingleThreaded);
        platform::InterfacePtr<INTUSER> groups;
        if (!platform::succeeded(platform::component_runtime().create_instance(CLSID_NTUSER, groups))) {
            // A missing module is logged and the start goes on without the groups.
            m_store.LogError("kovstart: the Windows groups module is missing; the local groups were not made");
            return;
        }
        groups->MakeGroups();
    }

    // The user the tray runs as: the one pkexec acts for, else the owner of
    // this session's entry while present, else the kernel's login uid. Never
    // root or nobody.
    std::optional<TrayAccount> tray_account()
    {
        // Three sources are tried in turn, and a later one is asked only while no uid has been
        // found. The checks for root and nobody come after all three, so a first source that names
        // root ends the search with no account; it does not fall through to the next.
        std::optional<uid_t> uid;
        if (const char* pkexec_uid = std::getenv("PKEXEC_UID"); pkexec_uid && *pkexec_uid) {
            char* end = nullptr;
            unsigned long value = std::strtoul(pkexec_uid, &end, 10);
            // Accepts the variable only when the whole text was a number: "1000" gives uid 1000,
            // while "1000x" stops at the x and leaves the choice to the session entry.
            if (*end == '\0')
                uid = uid_t(value);
        }
        if (!uid) {
            auto entry = platform::read_session_entry(platform::current_session_id());
            // An entry can outlast its owner's presence, so its owner counts only while still
            // there.
            if (entry.ok() && platform::session_owner_is_present(*entry))
                uid = entry->owner;
        }
        if (!uid) {
            // Keeps the unset value when the file cannot be opened. Text that is no number makes
            // the extraction store 0, which the root check below turns away.
            uid_t login = kUnsetLoginUid;
            std::ifstream("/proc/self/loginuid") >> login;
            if (login != kUnsetLoginUid)
                uid = login;
        }
        // A system may have no such account; the null test below then skips this comparison.
        struct passwd* nobody = ::getpwnam("nobody");
        if (!uid || *uid == 0 || (nobody && *uid == nobody->pw_uid)) {
            m_store.LogError("kovstart: no user to start the tray for; no tray is started");
            return std::nullopt;
        }
        struct passwd entry {};
        struct passwd* found = nullptr;
        // Holds the strings that the found entry points to, so they are copied into the account
        // before this function returns.
        std::vector<char> buffer(16384);
        // The call also returns 0 when no such user exists and then leaves the result pointer
        // null, so both have to be tested.
        if (::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
            m_store.LogError("kovstart: user " + std::to_string(*uid) + " has no account; no tray is started");
            return std::nullopt;
        }
        TrayAccount account;
        account.identity.uid = found->pw_uid;
        account.identity.gid = found->pw_gid;
        auto groups = platform::groups_of_user(found->pw_uid);
        // Groups that cannot be read do not stop the tray; it starts with the uid and gid alone
        // set here.
        if (groups.ok())
            account.identity.groups = *groups;
        account.home = found->pw_dir;
        account.name = found->pw_name;
        account.shell = found->pw_shell;
        return account;
    }

    // A clean environment with the account's own variables and the display
    // variables that check out against the account.
    std::vector<std::string> tray_environment(const TrayAccount& account)
    {
        std::vector<std::string> environment = platform::clean_environment();
        environment.push_back("HOME=" + account.home);
        environment.push_back("USER=" + account.name);
        environment.push_back("LOGNAME=" + account.name);
        environment.push_back("SHELL=" + account.shell);

        // Serves only to carry the candidates to the check below; it is not stored as the
        // session's entry.
        platform::SessionEntry wanted;
        wanted.session = platform::current_session_id();
        wanted.owner = account.identity.uid;
        // These come from this program's own environment, so they are candidates only and reach
        // the tray through the check.
        for (const char* name : { "DISPLAY", "XAUTHORITY" }) {
            if (const char* value = std::getenv(name))
                wanted.display.emplace_back(name, value);
        }
        std::string runtime = platform::machine().root + "/run/user/" + std::to_string(account.identity.uid);
        struct stat info {};
        // lstat does not follow a symbolic link, so only a real folder owned by the account
        // passes. For uid 1000 the folder is run/user/1000 under the machine's root, and the bus
        // address is added only when a socket named bus lies in it.
        if (::lstat(runtime.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == account.identity.uid) {
            wanted.display.emplace_back("XDG_RUNTIME_DIR", runtime);
            if (::lstat((runtime + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
                wanted.display.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/bus");
        }
        for (auto& [name, value] : platform::checked_display_variables(wanted))
            environment.push_back(name + "=" + value);
        return environment;
    }

    // Needs m_account and m_tray to be set. Starts the tray detached, under the account's identity
    // and in this session; a failure is logged here, and the caller decides whether it matters.
    bool launch_tray()
    {
        platform::ProcessStart start;
        start.program = m_tray;
        start.environment = tray_environment(*m_account);
        start.session = platform::current_session_id();
        start.identity = m_account->identity;
        start.working_folder = "/";
        auto started = platform::start_detached(start);
        if (!started.ok())
            m_store.LogError("kovstart: the tray " + m_tray + " could not be started: " + started.error().message);
        return started.ok();
    }

    std::optional<int> start_tray()
    {
        // Written before the read below, so that the value exists when it is looked up.
        write_tray_run_value(m_store);
        m_tray = bin_program(m_store, platform::kTrayProgram);
        // Reads into the string that already holds the default path, so a Run value naming another
        // tray decides which program is launched and which one is waited for.
        m_store.ReadString(kRunKey, kTrayRunValueName, m_tray);
        // Neither a missing account nor a failed launch ends the program: the engine is started
        // all the same.
        if (!m_account || !launch_tray())
            return std::nullopt;
        if (!wait_until(m_bounds.tray_process, kTrayPace, [&] { return program_runs(m_tray); }))
            return fail("The tray did not start.");
        return std::nullopt;
    }

    // Makes sure the engine is installed and started. On the 9x family it is a plain process,
    // registered by a first run and then started by a second; on the NT family the service manager
    // starts it.
    std::optional<int> start_engine()
    {
        std::string engine = bin_program(m_store, platform::kEngineProgram);
        if (m_store.IsWin9x()) {
            // An engine that already runs is left alone, and both registrations are skipped with
            // it.
            if (program_runs(engine))
                return std::nullopt;
            if (!run_hidden_and_wait(m_store, engine, { "-Service" }, m_bounds.program_run))
                return fail("The engine's registration (" + engine + " -Service) did not end.");
            std::string watchdog = bin_program(m_store, platform::kWatchdogProgram);
            if (!run_hidden_and_wait(m_store, watchdog, { "-Service" }, m_bounds.program_run))
                return fail("The watchdog's registration (" + watchdog + " -Service) did not end.");
            platform::ProcessStart start;
            start.program = engine;
            start.environment = platform::clean_environment();
            auto started = platform::start_detached(start);
            if (!started.ok())
                return fail("The engine could not be started: " + started.error().message);
            return std::nullopt;
        }

        auto& manager = platform::service_manager();
        const char* name = platform::kEngineProgram;
        auto service = manager.open(name);
        // Only a service that does not exist is installed. Another error in opening it may pass,
        // so it is left to the bounded wait below, which tries again.
        if (!service.ok() && service.error().code == ErrorCode::NotFound
            && !run_hidden_and_wait(m_store, engine, { "-Service" }, m_bounds.program_run))
            return fail("The engine's installation (" + engine + " -Service) did not end.");
        if (!wait_until(m_bounds.service_open, kServicePace, [&] { return manager.open(name).ok(); }))
            return fail("The engine service could not be opened.");
        auto status = manager.query_status(name);
        if (!status.ok())
            return fail("The engine service's state could not be read: " + status.error().message);
        // Any other state, such as running or start pending, counts as started, and the engine's
        // events are waited for later.
        if (status->state != platform::ServiceState::Stopped)
            return std::nullopt;
        if (!wait_until(m_bounds.service_start, kServicePace, [&] {
                auto started = manager.start(name);
                // AlreadyExists counts as success, as the service then runs already, perhaps
                // through an earlier try of this same loop.
                return started.ok() || started.error().code == ErrorCode::AlreadyExists;
            }))
            return fail("The engine service did not start.");
        return std::nullopt;
    }

    // The tray's second start ends at once when one runs; the engine then
    // verifies the session through the entry the tray wrote.
    std::optional<int> ask_for_console()
    {
        if (!m_account) {
            m_store.LogError("kovstart: without a tray the console is not asked for");
            return std::nullopt;
        }
        // The result is not needed: the wait for the window below decides whether a tray is there.
        launch_tray();
        uint32_t session = platform::current_session_id();
        if (!wait_until(m_bounds.tray_window, kTrayPace, [&] {
                auto window = platform::WindowDirectory::find(kTrayWindowTitle);
                // A window found for another session does not count, since the request is made for
                // this one.
                return window.ok() && window->session == session;
            }))
            return fail("The tray's window did not appear.");
        if (!m_buffer.Open(platform::Access::ReadWrite))
            return fail("The tray buffer could not be opened: " + m_buffer.OpenError().message);
        std::string name = kernel_object_name(kStartAdminEvent, KernelObjectKind::Event);
        platform::NamedEvent event;
        if (!wait_until(m_bounds.start_admin_event, kEventPace, [&] {
                // Opens without creating, so that success shows the engine has made the event. The
                // handle is moved out of the check because it is used after the wait.
                auto opened = platform::NamedEvent::open(name, platform::OpenMode::OpenExisting);
                if (opened.ok())
                    event = std::move(*opened);
                return opened.ok();
            }))
            return fail("The engine did not create its events.");
        // Read before the changes, so that the write below sends back the current record with the
        // session and the two flags replaced.
        m_buffer.Read();
        m_buffer.SetSessionId(int32_t(session));
        bool administrator = SystemAccountCheck::IsAdministrator();
        // The two flags are opposites: an administrator gives 1 and 0, anyone else 0 and 1.
        m_buffer.SetAdministratorFlag(administrator ? 1 : 0);
        m_buffer.SetUserFlag(administrator ? 0 : 1);
        // The record has to be complete before the event is set, because the event is what makes
        // the engine read it.
        if (!m_buffer.Write())
            return fail("The tray buffer could not be written.");
        (void)event.set();
        // The mapping lives only while somebody holds it: the engine must have
        // taken the request (it resets the event, holding its own view, before
        // it reads the record) before this program may close its view and end.
        bool taken = wait_until(m_bounds.start_admin_event, kEventPace, [&] { return !event.is_set(); });
        // Closed before the result is looked at, so that both outcomes release it.
        event.close();
        if (!taken)
            return fail("The engine did not take the console request.");
        return std::nullopt;
    }

    // Puts the menu into its running state, with the stop and console links and without the start
    // link; kovstop's swap_links() does the reverse.
    void write_links()
    {
        using platform::SpecialFolder;
        platform::ShellLink stop;
        stop.target = bin_program(m_store, platform::kStopProgram);
        stop.run_as_administrator = true;
        write_link(m_store, SpecialFolder::Programs, kStopEngineLink, stop);
        write_link(m_store, SpecialFolder::Programs, kDialogLink, dialog_link());
        remove_link(m_store, kStartEngineLink);
    }

    // Shared by the Programs folder and, on the 9x family, the Startup folder. It does not ask for
    // administrator rights, since the launcher only sends a request to the tray.
    platform::ShellLink dialog_link()
    {
        platform::ShellLink dialog;
        dialog.target = bin_program(m_store, platform::kConsoleLauncherProgram);
        dialog.icon_source = bin_program(m_store, platform::kTrayProgram);
        dialog.icon_index = 1;
        return dialog;
    }

    // Must follow copy_removal_program(), because the link's target and icon are that copy and not
    // the program in the bin folder.
    void write_repair_link()
    {
        remove_link(m_store, kRepairLink);
        platform::ShellLink repair;
        repair.target = removal_copy_path();
        repair.icon_source = repair.target;
        repair.icon_index = 0;
        repair.run_as_administrator = true;
        write_link(m_store, platform::SpecialFolder::Programs, kRepairLink, repair);
    }

    // The last step on the 9x family. The console link goes into the Startup folder first, so that
    // the console is opened at the next log-on, after the restart.
    int restart_computer()
    {
        write_link(m_store, platform::SpecialFolder::Startup, kAdminStartupLink, dialog_link());
        m_messages.show(kRestartText, false);
        // Asks again at each check until the restart is accepted or the bound is reached;
        // acceptance is enough for exit code 0.
        bool accepted = wait_until(m_bounds.reboot, kRebootPace, [] { return platform::service_manager().reboot().ok(); });
        return accepted ? 0 : fail("The computer could not be restarted.").value_or(kToolFailed);
    }

    std::optional<int> fail(const std::string& text) { return step_failed(m_store, m_messages, text); }

    SettingsStore m_store;
    ToolMessages m_messages;
    ControlBounds m_bounds;
    TrayBuffer m_buffer;
    // Empty when no usable user was found; launch_tray() may be called only when it is set.
    std::optional<TrayAccount> m_account;
    // Set by start_tray() and used again by the second launch in ask_for_console().
    std::string m_tray;
};

} // namespace

int main()
{
    // The program object is made inside the call, so its settings store and tray buffer are gone
    // before the call returns.
    return run_on_machine_registry(platform::kStartProgram, [] { return StartProgram().run(); });
}
