// The machine profile: state/profile, lines of "key = value". It says which
// Windows the programs see, how groups map, which service back-end runs, and
// how tests speed up time or answer prompts. The file is ignored unless it is
// owned by root and writable by nobody else, so nothing in it can be planted by
// an ordinary user; anything missing or invalid takes its default.
#pragma once

#include <string>
#include <vector>

namespace kov::platform {

enum class OsFamily { Win9x, Nt };
enum class ServiceBackend { Systemd, Builtin };
enum class EventLogBackend { Syslog, File };
enum class SerialBackend { Kernel, Scripted };
// Who dials the dial-up entries: pppd, or a script that stands in for it.
enum class DialupBackend { Pppd, Scripted };

struct Profile {
    OsFamily platform { OsFamily::Nt };
    int major { 5 };
    int minor { 1 };

    std::vector<std::string> admin_groups { "sudo", "wheel", "admin" };
    std::string kovra_administrators_group { "kovra-administrators" };
    std::string kovra_users_group { "kovra-users" };

    ServiceBackend service_backend { ServiceBackend::Builtin };
    double time_scale { 1.0 };
    EventLogBackend eventlog { EventLogBackend::Syslog };
    std::string prompt_answers; // file of "title = answer" lines
    std::string help_record;    // file that records opened help topics
    std::string video_devices;  // file describing stand-in video-capture devices
    std::string video_scenes;   // folder of the stand-in devices' scenes (JPEG lists by node name)
    std::string trace_points;   // file the timing marks of a measurement go to
    SerialBackend serial_backend { SerialBackend::Kernel };
    std::string serial_script;  // the scripted serial ports
    std::string serial_record;  // file the scripted serial ports record their use in
    std::string tls_ca_file;    // CA certificates libcurl clients trust beside the system store
    std::string update_public_key; // the publisher's Ed25519 key (PEM) that downloaded updates must be signed with
    DialupBackend dialup_backend { DialupBackend::Pppd };
    std::string dialup_script;  // the scripted dial-up entries
    std::string dialup_record;  // file the dialer records its dials and hang-ups in
    std::string pppd_program { "/usr/sbin/pppd" }; // the modem back-end's dialler
    std::string ppp_peers { "/etc/ppp/peers" };    // its entries, one peers file each
    std::string ppp_pid_folder; // where pppd writes a link's pid file; empty: /run/pppd when it exists, else /run
    std::string sound_device { "default" }; // the ALSA device sounds play on ("null" on test machines)
    std::string sound_record;   // file the sound player records every play and stop in
    std::string gui_platform;   // the Qt platform windows use ("offscreen" on test machines); empty: Qt chooses

    // Problems met while reading (ignored file, bad values), for the caller to log.
    std::vector<std::string> warnings;
};

// Parses profile text over the defaults. `production_machine` picks the default
// service back-end (systemd only on the production machine with systemd running).
Profile parse_profile(const std::string& text, bool production_machine, bool systemd_running);

// Reads and validates a profile file: ownership and mode first, then the text.
Profile read_profile_file(const std::string& path, bool production_machine);

// The profile of this process's machine, read once (machine().state_dir + "/profile").
const Profile& profile();
void reload_profile_for_testing();

// Whether (family, major, minor) is one of the Windows versions the system knows.
bool is_known_windows_version(OsFamily, int major, int minor);

} // namespace kov::platform
