/*
 * Loads the machine's settings from a file of "key = value" lines and hands out a reference to the
 * cached result. The first call of profile() has the file's type, owner and mode checked and its
 * text parsed over the built-in defaults. A line that cannot be used adds a warning and parsing
 * goes on; the warnings are printed to standard error at each load. The parser touches no files:
 * what it needs to know of the machine comes in as arguments.
 */
#include "platform/profile.h"

#include "platform/machine.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kov::platform {

namespace {

// Stripping "\r" as well lets a file with CRLF line ends read the same as one without.
std::string trim(std::string_view text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t' || text[begin] == '\r'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
        --end;
    return std::string(text.substr(begin, end - begin));
}

// The number must fill the whole text: "5x", "+5" and the empty text all fail.
bool parse_int(const std::string& text, int& out)
{
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

// The added comma flushes the last item. Blanks separate too and empty items vanish, so "a, b,,c
// d" gives a, b, c and d.
std::vector<std::string> split_list(const std::string& text)
{
    std::vector<std::string> items;
    std::string item;
    for (char c : text + ",") {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!item.empty())
                items.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    return items;
}

// This folder exists when systemd manages the system; sd_booted looks for the same one.
bool systemd_is_running()
{
    struct stat st {};
    return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// Guards both the pointer and the list below.
std::mutex g_profile_lock;
// Points at the newest element of g_profiles; null makes the next profile() load the file. The
// list may grow without moving the profiles, as it holds them by pointer.
Profile* g_profile = nullptr;
// Profiles replaced by a reload stay alive: references handed out earlier remain valid.
std::vector<std::unique_ptr<Profile>> g_profiles;

} // namespace

// For 9x only 4.0, 4.10 and 4.90 pass; for nt, major 4 with any minor, or 5.0 to 5.2.
bool is_known_windows_version(OsFamily family, int major, int minor)
{
    if (family == OsFamily::Win9x)
        return major == 4 && (minor == 0 || minor == 10 || minor == 90);
    return major == 4 || (major == 5 && minor >= 0 && minor <= 2);
}

Profile parse_profile(const std::string& text, bool production_machine, bool systemd_running)
{
    Profile profile;
    // Only a starting value: a service_backend line in the text overrides it.
    profile.service_backend = (production_machine && systemd_running) ? ServiceBackend::Systemd : ServiceBackend::Builtin;

    // The version is gathered in locals, starting from the defaults, and judged after the last
    // line, because its three keys may come in any order.
    OsFamily family = profile.platform;
    int major = profile.major, minor = profile.minor;
    bool version_given = false;

    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        // Counted before blank lines and comments are skipped, so that warnings give the line's
        // place in the file.
        ++number;
        auto stripped = trim(line);
        // A "#" counts only at the start of a line; further on it is part of the value.
        if (stripped.empty() || stripped[0] == '#')
            continue;
        // Split at the first "=", so a value may hold more of them: "a=b=c" sets a to "b=c".
        auto eq = stripped.find('=');
        if (eq == std::string::npos) {
            profile.warnings.push_back("profile line " + std::to_string(number) + ": no '='");
            continue;
        }
        auto key = trim(std::string_view(stripped).substr(0, eq));
        auto value = trim(std::string_view(stripped).substr(eq + 1));
        // Only records the warning. The setting keeps what it had, be it the default or the value
        // of an earlier line.
        auto bad = [&] { profile.warnings.push_back("profile line " + std::to_string(number) + ": bad value for " + key); };

        if (key == "platform") {
            version_given = true;
            if (value == "9x")
                family = OsFamily::Win9x;
            else if (value == "nt")
                family = OsFamily::Nt;
            else
                bad();
        } else if (key == "major") {
            version_given = true;
            if (!parse_int(value, major))
                bad();
        } else if (key == "minor") {
            version_given = true;
            if (!parse_int(value, minor))
                bad();
        } else if (key == "admin_groups") {
            // Replaces the whole list rather than adding to it; an empty value leaves no groups.
            profile.admin_groups = split_list(value);
        } else if (key == "kovra_administrators_group") {
            // An empty group name is refused and the former one stays, unlike the plain text
            // settings further down, which may be emptied.
            if (value.empty()) bad(); else profile.kovra_administrators_group = value;
        } else if (key == "kovra_users_group") {
            if (value.empty()) bad(); else profile.kovra_users_group = value;
        } else if (key == "service_backend") {
            if (value == "systemd")
                profile.service_backend = ServiceBackend::Systemd;
            else if (value == "builtin")
                profile.service_backend = ServiceBackend::Builtin;
            else
                bad();
        } else if (key == "time_scale") {
            double scale = 0;
            auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), scale);
            // Written as !(scale >= 1.0) so that "nan", which from_chars accepts, is refused too.
            // "1e3" passes as 1000; "0.5" and "inf" do not.
            if (ec != std::errc() || ptr != value.data() + value.size() || !(scale >= 1.0) || scale > 1e6)
                bad();
            else
                profile.time_scale = scale;
        } else if (key == "eventlog") {
            if (value == "syslog")
                profile.eventlog = EventLogBackend::Syslog;
            else if (value == "file")
                profile.eventlog = EventLogBackend::File;
            else
                bad();
        } else if (key == "prompt_answers") {
            // Taken as written, with no check here, like the other plain text settings below. When
            // a key is repeated, the last line wins.
            profile.prompt_answers = value;
        } else if (key == "help_record") {
            profile.help_record = value;
        } else if (key == "gui_platform") {
            profile.gui_platform = value;
        } else if (key == "video_devices") {
            profile.video_devices = value;
        } else if (key == "video_scenes") {
            profile.video_scenes = value;
        } else if (key == "trace_points") {
            profile.trace_points = value;
        } else if (key == "serial_backend") {
            if (value == "kernel")
                profile.serial_backend = SerialBackend::Kernel;
            else if (value == "scripted")
                profile.serial_backend = SerialBackend::Scripted;
            else
                bad();
        } else if (key == "serial_script") {
            profile.serial_script = value;
        } else if (key == "serial_record") {
            profile.serial_record = value;
        } else if (key == "tls_ca_file") {
            profile.tls_ca_file = value;
        } else if (key == "update_public_key") {
            profile.update_public_key = value;
        } else if (key == "dialup_backend") {
            // Words are compared exactly, case included: "PPPD" is a bad value and leaves the
            // backend unchanged.
            if (value == "pppd")
                profile.dialup_backend = DialupBackend::Pppd;
            else if (value == "scripted")
                profile.dialup_backend = DialupBackend::Scripted;
            else
                bad();
        } else if (key == "dialup_script") {
            profile.dialup_script = value;
        } else if (key == "dialup_record") {
            profile.dialup_record = value;
        } else if (key == "pppd_program") {
            profile.pppd_program = value;
        } else if (key == "ppp_peers") {
            profile.ppp_peers = value;
        } else if (key == "ppp_pid_folder") {
            profile.ppp_pid_folder = value;
        } else if (key == "sound_device") {
            if (value.empty())
                bad();
            else
                profile.sound_device = value;
        } else if (key == "sound_record") {
            profile.sound_record = value;
        } else {
            // An unknown key costs a warning and nothing more; the rest of the file still applies.
            profile.warnings.push_back("profile line " + std::to_string(number) + ": unknown key " + key);
        }
    }

    if (version_given) {
        // All three parts are taken or none. With "platform=9x", "major=5" and "minor=1" the check
        // fails, so the family is not changed either and no mixed version can arise.
        if (is_known_windows_version(family, major, minor)) {
            profile.platform = family;
            profile.major = major;
            profile.minor = minor;
        } else {
            profile.warnings.push_back("profile: Windows version " + std::string(family == OsFamily::Win9x ? "9x " : "nt ")
                + std::to_string(major) + "." + std::to_string(minor) + " is not one the system knows; using nt 5.1");
        }
    }
    return profile;
}

