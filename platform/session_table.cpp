/*
 * Keeps one file per session, listing the display variables a user has published for it, and
 * builds from it the environment for programs started there. write_session_entry publishes under
 * the caller's own session id; read_session_entry takes the owner from the file's metadata, not
 * from its text. session_start_environment asks for a live process of that owner in the session,
 * then adds the variables that pass checked_display_variables. The folder must exist beforehand,
 * as prepare_session_table makes it: reading, writing and removing entries do not create it.
 */
#include "platform/session_table.h"

#include "platform/machine.h"
#include "platform/process_launch.h"
#include "platform/runtime_folder.h"
#include "platform/session.h"
#include "platform/session_paths.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace kov::platform {

namespace {

constexpr size_t kLargestEntry = 64 * 1024;
// Applied both on writing and on reading, since an entry may have been written by other means than
// write_session_entry.
constexpr size_t kLongestValue = 4096;

bool is_display_variable(std::string_view name)
{
    return std::any_of(std::begin(kDisplayVariables), std::end(kDisplayVariables),
        [&](const char* known) { return name == known; });
}

// Control characters are refused because an entry holds one variable per line: a value with a
// newline in it would be read back as two lines. The unsigned char matters: as negative chars, the
// bytes of UTF-8 text above 0x7f would count as below 0x20 and be refused.
bool is_clean_value(std::string_view value)
{
    return !value.empty() && value.size() <= kLongestValue
        && std::none_of(value.begin(), value.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string entry_name(uint32_t session) { return std::to_string(session); }

Result<UniqueFd> open_sessions_folder(FolderCreation creation)
{
    return open_runtime_folder(sessions_folder(), FolderSharing::AllUsers, creation);
}

// lstat without following a final link: a value naming a link is refused.
bool owned_by(const std::string& path, uid_t owner, mode_t type, struct stat* out = nullptr)
{
    struct stat st {};
    // A relative path is refused because its meaning would depend on this process's working
    // directory.
    if (path.empty() || path[0] != '/' || ::lstat(path.c_str(), &st) != 0)
        return false;
    // Filled before the type and owner are compared, so callers must look at the result before
    // they use it.
    if (out)
        *out = st;
    return (st.st_mode & S_IFMT) == type && st.st_uid == owner;
}

// Accepts ":0", ":0.1" and "localhost:10.0"; refuses "0", which has no colon, and ":0.", whose
// screen part is empty. The last colon divides host from number, so a host may contain colons
// itself: "::1:0" is host "::1" and display 0.
bool display_is_well_formed(std::string_view value)
{
    // [host]:display[.screen]
    auto colon = value.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    auto host = value.substr(0, colon);
    auto number = value.substr(colon + 1);
    bool host_ok = std::all_of(host.begin(), host.end(),
        [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '/' || c == ':'; });
    auto dot = number.find('.');
    auto digits = [](std::string_view text) {
        return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
    };
    return host_ok && digits(number.substr(0, dot)) && (dot == std::string_view::npos || digits(number.substr(dot + 1)));
}

// "unix:path=/run/user/1000/bus[,guid=...]" naming a socket of the owner's.
bool bus_address_is_owners(std::string_view value, uid_t owner)
{
    constexpr std::string_view prefix = "unix:path=";
    // A semicolon separates alternative addresses. Only one path is checked below, so a list is
    // refused whole.
    if (value.substr(0, prefix.size()) != prefix || value.find(';') != std::string_view::npos)
        return false;
    auto path = value.substr(prefix.size());
    // Drops the options after the path: "unix:path=/run/user/1000/bus,guid=ab" leaves
    // /run/user/1000/bus. Without a comma, find gives npos and the whole rest is kept.
    path = path.substr(0, path.find(','));
    return owned_by(std::string(path), owner, S_IFSOCK);
}

// A missing name and an empty value both give an empty string. The duplicate tests in
// display_variables_of and read_session_entry use this to ask whether a name already has a value.
std::string value_of(const EnvironmentVariables& variables, std::string_view name)
{
    for (auto& [key, value] : variables)
        if (key == name)
            return value;
    return {};
}

} // namespace

EnvironmentVariables display_variables_of(const std::vector<std::string>& environment)
{
    EnvironmentVariables found;
    for (const auto& item : environment) {
        auto eq = item.find('=');
        if (eq == std::string::npos)
            continue;
        auto name = item.substr(0, eq);
        // The first value wins: DISPLAY=:0 followed by DISPLAY=:1 keeps :0.
        if (is_display_variable(name) && value_of(found, name).empty())
            found.emplace_back(name, item.substr(eq + 1));
    }
    return found;
}

EnvironmentVariables display_variables_of_this_process()
{
    std::vector<std::string> environment;
    // environ itself may be null, for instance after clearenv, hence the first test.
    for (char** item = environ; item && *item; ++item)
        environment.emplace_back(*item);
    return display_variables_of(environment);
}

Status prepare_session_table()
{
    if (::geteuid() != 0)
        return make_error(ErrorCode::AccessDenied, "only root prepares the session table");
    // An existing runtime dir is the usual case and no error.
    if (::mkdir(machine().runtime_dir.c_str(), 0755) != 0 && errno != EEXIST)
        return Error::from_errno("mkdir " + machine().runtime_dir);
    auto folder = open_sessions_folder(FolderCreation::IfMissing);
    if (!folder.ok())
        return folder.error();
    return {};
}

Status write_session_entry(const EnvironmentVariables& display)
{
    // The text is built and checked in full before any file is touched, so one unusable variable
    // refuses the call and leaves the previous entry as it was.
    std::string text;
    for (auto& [name, value] : display) {
        if (!is_display_variable(name))
            return make_error(ErrorCode::InvalidArgument, name + " is not a display variable");
        if (!is_clean_value(value))
            return make_error(ErrorCode::InvalidArgument, "unusable value for " + name);
        text += name + "=" + value + "\n";
    }

    auto folder = open_sessions_folder(FolderCreation::Never);
    if (!folder.ok())
        return folder.error();
    // The session comes from the calling process and is not a parameter, so a caller publishes for
    // its own session.
    uint32_t session = current_session_id();
    std::string name = entry_name(session);
    std::string temporary = "." + name + "." + std::to_string(::getpid());

    // Every user shares this folder, so O_EXCL refuses a temporary name that already exists
    // instead of writing into a file someone else may own.
    UniqueFd fd(::openat(folder->get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid())
        return Error::from_errno("create session entry");
    // Builds the error first, because unlinkat could change errno, and then removes the temporary
    // file so that no failed attempt leaves one behind.
    auto fail = [&](const char* what) {
        auto error = Error::from_errno(what);
        ::unlinkat(folder->get(), temporary.c_str(), 0);
        return error;
    };
    // The mode given to openat is reduced by the umask: under 077 the file would be 0600, and
    // other users could not read the entry.
    if (::fchmod(fd.get(), 0644) != 0)
        return fail("chmod session entry");
    if (::write(fd.get(), text.data(), text.size()) != ssize_t(text.size()))
        return fail("write session entry");
    fd.reset();
    // In the sticky folder the rename fails when another user's entry holds the name.
    if (::renameat(folder->get(), temporary.c_str(), folder->get(), name.c_str()) != 0) {
        auto error = fail("publish session entry");
        // Other failures keep the message made from errno.
        if (error.code == ErrorCode::AccessDenied)
            error.message = "session " + name + " belongs to another user";
        return error;
    }
    return {};
}

Status remove_session_entry()
{
    auto folder = open_sessions_folder(FolderCreation::Never);
    if (!folder.ok())
        return folder.error();
    std::string name = entry_name(current_session_id());
    struct stat st {};
    if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Error::from_errno("session entry " + name);
    // Root could unlink anybody's entry despite the sticky folder, so this comparison is what
    // holds root to its own as well.
    if (st.st_uid != ::geteuid())
        return make_error(ErrorCode::AccessDenied, "session " + name + " belongs to another user");
    if (::unlinkat(folder->get(), name.c_str(), 0) != 0)
        return Error::from_errno("remove session entry " + name);
    return {};
}

Result<SessionEntry> read_session_entry(uint32_t session)
{
    auto folder = open_sessions_folder(FolderCreation::Never);
    if (!folder.ok())
        return folder.error();
    std::string name = entry_name(session);
    // O_NONBLOCK keeps a FIFO under this name from blocking the reader until the type check below
    // refuses it.
    UniqueFd fd(::openat(folder->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return Error::from_errno("session entry " + name);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Error::from_errno("session entry " + name);
    // The file's owner is taken as the author of its text, which holds only if group and others
    // cannot write to it: 0644 passes, 0664 does not.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 022) || st.st_size > off_t(kLargestEntry))
        return make_error(ErrorCode::AccessDenied, "session entry " + name + " is not a plain file of its owner's");

    std::string text;
    char buffer[4096];
    ssize_t length;
    // The size is checked again while reading, because the file may have grown since fstat.
    // Reaching the limit ends the loop without an error, and what was read so far is used.
    while ((length = ::read(fd.get(), buffer, sizeof buffer)) > 0 && text.size() < kLargestEntry)
        text.append(buffer, size_t(length));
    if (length < 0)
        return Error::from_errno("read session entry " + name);

    SessionEntry entry;
    entry.session = session;
    entry.owner = st.st_uid;
    size_t start = 0;
    // Lines without an equals sign, with an unknown name or with an unusable value are skipped,
    // and a repeated name keeps its first value. A last line without a newline counts too: end
    // becomes text.size(), and start then lies beyond it, which ends the loop.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        auto eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string key(line.substr(0, eq));
        std::string value(line.substr(eq + 1));
        if (is_display_variable(key) && is_clean_value(value) && value_of(entry.display, key).empty())
            entry.display.emplace_back(std::move(key), std::move(value));
    }
    return entry;
}

namespace {

// The live processes of the entry's owner that are in the entry's session.
std::vector<pid_t> owner_processes_in_session(const SessionEntry& entry, bool first_only)
{
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    // An unreadable /proc gives an empty list, which the callers treat as the owner being absent,
    // so they refuse.
    if (!proc)
        return found;
    while (auto* item = ::readdir(proc)) {
        pid_t pid = 0;
        std::string_view name(item->d_name);
        // The whole name must be a number: 1234 is a process, while entries such as self are
        // passed over.
        auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc() || ptr != name.data() + name.size())
            continue;
        struct stat st {};
        // The owner of the directory is compared first, which spares other users' processes the
        // walk through their ancestors in session_of_process. A process that has just ended fails
        // here or there and is skipped.
        if (::stat(("/proc/" + std::string(name)).c_str(), &st) != 0 || st.st_uid != entry.owner)
            continue;
        auto session = session_of_process(pid);
        if (session.ok() && *session == entry.session) {
            found.push_back(pid);
            if (first_only)
                break;
        }
    }
    ::closedir(proc);
    return found;
}

// The real gid and the supplementary groups of a process, as the kernel has them.
bool add_process_groups(pid_t pid, std::vector<gid_t>& groups)
{
    FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
    if (!file)
        return false;
    char line[4096];
    bool read_any = false;
    // strtoul skips leading blanks and tabs and leaves end at text when no number follows, which
    // ends the loop at the newline. read_any thus stays false for a file that yields no number at
    // all.
    auto add_numbers = [&](const char* text, bool first_only) {
        while (*text) {
            char* end = nullptr;
            unsigned long value = std::strtoul(text, &end, 10);
            if (end == text)
                break;
            groups.push_back(gid_t(value));
            read_any = true;
            if (first_only)
                break;
            text = end;
        }
    };
    while (std::fgets(line, sizeof line, file)) {
        // The Gid line lists the real, effective, saved and file system gid in this order, so
        // stopping after the first takes the real one.
        if (std::strncmp(line, "Gid:", 4) == 0)
            add_numbers(line + 4, true);
        else if (std::strncmp(line, "Groups:", 7) == 0)
            add_numbers(line + 7, false);
    }
    std::fclose(file);
    return read_any;
}

} // namespace

bool session_owner_is_present(const SessionEntry& entry)
{
    return !owner_processes_in_session(entry, true).empty();
}

// Collects the groups of all the owner's processes in the session, as they may differ from one
// process to the next. It fails if there is no such process or none could be read, so a caller
// does not mistake a failure for an owner without groups.
Result<std::vector<gid_t>> session_owner_groups(const SessionEntry& entry)
{
    auto processes = owner_processes_in_session(entry, false);
    if (processes.empty())
        return make_error(ErrorCode::AccessDenied,
            "session " + std::to_string(entry.session) + ": its entry's owner is not in that session");
    std::vector<gid_t> groups;
    bool read_any = false;
    // The call stands to the left of the || so that it runs for each process; the other way round,
    // the first success would end the collecting.
    for (pid_t pid : processes)
        read_any = add_process_groups(pid, groups) || read_any;
    if (!read_any)
        return make_error(ErrorCode::AccessDenied,
            "session " + std::to_string(entry.session) + ": the groups of its owner could not be read");
    // unique drops only equal neighbours, so sorting comes first: 1000, 27, 1000 becomes 27, 1000.
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    return groups;
}

// A variable that fails its check is dropped with a message and the others are kept, so one stale
// path does not cost the session its whole display.
EnvironmentVariables checked_display_variables(const SessionEntry& entry)
{
    EnvironmentVariables checked;
    auto runtime_dir = value_of(entry.display, "XDG_RUNTIME_DIR");
    struct stat st {};
    // Worked out before the loop because WAYLAND_DISPLAY depends on it and may stand before
    // XDG_RUNTIME_DIR in the entry. The directory must be closed to everyone but its owner: 0700
    // passes, 0750 does not.
    bool runtime_dir_ok = owned_by(runtime_dir, entry.owner, S_IFDIR, &st) && (st.st_mode & 077) == 0;

    for (auto& [name, value] : entry.display) {
        bool ok = false;
        if (name == "DISPLAY") {
            // Only the form is checked, since a display number names no file whose owner could be
            // compared.
            ok = display_is_well_formed(value);
        } else if (name == "XAUTHORITY") {
            // owned_by fills st before the mode is tested. Others may read the file but not write
            // to it: 0600 and 0644 pass, 0664 does not.
            ok = owned_by(value, entry.owner, S_IFREG, &st) && (st.st_mode & 022) == 0;
        } else if (name == "XDG_RUNTIME_DIR") {
            ok = runtime_dir_ok;
        } else if (name == "WAYLAND_DISPLAY") {
            // An absolute path is checked by itself. A plain name such as wayland-0 is looked up
            // in the runtime dir, which must have passed its own check; a slash or ".." is refused
            // because it would lead out of that directory.
            if (!value.empty() && value[0] == '/')
                ok = owned_by(value, entry.owner, S_IFSOCK);
            else
                ok = runtime_dir_ok && value.find('/') == std::string::npos && value != "." && value != ".."
                    && owned_by(runtime_dir + "/" + value, entry.owner, S_IFSOCK);
        } else if (name == "DBUS_SESSION_BUS_ADDRESS") {
            ok = bus_address_is_owners(value, entry.owner);
        }
        if (ok)
            checked.emplace_back(name, value);
        else
            std::fprintf(stderr, "kovra: session %u: %s dropped: it does not belong to user %u\n", entry.session,
                name.c_str(), unsigned(entry.owner));
    }
    return checked;
}

Result<std::vector<std::string>> session_start_environment(uint32_t session)
{
    auto entry = read_session_entry(session);
    if (!entry.ok())
        return entry.error();
    // An entry is a file and can outlast the login that wrote it, so its owner must still have a
    // process in the session before its variables are used.
    if (!session_owner_is_present(*entry))
        return make_error(ErrorCode::AccessDenied,
            "session " + std::to_string(session) + ": its entry's owner is not in that session");

    std::vector<std::string> environment = clean_environment();
    // Only the checked variables are added to the base environment, not those in entry->display,
    // which have passed just the name and character tests.
    for (auto& [name, value] : checked_display_variables(*entry))
        environment.push_back(name + "=" + value);
    return environment;
}

} // namespace kov::platform