Profile read_profile_file(const std::string& path, bool production_machine)
{
    // Asked once, up front, because each way out below parses with it, even the ones that end with
    // defaults.
    bool systemd = systemd_is_running();
    // O_NOFOLLOW makes the open fail when the profile itself is a symbolic link, instead of
    // reading the file it points to.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        Profile defaults = parse_profile("", production_machine, systemd);
        if (errno != ENOENT)
            defaults.warnings.push_back("profile " + path + ": " + std::strerror(errno));
        return defaults;
    }
    struct stat st {};
    // Checked on the open descriptor, so that the file examined is the file read. Group write
    // access is accepted only for group 0: mode 0664 passes with owner and group 0, but not with
    // group 100.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & S_IWOTH)
        || ((st.st_mode & S_IWGRP) && st.st_gid != 0)) {
        ::close(fd);
        Profile defaults = parse_profile("", production_machine, systemd);
        defaults.warnings.push_back("profile " + path + " ignored: it must be a file owned by root and writable by nobody else");
        return defaults;
    }
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(n));
    ::close(fd);
    return parse_profile(text, production_machine, systemd);
}

const Profile& profile()
{
    // Held through the whole load, so that threads arriving together get one profile and its
    // warnings are printed once. The lock is not recursive: nothing called during the load may
    // call profile().
    std::lock_guard guard(g_profile_lock);
    if (!g_profile) {
        const auto& paths = machine();
        g_profiles.push_back(std::make_unique<Profile>(read_profile_file(paths.state_dir + "/profile", paths.is_production())));
        g_profile = g_profiles.back().get();
        for (const auto& warning : g_profile->warnings)
            std::fprintf(stderr, "kovra: %s\n", warning.c_str());
    }
    // Used by callers after the lock is released, which works because a loaded profile is not
    // changed or freed here.
    return *g_profile;
}

void reload_profile_for_testing()
{
    // Nothing is read yet; the next profile() does that. References taken before keep showing the
    // old settings, so callers have to ask again to see new ones.
    std::lock_guard guard(g_profile_lock);
    g_profile = nullptr;
}

} // namespace kov::platform
